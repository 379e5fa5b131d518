// ODBC entry points that describe a statement's results.
#include "driver/api_guard.h"
#include "driver/result_description.h"

#include <sql.h>
#include <sqlext.h>

// Sends nothing, but the statement's own section is not enough: the column count and state it
// reads are written by prepares, executes and fetches, which hold only the connection's lock.
VELM_EXPORT SQLRETURN SQL_API SQLNumResultCols(SQLHSTMT hstmt, SQLSMALLINT* pccol) {
    // Both locks are held here, so StmtEntry clears the statement's stored diagnostics without
    // taking another lock. BusyStatement then marks this statement on its connection for the
    // length of the call, so that SQLCancel from another thread can reach it.
    return StmtEntry(hstmt, "SQLNumResultCols", SQL_API_SQLNUMRESULTCOLS, WorkLock::DbcThenStmt,
                     [&](StmtRecord* stmt) {
                         // The entry line is written only at trace level 4 and above; pccol is
                         // cast to void* because %p expects a void pointer.
                         if (TraceLevel >= 4)
                             TraceEnter("SQLNumResultCols: hstmt=%p, pccol=%p", hstmt,
                                        static_cast<void*>(pccol));
                         // NumResultCols's code is returned as it is. An exception thrown inside
                         // it becomes S1001 or S1000 on the statement, and the call returns
                         // SQL_ERROR.
                         return NumResultCols(stmt, pccol);
                     });
}

VELM_EXPORT SQLRETURN SQL_API SQLDescribeCol(SQLHSTMT hstmt, SQLUSMALLINT icol, SQLCHAR* szColName,
                                             SQLSMALLINT cbColNameMax, SQLSMALLINT* pcbColName,
                                             SQLSMALLINT* pfSqlType, SQLULEN* pcbColDef,
                                             SQLSMALLINT* pibScale, SQLSMALLINT* pfNullable) {
    // Only the connection's lock is held for the whole call. The clearing step takes the
    // statement's own lock just while it clears, before the body runs.
    return StmtEntry(
        hstmt, "SQLDescribeCol", SQL_API_SQLDESCRIBECOL, WorkLock::Dbc, [&](StmtRecord* stmt) {
            // The arguments are traced as the application passed them, before DescribeCol checks
            // any of them, so even a rejected column number appears in the trace.
            if (TraceLevel >= 4)
                TraceEnter(
                    "SQLDescribeCol: hstmt=%p, icol=%u, szColName=%p, cbColNameMax=%d, "
                    "pcbColName=%p, pfSqlType=%p, pcbColDef=%p, pibScale=%p, pfNullable=%p",
                    hstmt, icol, static_cast<void*>(szColName), cbColNameMax,
                    static_cast<void*>(pcbColName), static_cast<void*>(pfSqlType),
                    static_cast<void*>(pcbColDef), static_cast<void*>(pibScale),
                    static_cast<void*>(pfNullable));
            return DescribeCol(stmt, icol, szColName, cbColNameMax, pcbColName, pfSqlType,
                               pcbColDef, pibScale, pfNullable);
        });
}

VELM_EXPORT SQLRETURN SQL_API SQLColAttributes(SQLHSTMT hstmt, SQLUSMALLINT icol,
                                               SQLUSMALLINT fDescType, SQLPOINTER rgbDesc,
                                               SQLSMALLINT cbDescMax, SQLSMALLINT* pcbDesc,
                                               SQLLEN* pfDesc) {
    // Same locking as SQLDescribeCol: the connection's lock for the call, and the statement's lock
    // only for clearing.
    return StmtEntry(
        hstmt, "SQLColAttributes", SQL_API_SQLCOLATTRIBUTES, WorkLock::Dbc, [&](StmtRecord* stmt) {
            if (TraceLevel >= 4)
                TraceEnter(
                    "SQLColAttributes: hstmt=%p, icol=%u, fDescType=%u, rgbDesc=%p, "
                    "cbDescMax=%d, pcbDesc=%p, pfDesc=%p",
                    hstmt, icol, fDescType, rgbDesc, cbDescMax, static_cast<void*>(pcbDesc),
                    static_cast<void*>(pfDesc));
            return ColAttributes(stmt, icol, fDescType, rgbDesc, cbDescMax, pcbDesc, pfDesc);
        });
}

VELM_EXPORT SQLRETURN SQL_API SQLRowCount(SQLHSTMT hstmt, SQLLEN* pcrow) {
    // A null hstmt returns SQL_INVALID_HANDLE from StmtEntry, with no trace line and no
    // diagnostics stored.
    return StmtEntry(
        hstmt, "SQLRowCount", SQL_API_SQLROWCOUNT, WorkLock::Dbc, [&](StmtRecord* stmt) {
            if (TraceLevel >= 4)
                TraceEnter("SQLRowCount: hstmt=%p, pcrow=%p", hstmt, static_cast<void*>(pcrow));
            return RowCount(stmt, pcrow);
        });
}

VELM_EXPORT SQLRETURN SQL_API SQLMoreResults(SQLHSTMT hstmt) {
    // Once the body returns, the guard writes the exit line with MoreResults's code, still under
    // the connection's lock.
    return StmtEntry(hstmt, "SQLMoreResults", SQL_API_SQLMORERESULTS, WorkLock::Dbc,
                     [&](StmtRecord* stmt) {
                         if (TraceLevel >= 4) TraceEnter("SQLMoreResults: hstmt=%p", hstmt);
                         return MoreResults(stmt);
                     });
}
