// ODBC entry points for parameters: binding, the ODBC 1 form of binding, and description.
#include "driver/api_guard.h"
#include "driver/parameters.h"

#include <sql.h>
#include <sqlext.h>

VELM_EXPORT SQLRETURN SQL_API SQLBindParameter(SQLHSTMT hstmt, SQLUSMALLINT ipar,
                                               SQLSMALLINT fParamType, SQLSMALLINT fCType,
                                               SQLSMALLINT fSqlType, SQLULEN cbColDef,
                                               SQLSMALLINT ibScale, SQLPOINTER rgbValue,
                                               SQLLEN cbValueMax, SQLLEN* pcbValue) {
    // Binding takes WorkLock::Dbc, the same as execution, which later reads these bindings.
    return StmtEntry(hstmt, "SQLBindParameter", SQL_API_SQLBINDPARAMETER, WorkLock::Dbc,
                     [&](StmtRecord* stmt) {
                         // Every argument is traced. cbColDef and cbValueMax have
                         // platform-dependent widths, so they are widened to unsigned long long
                         // and long long. rgbValue and pcbValue appear only as addresses.
                         if (TraceLevel >= 4)
                             TraceEnter(
                                 "SQLBindParameter: hstmt=%p, ipar=%u, fParamType=%d, "
                                 "fCType=%d, fSqlType=%d, cbColDef=%llu, ibScale=%d, "
                                 "rgbValue=%p, cbValueMax=%lld, pcbValue=%p",
                                 hstmt, ipar, fParamType, fCType, fSqlType,
                                 static_cast<unsigned long long>(cbColDef), ibScale, rgbValue,
                                 static_cast<long long>(cbValueMax), static_cast<void*>(pcbValue));
                         // All ten arguments reach BindParameter exactly as the caller passed
                         // them.
                         return BindParameter(stmt, ipar, fParamType, fCType, fSqlType, cbColDef,
                                              ibScale, rgbValue, cbValueMax, pcbValue);
                     });
}

VELM_EXPORT SQLRETURN SQL_API SQLSetParam(SQLHSTMT hstmt, SQLUSMALLINT ipar, SQLSMALLINT fCType,
                                          SQLSMALLINT fSqlType, SQLULEN cbColDef,
                                          SQLSMALLINT ibScale, SQLPOINTER rgbValue,
                                          SQLLEN* pcbValue) {
    // SQLSetParam has no fParamType and no cbValueMax. SetParam gets the eight arguments it does
    // have, unchanged.
    return StmtEntry(
        hstmt, "SQLSetParam", SQL_API_SQLSETPARAM, WorkLock::Dbc, [&](StmtRecord* stmt) {
            // cbColDef is widened to unsigned long long for %llu. rgbValue and pcbValue are traced
            // as addresses only.
            if (TraceLevel >= 4)
                TraceEnter(
                    "SQLSetParam: hstmt=%p, ipar=%u, fCType=%d, fSqlType=%d, "
                    "cbColDef=%llu, ibScale=%d, rgbValue=%p, pcbValue=%p",
                    hstmt, ipar, fCType, fSqlType, static_cast<unsigned long long>(cbColDef),
                    ibScale, rgbValue, static_cast<void*>(pcbValue));
            return SetParam(stmt, ipar, fCType, fSqlType, cbColDef, ibScale, rgbValue, pcbValue);
        });
}

// Sends nothing, but reads what a prepare on another thread writes under the connection's lock.
VELM_EXPORT SQLRETURN SQL_API SQLNumParams(SQLHSTMT hstmt, SQLSMALLINT* pcpar) {
    // This takes WorkLock::DbcThenStmt, whereas SQLDescribeParam below takes WorkLock::Dbc.
    return StmtEntry(
        hstmt, "SQLNumParams", SQL_API_SQLNUMPARAMS, WorkLock::DbcThenStmt, [&](StmtRecord* stmt) {
            if (TraceLevel >= 4)
                TraceEnter("SQLNumParams: hstmt=%p, pcpar=%p", hstmt, static_cast<void*>(pcpar));
            // pcpar is an output through which NumParams stores the parameter count, so it is
            // traced only as an address.
            return NumParams(stmt, pcpar);
        });
}

VELM_EXPORT SQLRETURN SQL_API SQLDescribeParam(SQLHSTMT hstmt, SQLUSMALLINT ipar,
                                               SQLSMALLINT* pfSqlType, SQLULEN* pcbColDef,
                                               SQLSMALLINT* pibScale, SQLSMALLINT* pfNullable) {
    // Describing a parameter takes the connection's WorkLock::Dbc, the same as binding one.
    return StmtEntry(
        hstmt, "SQLDescribeParam", SQL_API_SQLDESCRIBEPARAM, WorkLock::Dbc, [&](StmtRecord* stmt) {
            // Each pointer argument is an output that DescribeParam fills for parameter ipar, so
            // only their addresses are traced.
            if (TraceLevel >= 4)
                TraceEnter(
                    "SQLDescribeParam: hstmt=%p, ipar=%u, pfSqlType=%p, "
                    "pcbColDef=%p, pibScale=%p, pfNullable=%p",
                    hstmt, ipar, static_cast<void*>(pfSqlType), static_cast<void*>(pcbColDef),
                    static_cast<void*>(pibScale), static_cast<void*>(pfNullable));
            return DescribeParam(stmt, ipar, pfSqlType, pcbColDef, pibScale, pfNullable);
        });
}
