// SQLError, and the two calls that belong to the driver manager.
#include "driver/api_guard.h"

#include <dlfcn.h>

VELM_EXPORT SQLRETURN SQL_API SQLError(SQLHENV henv, SQLHDBC hdbc, SQLHSTMT hstmt,
                                       SQLCHAR* szSqlState, SQLINTEGER* pfNativeError,
                                       SQLCHAR* szErrorMsg, SQLSMALLINT cbErrorMsgMax,
                                       SQLSMALLINT* pcbErrorMsg) {
    // SQLError does not go through an entry wrapper, so no lock is taken here and LastAPI is not
    // overwritten. The trace shows LastAPI, the id most recently stored, which ties the error
    // report to that call.
    if (TraceLevel >= 4)
        TraceEnter("SQLError: henv=%p, hdbc=%p, hstmt=%p, LastAPI=%s", henv, hdbc, hstmt,
                   ApiName(LastAPI));
    SQLRETURN rc;
    try {
        // The three handles, null included, are cast straight to their record pointers and passed
        // to ErrorCore as they are.
        rc = ErrorCore(static_cast<EnvRecord*>(henv), static_cast<DbcRecord*>(hdbc),
                       static_cast<StmtRecord*>(hstmt), reinterpret_cast<char*>(szSqlState),
                       pfNativeError, reinterpret_cast<char*>(szErrorMsg), cbErrorMsgMax,
                       pcbErrorMsg);
    } catch (...) {
        // Every exception is turned into SQL_ERROR so that none crosses the C entry point, and the
        // leave trace below still runs.
        rc = SQL_ERROR;
    }
    if (TraceLevel >= 4) TraceLeave("SQLError (%d)", static_cast<int>(rc));
    return rc;
}

namespace {

// The driver manager's own function of that name, when the process has loaded one. It is
// looked up, never linked: the driver must not pull a driver manager into a process.
template <typename Fn>
Fn DriverManagerFunction(const char* name) {
    // With RTLD_NOLOAD, dlopen returns a handle only if the library is already in the process and
    // loads nothing otherwise. A null result therefore means there is no driver manager to forward
    // to.
    void* manager = dlopen("libodbc.so.2", RTLD_LAZY | RTLD_NOLOAD);
    if (!manager) return nullptr;
    // dlsym yields null when the name is absent, and callers treat that the same as a missing
    // manager.
    auto fn = reinterpret_cast<Fn>(dlsym(manager, name));
    dlclose(manager);  // drops only the reference RTLD_NOLOAD took
    // The pointer stays usable after dlclose, because the load that first brought the manager into
    // the process still holds the library.
    return fn;
}

// Both forwarding calls fail this way: the error state ErrState::kS1000 is set on the environment
// when henv is not null, and SQL_ERROR is returned.
SQLRETURN NoDriverManager(SQLHENV henv) {
    if (auto* env = static_cast<EnvRecord*>(henv)) env->EnvErrState = ErrState::kS1000;
    return SQL_ERROR;
}

}  // namespace

VELM_EXPORT SQLRETURN SQL_API SQLDataSources(SQLHENV henv, SQLUSMALLINT fDirection, SQLCHAR* szDSN,
                                             SQLSMALLINT cbDSNMax, SQLSMALLINT* pcbDSN,
                                             SQLCHAR* szDescription, SQLSMALLINT cbDescriptionMax,
                                             SQLSMALLINT* pcbDescription) {
    using Fn = SQLRETURN (*)(SQLHENV, SQLUSMALLINT, SQLCHAR*, SQLSMALLINT, SQLSMALLINT*, SQLCHAR*,
                             SQLSMALLINT, SQLSMALLINT*);
    // The lookup is repeated on every call rather than cached, so a manager loaded later is still
    // found. The arguments are forwarded unchanged, with no trace, no lock and no LastAPI update.
    Fn manager = DriverManagerFunction<Fn>("SQLDataSources");
    if (!manager) return NoDriverManager(henv);
    return manager(henv, fDirection, szDSN, cbDSNMax, pcbDSN, szDescription, cbDescriptionMax,
                   pcbDescription);
}

VELM_EXPORT SQLRETURN SQL_API SQLDrivers(SQLHENV henv, SQLUSMALLINT fDirection,
                                         SQLCHAR* szDriverDesc, SQLSMALLINT cbDriverDescMax,
                                         SQLSMALLINT* pcbDriverDesc, SQLCHAR* szDriverAttributes,
                                         SQLSMALLINT cbDrvrAttrMax, SQLSMALLINT* pcbDrvrAttr) {
    using Fn = SQLRETURN (*)(SQLHENV, SQLUSMALLINT, SQLCHAR*, SQLSMALLINT, SQLSMALLINT*, SQLCHAR*,
                             SQLSMALLINT, SQLSMALLINT*);
    // This uses the same lookup and the same fallback as SQLDataSources, forwarding the driver
    // listing arguments unchanged.
    Fn manager = DriverManagerFunction<Fn>("SQLDrivers");
    if (!manager) return NoDriverManager(henv);
    return manager(henv, fDirection, szDriverDesc, cbDriverDescMax, pcbDriverDesc,
                   szDriverAttributes, cbDrvrAttrMax, pcbDrvrAttr);
}
