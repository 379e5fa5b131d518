// ODBC entry points that make and end handles.
#include "driver/api_guard.h"
#include "driver/handle_alloc.h"

VELM_EXPORT SQLRETURN SQL_API SQLAllocEnv(SQLHENV* phenv) {
    // There is no handle yet to give an entry wrapper, so this function stores LastAPI, writes
    // both trace lines and catches exceptions itself.
    LastAPI = SQL_API_SQLALLOCENV;
    if (TraceLevel >= 4) TraceEnter("SQLAllocEnv: phenv=%p", static_cast<void*>(phenv));
    SQLRETURN rc;
    // StartupFailed is checked before anything is allocated. If phenv is not null, it is cleared,
    // so the caller never keeps an old value as a handle.
    if (StartupFailed) {
        // The library could not set up its thread slot when it was loaded.
        if (phenv) *phenv = SQL_NULL_HENV;
        rc = SQL_ERROR;
    } else {
        try {
            // An exception thrown by AllocEnv becomes SQL_ERROR rather than leaving the C entry
            // point.
            rc = AllocEnv(phenv);
        } catch (...) {
            rc = SQL_ERROR;
        }
    }
    if (TraceLevel >= 4) TraceLeave("SQLAllocEnv (%d)", static_cast<int>(rc));
    return rc;
}

VELM_EXPORT SQLRETURN SQL_API SQLFreeEnv(SQLHENV henv) {
    // Freeing the environment takes WorkLock::None, while creating a connection under it takes
    // WorkLock::Env.
    return EnvEntry(henv, "SQLFreeEnv", SQL_API_SQLFREEENV, WorkLock::None, [&](EnvRecord* env) {
        if (TraceLevel >= 4) TraceEnter("SQLFreeEnv: henv=%p", henv);
        return FreeEnv(env);
    });
}

VELM_EXPORT SQLRETURN SQL_API SQLAllocConnect(SQLHENV henv, SQLHDBC* phdbc) {
    return EnvEntry(
        henv, "SQLAllocConnect", SQL_API_SQLALLOCCONNECT, WorkLock::Env, [&](EnvRecord* env) {
            if (TraceLevel >= 4)
                TraceEnter("SQLAllocConnect: henv=%p, phdbc=%p", henv, static_cast<void*>(phdbc));
            return AllocConnect(env, phdbc);
        });
}

VELM_EXPORT SQLRETURN SQL_API SQLFreeConnect(SQLHDBC hdbc) {
    // SQLFreeConnect takes the environment-level WorkLock::Env, the same as SQLAllocConnect, not
    // the connection lock that the other connection calls take.
    return DbcEntry(hdbc, "SQLFreeConnect", SQL_API_SQLFREECONNECT, WorkLock::Env,
                    [&](DbcRecord* dbc) {
                        if (TraceLevel >= 4) TraceEnter("SQLFreeConnect: hdbc=%p", hdbc);
                        return FreeConnect(dbc);
                    });
}

VELM_EXPORT SQLRETURN SQL_API SQLAllocStmt(SQLHDBC hdbc, SQLHSTMT* phstmt) {
    // Statements are created under the connection's WorkLock::Dbc.
    return DbcEntry(hdbc, "SQLAllocStmt", SQL_API_SQLALLOCSTMT, WorkLock::Dbc, [&](DbcRecord* dbc) {
        if (TraceLevel >= 4)
            TraceEnter("SQLAllocStmt: hdbc=%p, phstmt=%p", hdbc, static_cast<void*>(phstmt));
        return AllocStmt(dbc, phstmt);
    });
}

VELM_EXPORT SQLRETURN SQL_API SQLFreeStmt(SQLHSTMT hstmt, SQLUSMALLINT fOption) {
    return StmtEntry(hstmt, "SQLFreeStmt", SQL_API_SQLFREESTMT, WorkLock::Dbc,
                     [&](StmtRecord* stmt) {
                         if (TraceLevel >= 4)
                             TraceEnter("SQLFreeStmt: hstmt=%p, fOption=%d", hstmt, fOption);
                         return FreeStmt(stmt, fOption);
                     });
}
