// SQLTransact.
#include "driver/api_guard.h"
#include "driver/transactions.h"

VELM_EXPORT SQLRETURN SQL_API SQLTransact(SQLHENV henv, SQLHDBC hdbc, SQLUSMALLINT fType) {
    // A null hdbc returns SQL_INVALID_HANDLE before Transact runs. henv is handed on unchecked
    // here, and the connection's lock is held for the whole call.
    return DbcEntry(hdbc, "SQLTransact", SQL_API_SQLTRANSACT, WorkLock::Dbc, [&](DbcRecord* dbc) {
        if (TraceLevel >= 4)
            TraceEnter("SQLTransact: henv=%p, hdbc=%p, fType=%u", henv, hdbc, fType);
        return Transact(henv, dbc, fType);
    });
}
