// ODBC entry point for set position.
#include "driver/api_guard.h"
#include "driver/set_pos.h"

#include <sql.h>
#include <sqlext.h>

VELM_EXPORT SQLRETURN SQL_API SQLSetPos(SQLHSTMT hstmt, SQLSETPOSIROW irow, SQLUSMALLINT fOption,
                                        SQLUSMALLINT fLock) {
    // Only the connection's lock is held. irow is widened to unsigned long long so that %llu fits
    // whatever width SQLSETPOSIROW has on the platform.
    return StmtEntry(hstmt, "SQLSetPos", SQL_API_SQLSETPOS, WorkLock::Dbc, [&](StmtRecord* stmt) {
        if (TraceLevel >= 4)
            TraceEnter("SQLSetPos: hstmt=%p, irow=%llu, fOption=%u, fLock=%u", hstmt,
                       static_cast<unsigned long long>(irow), fOption, fLock);
        return SetPos(stmt, irow, fOption, fLock);
    });
}
