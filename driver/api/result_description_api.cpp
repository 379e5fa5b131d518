// ODBC entry points that describe a statement's results.
#include "driver/api_guard.h"
#include "driver/result_description.h"

#include <sql.h>
#include <sqlext.h>

// Sends nothing: the statement's own section is enough.
VELM_EXPORT SQLRETURN SQL_API SQLNumResultCols(SQLHSTMT hstmt, SQLSMALLINT* pccol) {
    return StmtEntry(hstmt, "SQLNumResultCols", SQL_API_SQLNUMRESULTCOLS, WorkLock::Stmt,
                     [&](StmtRecord* stmt) { return NumResultCols(stmt, pccol); });
}

VELM_EXPORT SQLRETURN SQL_API SQLDescribeCol(SQLHSTMT hstmt, SQLUSMALLINT icol, SQLCHAR* szColName,
                                             SQLSMALLINT cbColNameMax, SQLSMALLINT* pcbColName,
                                             SQLSMALLINT* pfSqlType, SQLULEN* pcbColDef,
                                             SQLSMALLINT* pibScale, SQLSMALLINT* pfNullable) {
    return StmtEntry(hstmt, "SQLDescribeCol", SQL_API_SQLDESCRIBECOL, WorkLock::Dbc,
                     [&](StmtRecord* stmt) {
                         return DescribeCol(stmt, icol, szColName, cbColNameMax, pcbColName,
                                            pfSqlType, pcbColDef, pibScale, pfNullable);
                     });
}

VELM_EXPORT SQLRETURN SQL_API SQLColAttributes(SQLHSTMT hstmt, SQLUSMALLINT icol,
                                               SQLUSMALLINT fDescType, SQLPOINTER rgbDesc,
                                               SQLSMALLINT cbDescMax, SQLSMALLINT* pcbDesc,
                                               SQLLEN* pfDesc) {
    return StmtEntry(hstmt, "SQLColAttributes", SQL_API_SQLCOLATTRIBUTES, WorkLock::Dbc,
                     [&](StmtRecord* stmt) {
                         return ColAttributes(stmt, icol, fDescType, rgbDesc, cbDescMax, pcbDesc,
                                              pfDesc);
                     });
}

VELM_EXPORT SQLRETURN SQL_API SQLRowCount(SQLHSTMT hstmt, SQLLEN* pcrow) {
    return StmtEntry(hstmt, "SQLRowCount", SQL_API_SQLROWCOUNT, WorkLock::Dbc,
                     [&](StmtRecord* stmt) { return RowCount(stmt, pcrow); });
}

VELM_EXPORT SQLRETURN SQL_API SQLMoreResults(SQLHSTMT hstmt) {
    return StmtEntry(hstmt, "SQLMoreResults", SQL_API_SQLMORERESULTS, WorkLock::Dbc,
                     [&](StmtRecord* stmt) { return MoreResults(stmt); });
}
