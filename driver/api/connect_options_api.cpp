// ODBC entry points for connection options.
#include "driver/api_guard.h"
#include "driver/connect_options.h"

#include <sql.h>
#include <sqlext.h>

VELM_EXPORT SQLRETURN SQL_API SQLSetConnectOption(SQLHDBC hdbc, SQLUSMALLINT fOption,
                                                  SQLULEN vParam) {
    // This follows the same pattern as the connect calls: DbcEntry with WorkLock::Dbc, a level-4
    // trace inside the lambda, then the option call.
    return DbcEntry(hdbc, "SQLSetConnectOption", SQL_API_SQLSETCONNECTOPTION, WorkLock::Dbc,
                    [&](DbcRecord* dbc) {
                        // vParam is an SQLULEN, whose width depends on the platform, so it is
                        // widened to unsigned long long to match %llu.
                        if (TraceLevel >= 4)
                            TraceEnter("SQLSetConnectOption: hdbc=%p, fOption=%u, vParam=%llu",
                                       hdbc, fOption, static_cast<unsigned long long>(vParam));
                        return SetConnectOption(dbc, fOption, vParam);
                    });
}

VELM_EXPORT SQLRETURN SQL_API SQLGetConnectOption(SQLHDBC hdbc, SQLUSMALLINT fOption,
                                                  SQLPOINTER pvParam) {
    return DbcEntry(hdbc, "SQLGetConnectOption", SQL_API_SQLGETCONNECTOPTION, WorkLock::Dbc,
                    [&](DbcRecord* dbc) {
                        // pvParam is traced only as an address. It is the caller's output buffer,
                        // which GetConnectOption fills, and its size depends on fOption.
                        if (TraceLevel >= 4)
                            TraceEnter("SQLGetConnectOption: hdbc=%p, fOption=%u, pvParam=%p", hdbc,
                                       fOption, pvParam);
                        return GetConnectOption(dbc, fOption, pvParam);
                    });
}
