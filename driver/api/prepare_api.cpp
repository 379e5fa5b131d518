// ODBC entry point for preparing statements.
#include "driver/api_guard.h"
#include "driver/prepare.h"

#include <sql.h>
#include <sqlext.h>

// The prepare writes its own entry line, after the statement trigger has seen the text: it
// names the request the host level chose (api_guard.h). The guard writes the exit line.
VELM_EXPORT SQLRETURN SQL_API SQLPrepare(SQLHSTMT hstmt, SQLCHAR* szSqlStr, SQLINTEGER cbSqlStr) {
    return StmtEntry(hstmt, "SQLPrepare", SQL_API_SQLPREPARE, WorkLock::Dbc, [&](StmtRecord* stmt) {
        return DoPrepare(stmt, szSqlStr, cbSqlStr, PrepareRun::Export);
    });
}
