#include "driver/transactions.h"

#include "driver/common/trace.h"
#include "driver/diagnostics.h"
#include "driver/transport.h"
#include "driver/wire_text.h"

SQLRETURN Transact(SQLHENV henv, DbcRecord* dbc, SQLUSMALLINT fType) {
    // The coordinator decides the outcome of an enlisted connection's work; this is checked
    // before the operation code so a bad call on an enlisted connection reports the sequence.
    if (dbc->DTxState != 0)
        return FailDbc(dbc, ErrState::kS1010,
                       "SQLTransact: function seq error, enlisted in a distributed transaction!");
    if (fType != SQL_COMMIT && fType != SQL_ROLLBACK)
        return FailDbc(dbc, ErrState::kS1012, "SQLTransact: State=S1012, fType=%u", fType);
    // The host keeps the transaction: autocommit, statements and buffered rows are left as
    // they are, whatever the operation.
    RequestWriter body(dbc->lpSendBuf, dbc->SendBufSize);
    body.Number(fType);
    SQLRETURN rc = SendDbcRequest(dbc, HostFn::kTransact, body.Length());
    if (rc == SQL_SUCCESS) rc = VelmSQLReceiveDbc(dbc);
    if (rc == SQL_ERROR && TraceLevel >= 3)
        TraceMsg("SQLTransact: failed, State code %d, status 0x%04X", dbc->DbcErrState,
                 dbc->DbcLnkErr);
    return rc;
}
