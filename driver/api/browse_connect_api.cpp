// ODBC entry point for connecting step by step.
#include "driver/api_guard.h"
#include "driver/arg_string.h"
#include "driver/browse_connect.h"
#include "driver/common/password_mask.h"
#include "driver/common/thread_block.h"

#include <string>

// The caller's connection string is read twice: once through a view made only for the trace, and
// once as the raw pointer and length handed on to BrowseConnect.
VELM_EXPORT SQLRETURN SQL_API SQLBrowseConnect(SQLHDBC hdbc, SQLCHAR* szConnStrIn,
                                               SQLSMALLINT cbConnStrIn, SQLCHAR* szConnStrOut,
                                               SQLSMALLINT cbConnStrOutMax,
                                               SQLSMALLINT* pcbConnStrOut) {
    return DbcEntry(
        hdbc, "SQLBrowseConnect", SQL_API_SQLBROWSECONNECT, WorkLock::Dbc, [&](DbcRecord* dbc) {
            // The view, the masking and the trace copy are built only at trace level 4 and above;
            // at lower levels this block costs nothing.
            if (TraceLevel >= 4) {
                std::string_view text;
                ArgString(szConnStrIn, cbConnStrIn, &text);
                // The trace receives this masked copy, never the caller's text.
                std::string masked = MaskConnectString(text);
                TraceEnter(
                    "SQLBrowseConnect: hdbc=%p, szConnStrIn=%s, cbConnStrIn=%d, cbConnStrOutMax=%d",
                    hdbc, TraceStr(masked.c_str(), static_cast<int32_t>(masked.size())),
                    cbConnStrIn, cbConnStrOutMax);
            }
            // The raw pointer and length from the caller are passed here, not the view built for
            // tracing, because the view exists only when the trace level is high enough.
            return BrowseConnect(dbc, szConnStrIn, cbConnStrIn, szConnStrOut, cbConnStrOutMax,
                                 pcbConnStrOut);
        });
}
