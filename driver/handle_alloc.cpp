/*
 * Creates and destroys environment, connection and statement records, and opens or ends the host
 * statement (access plan) behind a statement. Connections sit in the environment's doubly linked
 * list and statements in their connection's singly linked list. Records and buffers come from the
 * zero-filled driver heap, so a failed allocation is undone by freeing every slot, null ones
 * included. A statement needs an open session and copies its connection's options when allocated.
 * A connection is freed only once its session is gone, and an environment only once it has no
 * connections.
 */
#include "driver/handle_alloc.h"

#include "driver/common/trace.h"
#include "driver/connect_options.h"
#include "driver/diagnostics.h"
#include "driver/fetch.h"
#include "driver/heap.h"
#include "driver/transport.h"
#include "driver/wire_text.h"
#include "protocol/host_protocol.h"
#include "xa/dtc_enlist.h"

#include <algorithm>
#include <mutex>

namespace {

// Zero-filled, so a new buffer starts out holding NUL bytes.
unsigned char* AllocBytes(size_t size) {
    return static_cast<unsigned char*>(GlobalAllocZero(size));
}

void FreeConnectBuffers(DbcRecord* dbc) {
    GlobalFreeMem(dbc->lpServerErrBuf);
    GlobalFreeMem(dbc->lpQualBuf);
    GlobalFreeMem(dbc->lpSendBuf);
    GlobalFreeMem(dbc->lpRecvBuf);
    GlobalFreeMem(dbc->lpRecvMCB);
    GlobalFreeMem(dbc->lpSendMCB);
    GlobalFreeMem(dbc->lpQualifier);
}

// Keeps the environment's head and tail right when the connection is first, last or alone, then
// clears its own links.
void Unlink(EnvRecord* env, DbcRecord* dbc) {
    if (dbc->lpPrevDbc)
        dbc->lpPrevDbc->lpNextDbc = dbc->lpNextDbc;
    else
        env->lpDbcHead = dbc->lpNextDbc;
    if (dbc->lpNextDbc)
        dbc->lpNextDbc->lpPrevDbc = dbc->lpPrevDbc;
    else
        env->lpDbcTail = dbc->lpPrevDbc;
    dbc->lpPrevDbc = dbc->lpNextDbc = nullptr;
}

// Everything a statement owns, and the statement itself; no host traffic.
void DestroyStmt(StmtRecord* stmt) {
    // The connection must not keep pointing at a statement whose pending reply can no longer be
    // received into it.
    if (stmt->lpdbc->lpPendingStmt == stmt) stmt->lpdbc->lpPendingStmt = nullptr;
    FreeStmtResources(stmt->lpdbc, stmt);
    GlobalFreeMem(stmt->SqlStr.data);
    GlobalFreeMem(stmt->lpRowBuf);
    DeleteRecord(stmt);
}

void UnlinkStmt(DbcRecord* dbc, StmtRecord* stmt) {
    // Walks the links themselves, so removing the head needs no special case; a statement not in
    // the list leaves it unchanged.
    for (StmtRecord** link = &dbc->lpStmtHead; *link; link = &(*link)->NextStmt) {
        if (*link == stmt) {
            *link = stmt->NextStmt;
            return;
        }
    }
}

}  // namespace

SQLRETURN AllocEnv(SQLHENV* phenv) {
    EnvRecord* env = NewRecord<EnvRecord>();
    if (!env) {
        if (phenv) *phenv = SQL_NULL_HENV;
        if (TraceLevel >= 3) TraceMsg("SQLAllocEnv: Alloc failed - lpenv=NULL");
        return SQL_ERROR;
    }
    // With nowhere to return the handle, the new record is freed again and nothing is stored.
    if (!phenv) {
        DeleteRecord(env);
        return SQL_ERROR;
    }
    *phenv = env;
    return SQL_SUCCESS;
}

SQLRETURN FreeEnv(EnvRecord* env) {
    {
        // The lock is released at the end of this block, before the record that holds it is
        // deleted.
        std::lock_guard<CriticalSection> lock(env->csEnv);
        if (env->lpDbcHead) {
            env->EnvErrState = ErrState::kS1010;
            return SQL_ERROR;
        }
    }
    DeleteRecord(env);
    return SQL_SUCCESS;
}

SQLRETURN AllocConnect(EnvRecord* env, SQLHDBC* phdbc) {
    if (!phdbc) {
        env->EnvErrState = ErrState::kS1009;
        return SQL_ERROR;
    }
    DbcRecord* dbc = NewRecord<DbcRecord>();
    if (!dbc) {
        *phdbc = SQL_NULL_HDBC;
        env->EnvErrState = ErrState::kS1001;
        return SQL_ERROR;
    }
    dbc->lpEnv = env;
    // Appended at the tail before any buffer is allocated; every failure path below must unlink it
    // again.
    dbc->lpPrevDbc = env->lpDbcTail;
    if (env->lpDbcTail)
        env->lpDbcTail->lpNextDbc = dbc;
    else
        env->lpDbcHead = dbc;
    env->lpDbcTail = dbc;
    *phdbc = dbc;

    struct Buffer {
        const char* name;
        void** slot;
        size_t size;
    };
    const Buffer buffers[] = {
        {"lpSendMCB", reinterpret_cast<void**>(&dbc->lpSendMCB), sizeof(MCB)},
        {"lpRecvMCB", reinterpret_cast<void**>(&dbc->lpRecvMCB), sizeof(MCB)},
        {"lpSendBuf", reinterpret_cast<void**>(&dbc->lpSendBuf), kSendBufSize},
        {"lpRecvBuf", reinterpret_cast<void**>(&dbc->lpRecvBuf), kRecvBufSize + kReplySlack},
        {"lpQualBuf", reinterpret_cast<void**>(&dbc->lpQualBuf), kQualBufSize},
        {"lpServerErrBuf", reinterpret_cast<void**>(&dbc->lpServerErrBuf), kServerErrBufSize},
    };
    bool complete = true;
    // Every buffer is tried even after one fails, so the trace names each missing one.
    for (const Buffer& b : buffers) {
        *b.slot = GlobalAllocZero(b.size);
        if (!*b.slot) {
            complete = false;
            if (TraceLevel >= 3) TraceMsg("SQLAllocConnect: Alloc failed - %s=NULL", b.name);
        }
    }
    // FreeConnectBuffers also receives the slots left null; GlobalFreeMem skips them.
    if (!complete) {
        env->EnvErrState = ErrState::kS1001;
        Unlink(env, dbc);
        FreeConnectBuffers(dbc);
        DeleteRecord(dbc);
        *phdbc = SQL_NULL_HDBC;
        return SQL_ERROR;
    }
    env->EnvErrState = 0;
    // Set only on success; RecvBufSize leaves out the kReplySlack byte that lpRecvBuf also holds.
    dbc->SendBufSize = kSendBufSize;
    dbc->RecvBufSize = kRecvBufSize;
    return SQL_SUCCESS;
}

SQLRETURN FreeConnect(DbcRecord* dbc) {
    EnvRecord* env = dbc->lpEnv;
    // The handle counts as valid only when it is found in its environment's connection list.
    DbcRecord* found = env->lpDbcHead;
    while (found && found != dbc) found = found->lpNextDbc;
    if (!found) {
        if (TraceLevel >= 3) TraceMsg("SQLFreeConnect: SQL_INVALID_HANDLE");
        return SQL_INVALID_HANDLE;
    }
    if (dbc->Session != 0)
        return FailDbc(dbc, ErrState::kS1010,
                       "SQLFreeConnect: Unable to free connection handle, session %d still active",
                       dbc->Session);
    // A session closed without SQLDisconnect left the callback object attached: a callback
    // still to come must not find the freed connection. Only the application's calls set the
    // object, and none may run on a handle being freed: it is read before the connection's
    // lock is taken.
    if (dbc->lpRmCallback) DtcDisconnectRM(dbc);
    Unlink(env, dbc);
    FreeStackedOptions(dbc);
    // Statements the application never dropped go with their connection; their host
    // plans ended with the session.
    while (StmtRecord* stmt = dbc->lpStmtHead) {
        dbc->lpStmtHead = stmt->NextStmt;
        DestroyStmt(stmt);
    }
    FreeConnectBuffers(dbc);
    DeleteRecord(dbc);
    return SQL_SUCCESS;
}

uint32_t StmtRequestBufSize(const DbcRecord* dbc) {
    int64_t q = dbc->MaxQualifierLen, o = dbc->MaxOwnerLen, t = dbc->MaxTableLen,
            c = dbc->MaxColumnLen, p = dbc->MaxProcedureLen;
    // Computed in 64 bits so the sums of the limits cannot overflow. With every limit 30: 170,
    // 190, 128 and 114, so the two-table foreign-key request wins at 190. With every limit 0 the
    // result is 50.
    int64_t size = std::max({q + o + t + c + 50,    // catalog requests in general
                             2 * (q + o + t) + 10,  // foreign keys: two tables
                             q + o + p + c + 8,     // procedure columns
                             q + o + t + 24});      // special columns
    // Never below 50 and never above 1 MiB, whatever limits the host reported.
    return static_cast<uint32_t>(std::clamp<int64_t>(size, 50, 1 << 20));
}

SQLRETURN AllocStmt(DbcRecord* dbc, SQLHSTMT* phstmt) {
    if (!phstmt) return FailDbc(dbc, ErrState::kS1009, "SQLAllocStmt: State=S1009, phstmt is null");
    // Everything a statement does goes to the host over the connection's session.
    if (dbc->Session == 0) {
        *phstmt = SQL_NULL_HSTMT;
        return FailDbc(dbc, ErrState::k08003, "SQLAllocStmt: State=08003, connection not open");
    }
    StmtRecord* stmt = NewRecord<StmtRecord>();
    unsigned char* rowBuf = AllocBytes(kRowBufSize + kReplySlack);
    uint32_t requestSize = StmtRequestBufSize(dbc);
    unsigned char* requestBuf = AllocBytes(requestSize);
    // A null pointer here may be any one of the three; DeleteRecord and GlobalFreeMem do nothing
    // for null, so freeing all of them is harmless.
    if (!stmt || !rowBuf || !requestBuf) {
        DeleteRecord(stmt);
        GlobalFreeMem(rowBuf);
        GlobalFreeMem(requestBuf);
        *phstmt = SQL_NULL_HSTMT;
        return FailDbc(dbc, ErrState::kS1001, "SQLAllocStmt: State=S1001, alloc failed");
    }
    stmt->lpdbc = dbc;
    stmt->lpRowBuf = rowBuf;
    stmt->RowBufSize = kRowBufSize;
    stmt->RequestBuf = {requestSize, requestBuf};
    // From here on the statement takes its options from its connection's current values; later
    // changes to the connection do not reach it.
    stmt->AsyncEnable = dbc->AsyncEnable;
    stmt->NoScanEscape = dbc->NoScanEscape;
    stmt->StmtMaxLength = dbc->MaxLength;
    stmt->MaxRows = dbc->MaxRows;
    stmt->MaxCols = dbc->MaxCols;
    stmt->MaxQualifierLen = dbc->MaxQualifierLen;
    stmt->MaxOwnerLen = dbc->MaxOwnerLen;
    stmt->MaxTableLen = dbc->MaxTableLen;
    stmt->MaxColumnLen = dbc->MaxColumnLen;
    stmt->MaxProcedureLen = dbc->MaxProcedureLen;
    stmt->QueryTimeout = dbc->QueryTimeout;
    stmt->BindType = dbc->BindType;
    stmt->ExtendedFetchRDState = dbc->ExtendedFetchRDState;
    stmt->RowSetSize = dbc->RowSetSize;
    stmt->SimulatedCursorState = dbc->SimulatedCursorState;
    stmt->StmtState = StmtState::kAllocated;
    // Pushed at the head of the list, so the newest statement is first.
    stmt->NextStmt = dbc->lpStmtHead;
    dbc->lpStmtHead = stmt;
    *phstmt = stmt;
    return SQL_SUCCESS;
}

SQLRETURN FreeStmt(StmtRecord* stmt, SQLUSMALLINT fOption) {
    DbcRecord* dbc = stmt->lpdbc;
    // Unbinding or closing under a pending execution would let SQLParamData run it without the
    // values still to come, or run it after the close; SQLCancel ends it.
    if ((fOption == SQL_RESET_PARAMS || fOption == SQL_CLOSE) && stmt->DataAtExecRow != 0)
        return FailStmt(stmt, ErrState::kS1010,
                        "SQLFreeStmt: State=S1010, data at execution pending");
    switch (fOption) {
    case SQL_CLOSE:
        DiscardPendingReply(stmt);
        FreeServerStmt(dbc, stmt, SQL_CLOSE);
        // The rows stay in the buffer, but the cursor's replies no longer size it.
        stmt->RowBufGrown = 0;
        break;
    case SQL_UNBIND:
        // Stops at the array's end as well as at HiBoundCol, and skips columns already unbound.
        for (uint16_t i = 1; i <= stmt->HiBoundCol && i < stmt->ColumnArraySize; ++i) {
            COLUMN& column = stmt->lpColumns[i];
            if (column.fCType == 0) continue;
            column.fCType = 0;
            column.rgbValue = nullptr;
            column.pcbValue = nullptr;
        }
        stmt->HiBoundCol = 0;
        break;
    case SQL_RESET_PARAMS:
        for (PARAM* param = stmt->lpParamHead; param; param = param->lpNextParam) {
            param->ParamType = kParamUnbound;
            param->rgbValue = nullptr;
            param->pcbValue = nullptr;
            param->Offset = 0;
        }
        break;
    // The statement is unlinked and freed; the handle is invalid after this and nothing below
    // touches it.
    case SQL_DROP:
        DiscardPendingReply(stmt);
        FreeServerStmt(dbc, stmt, SQL_DROP);
        UnlinkStmt(dbc, stmt);
        DestroyStmt(stmt);
        break;
    // Any other option is accepted and does nothing.
    default:
        break;
    }
    return SQL_SUCCESS;
}

int16_t FreeServerStmt(DbcRecord* dbc, StmtRecord* stmt, uint16_t fOption) {
    // No plan means nothing to send: success without host traffic.
    if (stmt->AccessPlan == 0) {
        if (IsTraceDetail()) TraceMsg("FreeServerStmt: no access plan");
        return 0;
    }
    uint16_t function = 0;
    // At kClosePlan or above, one function serves both close and drop, with fOption in the request
    // telling them apart. Below that level only a drop sends a request, and a close sends nothing.
    if (dbc->ServerVersion >= HostLevel::kClosePlan)
        function = HostFn::kClosePlan;
    else if (fOption == SQL_DROP)
        function = HostFn::kDropPlan;
    int16_t rc = 0;
    if (function != 0) {
        RequestWriter body(dbc->lpSendBuf, dbc->SendBufSize);
        body.Number(stmt->AccessPlan).Number(fOption);
        rc = StmtRoundTrip(stmt, function, body.Length(), ReplyInto::Connection, {}).rc;
    }
    // Only a drop forgets the plan; after a close the plan number is kept for the statement's next
    // execution.
    if (fOption == SQL_DROP) stmt->AccessPlan = 0;
    return rc;
}

void ForgetServerStmt(StmtRecord* stmt) {
    ForgetPendingReply(stmt);
    stmt->AccessPlan = 0;
    stmt->DataAtExecRow = 0;
    ForgetResultRows(stmt);
}

int16_t ServerAllocStmt(StmtRecord* stmt) {
    DbcRecord* dbc = stmt->lpdbc;
    // The request has no fields: its body is only the end marker, one byte long.
    dbc->lpSendBuf[0] = kRequestEnd;
    TripResult trip = StmtRoundTrip(stmt, HostFn::kAllocStmt, 1, ReplyInto::Connection, {});
    // Any result other than SQL_ERROR, success with information included, takes the plan number
    // from the reply's first byte.
    if (trip.rc != SQL_ERROR) stmt->AccessPlan = dbc->lpRecvBuf[0];
    return trip.rc;
}

// Each pointer is freed and then cleared, so a second call finds nothing left to free. SqlStr and
// lpRowBuf stay; DestroyStmt frees those.
int16_t FreeStmtResources(DbcRecord* dbc, StmtRecord* stmt) {
    GlobalFreeMem(stmt->ResultDescription.data);
    stmt->ResultDescription = {};
    GlobalFreeMem(stmt->RequestBuf.data);
    stmt->RequestBuf = {};
    GlobalFreeMem(stmt->lpColumns);
    stmt->lpColumns = nullptr;
    stmt->ColumnArraySize = 0;
    PARAM* param = stmt->lpParamHead;
    while (param) {
        PARAM* next = param->lpNextParam;
        DeleteRecord(param);
        param = next;
    }
    stmt->lpParamHead = stmt->lpParamTail = stmt->CurParam = nullptr;
    return 0;
}
