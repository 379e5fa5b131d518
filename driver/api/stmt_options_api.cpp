// ODBC entry points for statement options.
#include "driver/api_guard.h"
#include "driver/stmt_options.h"

#include <sql.h>
#include <sqlext.h>

VELM_EXPORT SQLRETURN SQL_API SQLSetStmtOption(SQLHSTMT hstmt, SQLUSMALLINT fOption,
                                               SQLULEN vParam) {
    // This takes the connection's lock, then the statement's. The option cannot change while
    // another call on the same connection holds that lock, and the diagnostics are cleared under
    // both locks without taking a third.
    return StmtEntry(hstmt, "SQLSetStmtOption", SQL_API_SQLSETSTMTOPTION, WorkLock::DbcThenStmt,
                     [&](StmtRecord* stmt) {
                         if (TraceLevel >= 4)
                             TraceEnter("SQLSetStmtOption: hstmt=%p, fOption=%u, vParam=%llu",
                                        hstmt, fOption, static_cast<unsigned long long>(vParam));
                         return SetStmtOption(stmt, fOption, vParam);
                     });
}

VELM_EXPORT SQLRETURN SQL_API SQLGetStmtOption(SQLHSTMT hstmt, SQLUSMALLINT fOption,
                                               SQLPOINTER pvParam) {
    // pvParam is traced as an address only and passed on untouched to GetStmtOption.
    return StmtEntry(hstmt, "SQLGetStmtOption", SQL_API_SQLGETSTMTOPTION, WorkLock::DbcThenStmt,
                     [&](StmtRecord* stmt) {
                         if (TraceLevel >= 4)
                             TraceEnter("SQLGetStmtOption: hstmt=%p, fOption=%u, pvParam=%p", hstmt,
                                        fOption, pvParam);
                         return GetStmtOption(stmt, fOption, pvParam);
                     });
}

VELM_EXPORT SQLRETURN SQL_API SQLSetScrollOptions(SQLHSTMT hstmt, SQLUSMALLINT fConcurrency,
                                                  SQLLEN crowKeyset, SQLUSMALLINT crowRowset) {
    return StmtEntry(hstmt, "SQLSetScrollOptions", SQL_API_SQLSETSCROLLOPTIONS,
                     WorkLock::DbcThenStmt, [&](StmtRecord* stmt) {
                         // crowKeyset is a signed SQLLEN and may hold one of ODBC's negative
                         // scroll codes, so it is traced as a signed long long.
                         if (TraceLevel >= 4)
                             TraceEnter(
                                 "SQLSetScrollOptions: hstmt=%p, fConcurrency=%u, "
                                 "crowKeyset=%lld, crowRowset=%u",
                                 hstmt, fConcurrency, static_cast<long long>(crowKeyset),
                                 crowRowset);
                         return SetScrollOptions(stmt, fConcurrency, crowKeyset, crowRowset);
                     });
}

// Sends nothing, but an execute on another thread reads the row count and the row number's
// address under the connection's lock.
VELM_EXPORT SQLRETURN SQL_API SQLParamOptions(SQLHSTMT hstmt, SQLULEN crow, SQLULEN* pirow) {
    // This uses the same lock order as the other option calls. crow is widened for %llu, and the
    // row-number pointer is traced as an address only.
    return StmtEntry(hstmt, "SQLParamOptions", SQL_API_SQLPARAMOPTIONS, WorkLock::DbcThenStmt,
                     [&](StmtRecord* stmt) {
                         if (TraceLevel >= 4)
                             TraceEnter("SQLParamOptions: hstmt=%p, crow=%llu, pirow=%p", hstmt,
                                        static_cast<unsigned long long>(crow),
                                        static_cast<void*>(pirow));
                         // The guard writes the exit line, then releases the statement's lock
                         // before the connection's, the reverse of the order they were taken in.
                         return ParamOptions(stmt, crow, pirow);
                     });
}
