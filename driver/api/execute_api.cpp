// ODBC entry points for execution: execute, direct execution, data at execution and cancel.
#include "driver/api_guard.h"
#include "driver/common/thread_block.h"
#include "driver/execute.h"

#include <sql.h>
#include <sqlext.h>

VELM_EXPORT SQLRETURN SQL_API SQLExecute(SQLHSTMT hstmt) {
    // Execution takes WorkLock::Dbc, the connection-wide lock kind, and not the DbcThenStmt kind
    // used by the cursor name calls.
    return StmtEntry(hstmt, "SQLExecute", SQL_API_SQLEXECUTE, WorkLock::Dbc, [&](StmtRecord* stmt) {
        if (TraceLevel >= 4) TraceEnter("SQLExecute: hstmt=%p", hstmt);
        return DoExecute(stmt);
    });
}

VELM_EXPORT SQLRETURN SQL_API SQLExecDirect(SQLHSTMT hstmt, SQLCHAR* szSqlStr,
                                            SQLINTEGER cbSqlStr) {
    return StmtEntry(hstmt, "SQLExecDirect", SQL_API_SQLEXECDIRECT, WorkLock::Dbc,
                     [&](StmtRecord* stmt) {
                         // The statement text is traced in full. cbSqlStr is an SQLINTEGER, so it
                         // is cast to int for %d.
                         if (TraceLevel >= 4)
                             TraceEnter("SQLExecDirect: hstmt=%p, szSqlStr=%s, cbSqlStr=%d", hstmt,
                                        TraceStr(reinterpret_cast<const char*>(szSqlStr), cbSqlStr),
                                        static_cast<int>(cbSqlStr));
                         return DoExecDirect(stmt, szSqlStr, cbSqlStr);
                     });
}

VELM_EXPORT SQLRETURN SQL_API SQLParamData(SQLHSTMT hstmt, SQLPOINTER* prgbValue) {
    return StmtEntry(hstmt, "SQLParamData", SQL_API_SQLPARAMDATA, WorkLock::Dbc,
                     [&](StmtRecord* stmt) {
                         // prgbValue is traced only as an address. ParamData stores through it the
                         // value that identifies the next parameter awaiting data.
                         if (TraceLevel >= 4)
                             TraceEnter("SQLParamData: hstmt=%p, prgbValue=%p", hstmt,
                                        static_cast<void*>(prgbValue));
                         return ParamData(stmt, prgbValue);
                     });
}

VELM_EXPORT SQLRETURN SQL_API SQLPutData(SQLHSTMT hstmt, SQLPOINTER rgbValue, SQLLEN cbValue) {
    return StmtEntry(hstmt, "SQLPutData", SQL_API_SQLPUTDATA, WorkLock::Dbc, [&](StmtRecord* stmt) {
        // The data itself is not traced, only its address. cbValue is an SQLLEN, widened to long
        // long for %lld.
        if (TraceLevel >= 4)
            TraceEnter("SQLPutData: hstmt=%p, rgbValue=%p, cbValue=%lld", hstmt, rgbValue,
                       static_cast<long long>(cbValue));
        return PutData(stmt, rgbValue, cbValue);
    });
}

VELM_EXPORT SQLRETURN SQL_API SQLCancel(SQLHSTMT hstmt) {
    // This trace is shared by both paths, so the entry line is the same whichever lambda
    // CancelEntry runs.
    auto enter = [&] {
        if (TraceLevel >= 4) TraceEnter("SQLCancel: hstmt=%p", hstmt);
    };
    // CancelEntry takes two lambdas instead of a lock kind. One gets the connection record and a
    // 64-bit call value for RequestCancel; the other gets the statement record for DoCancel.
    return CancelEntry(
        hstmt, "SQLCancel", SQL_API_SQLCANCEL,
        [&](DbcRecord* dbc, uint64_t call) {
            enter();
            return RequestCancel(dbc, call);
        },
        [&](StmtRecord* stmt) {
            enter();
            return DoCancel(stmt);
        });
}
