// ODBC entry points for cursor names.
#include "driver/api_guard.h"
#include "driver/common/thread_block.h"
#include "driver/cursor_names.h"

#include <sql.h>

VELM_EXPORT SQLRETURN SQL_API SQLSetCursorName(SQLHSTMT hstmt, SQLCHAR* szCursor,
                                               SQLSMALLINT cbCursor) {
    // This takes WorkLock::DbcThenStmt, the same lock kind as SQLNumParams, rather than the plain
    // WorkLock::Dbc taken by the execute and fetch calls.
    return StmtEntry(
        hstmt, "SQLSetCursorName", SQL_API_SQLSETCURSORNAME, WorkLock::DbcThenStmt,
        [&](StmtRecord* stmt) {
            // The name is traced as text using cbCursor exactly as the caller gave it, so a
            // negative length is handled by TraceStr the same way as for the other texts.
            if (TraceLevel >= 4)
                TraceEnter("SQLSetCursorName: hstmt=%p, szCursor=%s, cbCursor=%d", hstmt,
                           TraceStr(reinterpret_cast<const char*>(szCursor), cbCursor), cbCursor);
            return SetCursorName(stmt, szCursor, cbCursor);
        });
}

VELM_EXPORT SQLRETURN SQL_API SQLGetCursorName(SQLHSTMT hstmt, SQLCHAR* szCursor,
                                               SQLSMALLINT cbCursorMax, SQLSMALLINT* pcbCursor) {
    return StmtEntry(hstmt, "SQLGetCursorName", SQL_API_SQLGETCURSORNAME, WorkLock::DbcThenStmt,
                     [&](StmtRecord* stmt) {
                         // Only addresses are traced, because szCursor and pcbCursor are outputs
                         // that GetCursorName writes, with the name limited by cbCursorMax.
                         if (TraceLevel >= 4)
                             TraceEnter(
                                 "SQLGetCursorName: hstmt=%p, szCursor=%p, "
                                 "cbCursorMax=%d, pcbCursor=%p",
                                 hstmt, static_cast<void*>(szCursor), cbCursorMax,
                                 static_cast<void*>(pcbCursor));
                         return GetCursorName(stmt, szCursor, cbCursorMax, pcbCursor);
                     });
}
