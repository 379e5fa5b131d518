// ODBC entry points for preparing statements and for the host's native form of a text.
#include "driver/api_guard.h"
#include "driver/prepare.h"

#include <sql.h>
#include <sqlext.h>

// The prepare writes its own entry line: it names the request the host level chose. The
// guard writes the exit line.
VELM_EXPORT SQLRETURN SQL_API SQLPrepare(SQLHSTMT hstmt, SQLCHAR* szSqlStr, SQLINTEGER cbSqlStr) {
    return StmtEntry(hstmt, "SQLPrepare", SQL_API_SQLPREPARE, WorkLock::Dbc,
                     [&](StmtRecord* stmt) {
                         return DoPrepare(stmt, szSqlStr, cbSqlStr, PrepareRun::Export);
                     });
}

VELM_EXPORT SQLRETURN SQL_API SQLNativeSql(SQLHDBC hdbc, SQLCHAR* szSqlStrIn,
                                           SQLINTEGER cbSqlStrIn, SQLCHAR* szSqlStr,
                                           SQLINTEGER cbSqlStrMax, SQLINTEGER* pcbSqlStr) {
    return DbcEntry(hdbc, "SQLNativeSql", SQL_API_SQLNATIVESQL, WorkLock::Dbc,
                    [&](DbcRecord* dbc) {
                        return NativeSql(dbc, szSqlStrIn, cbSqlStrIn, szSqlStr, cbSqlStrMax,
                                         pcbSqlStr);
                    });
}
