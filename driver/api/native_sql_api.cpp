// ODBC entry point for the host's native form of a text.
#include "driver/api_guard.h"
#include "driver/native_sql.h"

#include <sql.h>
#include <sqlext.h>

// NativeSql writes the entry line, after the statement trigger has seen the text (api_guard.h).
VELM_EXPORT SQLRETURN SQL_API SQLNativeSql(SQLHDBC hdbc, SQLCHAR* szSqlStrIn, SQLINTEGER cbSqlStrIn,
                                           SQLCHAR* szSqlStr, SQLINTEGER cbSqlStrMax,
                                           SQLINTEGER* pcbSqlStr) {
    return DbcEntry(hdbc, "SQLNativeSql", SQL_API_SQLNATIVESQL, WorkLock::Dbc, [&](DbcRecord* dbc) {
        return NativeSql(dbc, szSqlStrIn, cbSqlStrIn, szSqlStr, cbSqlStrMax, pcbSqlStr);
    });
}
