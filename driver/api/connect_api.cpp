// ODBC entry points that open and close a connection.
#include "driver/api_guard.h"
#include "driver/arg_string.h"
#include "driver/common/password_mask.h"
#include "driver/common/thread_block.h"
#include "driver/connect.h"

#include <string>

VELM_EXPORT SQLRETURN SQL_API SQLConnect(SQLHDBC hdbc, SQLCHAR* szDSN, SQLSMALLINT cbDSN,
                                         SQLCHAR* szUID, SQLSMALLINT cbUID, SQLCHAR* szAuthStr,
                                         SQLSMALLINT cbAuthStr) {
    // The call's work runs in a lambda passed to DbcEntry along with the call's name, its API id
    // and WorkLock::Dbc. The trace line is built inside that lambda, so it is written only if
    // DbcEntry invokes the lambda with a DbcRecord.
    return DbcEntry(hdbc, "SQLConnect", SQL_API_SQLCONNECT, WorkLock::Dbc, [&](DbcRecord* dbc) {
        // Below level 4, no masked copies are made, which spares the string allocations on every
        // connect.
        if (TraceLevel >= 4) {
            // A user id "name,password" logs on as the host's own form: its password is masked.
            std::string uid = MaskLogonText(ArgText(reinterpret_cast<char*>(szUID), cbUID));
            // The traced szUID length is the size of the masked copy, because masking can change
            // the length. A negative cbUID is passed on as given. A null szUID is traced as null.
            // The password reaches the trace only through MaskPasswordArg.
            TraceEnter(
                "SQLConnect: hdbc=%p, szDSN=%s, cbDSN=%d, szUID=%s, cbUID=%d, szAuthStr=%s, "
                "cbAuthStr=%d",
                hdbc, TraceStr(reinterpret_cast<char*>(szDSN), cbDSN), cbDSN,
                TraceStr(szUID ? uid.c_str() : nullptr,
                         cbUID < 0 ? cbUID : static_cast<int32_t>(uid.size())),
                cbUID, MaskPasswordArg(reinterpret_cast<char*>(szAuthStr), cbAuthStr), cbAuthStr);
        }
        // Connect gets the raw, unmasked arguments; only the trace line sees masked text.
        return Connect(dbc, szDSN, cbDSN, szUID, cbUID, szAuthStr, cbAuthStr);
    });
}

VELM_EXPORT SQLRETURN SQL_API SQLDriverConnect(SQLHDBC hdbc, SQLHWND hwnd, SQLCHAR* szConnStrIn,
                                               SQLSMALLINT cbConnStrIn, SQLCHAR* szConnStrOut,
                                               SQLSMALLINT cbConnStrOutMax,
                                               SQLSMALLINT* pcbConnStrOut,
                                               SQLUSMALLINT fDriverCompletion) {
    return DbcEntry(
        hdbc, "SQLDriverConnect", SQL_API_SQLDRIVERCONNECT, WorkLock::Dbc, [&](DbcRecord* dbc) {
            if (TraceLevel >= 4) {
                std::string_view text;
                // ArgString sets text from the pointer and length pair. The traced length then
                // comes from the masked copy, not from cbConnStrIn.
                ArgString(szConnStrIn, cbConnStrIn, &text);
                std::string masked = MaskConnectString(text);
                TraceEnter(
                    "SQLDriverConnect: hdbc=%p, hwnd=%p, szConnStrIn=%s, cbConnStrIn=%d, "
                    "cbConnStrOutMax=%d, fDriverCompletion=%u",
                    hdbc, hwnd, TraceStr(masked.c_str(), static_cast<int32_t>(masked.size())),
                    cbConnStrIn, cbConnStrOutMax, fDriverCompletion);
            }
            // szConnStrOut and pcbConnStrOut are left out of the entry line because they are
            // outputs for DriverConnect to fill.
            return DriverConnect(dbc, hwnd, szConnStrIn, cbConnStrIn, szConnStrOut, cbConnStrOutMax,
                                 pcbConnStrOut, fDriverCompletion);
        });
}

VELM_EXPORT SQLRETURN SQL_API SQLDisconnect(SQLHDBC hdbc) {
    return DbcEntry(hdbc, "SQLDisconnect", SQL_API_SQLDISCONNECT, WorkLock::Dbc,
                    [&](DbcRecord* dbc) {
                        if (TraceLevel >= 4) TraceEnter("SQLDisconnect: hdbc=%p", hdbc);
                        // Only the handle is traced. DisconnectCall runs under the same
                        // WorkLock::Dbc that the connect calls take.
                        return DisconnectCall(dbc);
                    });
}
