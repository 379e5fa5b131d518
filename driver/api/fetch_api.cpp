// ODBC entry points that bind result columns and fetch rows.
#include "driver/api_guard.h"
#include "driver/fetch.h"

#include <sql.h>
#include <sqlext.h>

// Each of them may send a fetch request, which goes through the connection's request block.
VELM_EXPORT SQLRETURN SQL_API SQLBindCol(SQLHSTMT hstmt, SQLUSMALLINT icol, SQLSMALLINT fCType,
                                         SQLPOINTER rgbValue, SQLLEN cbValueMax, SQLLEN* pcbValue) {
    // Binding takes WorkLock::Dbc, like the fetch calls below.
    return StmtEntry(hstmt, "SQLBindCol", SQL_API_SQLBINDCOL, WorkLock::Dbc, [&](StmtRecord* stmt) {
        // cbValueMax is an SQLLEN, cast to long for %ld. rgbValue and pcbValue are traced only as
        // addresses, because they point into the caller's buffers.
        if (TraceLevel >= 4)
            TraceEnter(
                "SQLBindCol: hstmt=%p, icol=%u, fCType=%d, rgbValue=%p, cbValueMax=%ld, "
                "pcbValue=%p",
                hstmt, icol, fCType, rgbValue, static_cast<long>(cbValueMax),
                static_cast<void*>(pcbValue));
        return BindCol(stmt, icol, fCType, rgbValue, cbValueMax, pcbValue);
    });
}

VELM_EXPORT SQLRETURN SQL_API SQLFetch(SQLHSTMT hstmt) {
    return StmtEntry(hstmt, "SQLFetch", SQL_API_SQLFETCH, WorkLock::Dbc, [&](StmtRecord* stmt) {
        // Only the handle is traced. Fetch moves the next row into whatever columns have been
        // bound.
        if (TraceLevel >= 4) TraceEnter("SQLFetch: hstmt=%p", hstmt);
        return Fetch(stmt);
    });
}

VELM_EXPORT SQLRETURN SQL_API SQLGetData(SQLHSTMT hstmt, SQLUSMALLINT icol, SQLSMALLINT fCType,
                                         SQLPOINTER rgbValue, SQLLEN cbValueMax, SQLLEN* pcbValue) {
    return StmtEntry(hstmt, "SQLGetData", SQL_API_SQLGETDATA, WorkLock::Dbc, [&](StmtRecord* stmt) {
        // The trace has the same shape as SQLBindCol. Here, though, GetData writes the column into
        // rgbValue straight away, within cbValueMax, and its length or null indicator into
        // pcbValue.
        if (TraceLevel >= 4)
            TraceEnter(
                "SQLGetData: hstmt=%p, icol=%u, fCType=%d, rgbValue=%p, cbValueMax=%ld, "
                "pcbValue=%p",
                hstmt, icol, fCType, rgbValue, static_cast<long>(cbValueMax),
                static_cast<void*>(pcbValue));
        return GetData(stmt, icol, fCType, rgbValue, cbValueMax, pcbValue);
    });
}

VELM_EXPORT SQLRETURN SQL_API SQLExtendedFetch(SQLHSTMT hstmt, SQLUSMALLINT fFetchType, SQLLEN irow,
                                               SQLULEN* pcrow, SQLUSMALLINT* rgfRowStatus) {
    return StmtEntry(hstmt, "SQLExtendedFetch", SQL_API_SQLEXTENDEDFETCH, WorkLock::Dbc,
                     [&](StmtRecord* stmt) {
                         // irow is an SQLLEN, cast to long. pcrow and rgfRowStatus are outputs
                         // that ExtendedFetch writes with the row count and each row's status, so
                         // only their addresses are traced.
                         if (TraceLevel >= 4)
                             TraceEnter(
                                 "SQLExtendedFetch: hstmt=%p, fFetchType=%u, irow=%ld, pcrow=%p, "
                                 "rgfRowStatus=%p",
                                 hstmt, fFetchType, static_cast<long>(irow),
                                 static_cast<void*>(pcrow), static_cast<void*>(rgfRowStatus));
                         return ExtendedFetch(stmt, fFetchType, irow, pcrow, rgfRowStatus);
                     });
}
