// ODBC entry point for the type information. It holds the connection's lock for the whole
// call, as the catalog functions do.
#include "driver/api_guard.h"
#include "driver/type_info.h"

#include <sql.h>
#include <sqlext.h>

VELM_EXPORT SQLRETURN SQL_API SQLGetTypeInfo(SQLHSTMT hstmt, SQLSMALLINT fSqlType) {
    return StmtEntry(hstmt, "SQLGetTypeInfo", SQL_API_SQLGETTYPEINFO, WorkLock::Dbc,
                     [&](StmtRecord* stmt) {
                         if (TraceLevel >= 4)
                             TraceEnter("SQLGetTypeInfo: hstmt=%p, fSqlType=%d", hstmt,
                                        static_cast<int>(fSqlType));
                         return GetTypeInfo(stmt, fSqlType);
                     });
}
