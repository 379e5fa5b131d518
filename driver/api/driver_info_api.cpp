// SQLGetInfo and SQLGetFunctions.
#include "driver/api_guard.h"
#include "driver/driver_info.h"

VELM_EXPORT SQLRETURN SQL_API SQLGetInfo(SQLHDBC hdbc, SQLUSMALLINT fInfoType,
                                         SQLPOINTER rgbInfoValue, SQLSMALLINT cbInfoValueMax,
                                         SQLSMALLINT* pcbInfoValue) {
    return DbcEntry(hdbc, "SQLGetInfo", SQL_API_SQLGETINFO, WorkLock::Dbc, [&](DbcRecord* dbc) {
        // Unlike the other entries, there is no TraceLevel test here. TraceGetInfoEntry is called
        // on every call and is also given the record.
        TraceGetInfoEntry(dbc, fInfoType, rgbInfoValue, cbInfoValueMax, pcbInfoValue);
        return GetInfoCall(dbc, fInfoType, rgbInfoValue, cbInfoValueMax, pcbInfoValue);
    });
}

VELM_EXPORT SQLRETURN SQL_API SQLGetFunctions(SQLHDBC hdbc, SQLUSMALLINT fFunction,
                                              SQLUSMALLINT* pfExists) {
    // This uses the same DbcEntry pattern with WorkLock::Dbc. The work needs only the connection
    // record, not a statement.
    return DbcEntry(hdbc, "SQLGetFunctions", SQL_API_SQLGETFUNCTIONS, WorkLock::Dbc,
                    [&](DbcRecord* dbc) {
                        // pfExists is traced only as an address, because GetFunctions writes the
                        // answer through it.
                        if (TraceLevel >= 4)
                            TraceEnter("SQLGetFunctions: hdbc=%p, fFunction=%u, pfExists=%p", hdbc,
                                       fFunction, static_cast<void*>(pfExists));
                        return GetFunctions(dbc, fFunction, pfExists);
                    });
}
