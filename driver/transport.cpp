#include "driver/transport.h"

#include "driver/common/trace.h"
#include "driver/diagnostics.h"
#include "driver/heap.h"

#include <time.h>

#include <cstring>

namespace {

int64_t MonotonicSeconds() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec);
}

void SetForReceive(MCB* mcb, unsigned char* qual, unsigned char* data) {
    mcb->QualLength = kQualBufSize;
    mcb->DataLength = kRecvBufSize;
    mcb->QualBuffer = qual;
    mcb->DataBuffer = data;
    mcb->QualMax = kQualBufSize;
    mcb->MaxDataLength = kRecvBufSize;
}

}  // namespace

uint16_t SendToHost(DbcRecord* dbc, uint16_t function, uint32_t length, const unsigned char* body) {
    MCB* mcb = dbc->lpSendMCB;
    mcb->Function = function;
    mcb->MsgFlag = 1;
    mcb->QualLength = 0;
    mcb->DataLength = length;
    mcb->QualBuffer = nullptr;
    mcb->DataBuffer = const_cast<unsigned char*>(body ? body : dbc->lpSendBuf);
    if (IsTraceDetail()) {
        TraceMsg("SendRequest: Function=0x%04X, Length=%u", function, length);
        TraceDump(mcb->DataBuffer, static_cast<int32_t>(length));
    }
    return MqcSendMsg(dbc->Session, mcb);
}

namespace {

// A continued reply announces its total length; anything smaller than what already came,
// or larger than a frame can carry, is a broken peer.
bool SaneTotal(const MCB* mcb) {
    return mcb->MaxDataLength >= mcb->DataLength && mcb->MaxDataLength <= kMaxReplyLength;
}

// A buffer for a whole continued reply: its total, room to spare, and the closing byte.
unsigned char* AllocJoined(uint32_t total) {
    return static_cast<unsigned char*>(
        GlobalAllocZero(static_cast<size_t>(total) + 1024 + kReplySlack));
}

void ForgetReply(StmtRecord* stmt) {
    stmt->RecvPending = 0;
    stmt->ContBlock = 0;
    if (stmt->lpdbc->lpPendingStmt == stmt) stmt->lpdbc->lpPendingStmt = nullptr;
}

unsigned char* StmtReplyBuffer(StmtRecord* stmt, ReplyInto into) {
    return into == ReplyInto::RowBuffer ? stmt->lpRowBuf : stmt->lpdbc->lpRecvBuf;
}

// The result a reply's class gives: for success with information and for errors the host's
// number and text are read (`readHostError` returns the number) and mapped; an unknown class
// is a broken peer.
template <typename ReadHostError>
int16_t ClassifyReply(unsigned char replyClass, int32_t* errState, ReadHostError readHostError) {
    switch (replyClass) {
    case ReplyClass::kSuccess:
        return SQL_SUCCESS;
    case ReplyClass::kInfo:
    case ReplyClass::kError:
        *errState = GetErrState(readHostError(), replyClass);
        return replyClass == ReplyClass::kInfo ? SQL_SUCCESS_WITH_INFO : SQL_ERROR;
    case ReplyClass::kNoData:
        return SQL_NO_DATA_FOUND;
    default:
        *errState = ErrState::k08S01;
        return SQL_ERROR;
    }
}

// A statement reply, once the whole reply is in.
int16_t ClassifyStmtReply(StmtRecord* stmt, ReplyInto into) {
    DbcRecord* dbc = stmt->lpdbc;
    unsigned char* data = StmtReplyBuffer(stmt, into);
    uint32_t length = dbc->lpRecvMCB->DataLength;
    data[length] = '\0';
    return ClassifyReply(dbc->lpQualBuf[0], &stmt->StmtErrState, [&] {
        GetServerErrMsgStmt(stmt, data, length);
        return stmt->StmtServerErr;
    });
}

int16_t ClassifyDbcReply(DbcRecord* dbc) {
    dbc->lpRecvBuf[dbc->lpRecvMCB->DataLength] = '\0';
    return ClassifyReply(dbc->lpQualBuf[0], &dbc->DbcErrState, [&] {
        GetServerErrMsgDbc(dbc);
        return dbc->DbcServerErr;
    });
}

}  // namespace

uint32_t QueryWaitMillis(int32_t queryTimeout) {
    if (queryTimeout <= 0) return WKZ_WAIT_FOREVER;
    int64_t millis = static_cast<int64_t>(queryTimeout) * 1000;
    return millis > 0xFFFFFFFE ? 0xFFFFFFFEu : static_cast<uint32_t>(millis);
}

SQLRETURN SendDbcRequest(DbcRecord* dbc, uint16_t function, uint32_t length,
                         const unsigned char* body) {
    if (dbc->lpPendingStmt) {
        dbc->DbcErrState = ErrState::kS1010;
        return SQL_ERROR;
    }
    uint16_t status = SendToHost(dbc, function, length, body);
    if (status == WKZ_OK) return SQL_SUCCESS;
    dbc->DbcLnkErr = status;
    dbc->DbcErrState = ErrState::k08S01;
    return SQL_ERROR;
}

SQLRETURN SendStmtRequest(StmtRecord* stmt, uint16_t function, uint32_t length,
                          const unsigned char* body) {
    DbcRecord* dbc = stmt->lpdbc;
    // A statement outlives its connection's session (a disconnect does not free it).
    if (dbc->Session == 0) {
        stmt->StmtErrState = ErrState::k08003;
        return SQL_ERROR;
    }
    if (dbc->lpPendingStmt) {
        stmt->StmtErrState = ErrState::kS1010;
        return SQL_ERROR;
    }
    uint16_t status = SendToHost(dbc, function, length, body);
    if (status == WKZ_OK) return SQL_SUCCESS;
    stmt->StmtLnkErr = status;
    stmt->StmtErrState = ErrState::k08S01;
    return SQL_ERROR;
}

int16_t VelmSQLReceiveDbc(DbcRecord* dbc) {
    MCB* mcb = dbc->lpRecvMCB;
    std::memset(dbc->lpRecvBuf, 0, kRecvBufSize + kReplySlack);
    std::memset(dbc->lpQualBuf, 0, kQualBufSize);
    SetForReceive(mcb, dbc->lpQualBuf, dbc->lpRecvBuf);
    uint16_t status = MqcRecWaitMsg(dbc->Session, mcb);
    dbc->DbcLnkErr = status;

    if (status == WKZ_MORE_DATA) {
        if (!SaneTotal(mcb)) {
            dbc->DbcErrState = ErrState::k08S01;
            return SQL_ERROR;
        }
        uint32_t total = mcb->MaxDataLength;
        unsigned char* joined = AllocJoined(total);
        if (!joined) {
            dbc->DbcErrState = ErrState::kS1001;
            return SQL_ERROR;
        }
        std::memcpy(joined, dbc->lpRecvBuf, mcb->DataLength);
        GlobalFreeMem(dbc->lpRecvBuf);
        dbc->lpRecvBuf = joined;
        dbc->RecvBufSize = total + 1024;
        mcb->DataBuffer = joined + mcb->DataLength;
        mcb->MaxDataLength = total - mcb->DataLength;
        status = MqcRecWaitMsg(dbc->Session, mcb);
        dbc->DbcLnkErr = status;
        mcb->DataLength = total;
        if (status != WKZ_OK) {
            dbc->DbcErrState = ErrState::k08S01;
            return SQL_ERROR;
        }
        // The class of a continued reply is the one its first block carried.
    } else if (status != WKZ_OK) {
        dbc->DbcErrState = ErrState::k08S01;
        return SQL_ERROR;
    }
    if (IsTraceDetail()) {
        TraceMsg("VelmSQLReceiveDbc: Class=%d, Length=%u", dbc->lpQualBuf[0], mcb->DataLength);
        TraceDump(dbc->lpRecvBuf, static_cast<int32_t>(mcb->DataLength));
    }
    return ClassifyDbcReply(dbc);
}

int16_t VelmReceiveSub(StmtRecord* stmt, ReplyInto into) {
    DbcRecord* dbc = stmt->lpdbc;
    MCB* mcb = dbc->lpRecvMCB;
    unsigned char* buffer = StmtReplyBuffer(stmt, into);
    if (!stmt->RecvPending) {
        stmt->ContBlock = 0;
        std::memset(buffer, 0, kRecvBufSize + kReplySlack);
        std::memset(dbc->lpQualBuf, 0, kQualBufSize);
        SetForReceive(mcb, dbc->lpQualBuf, buffer);
        stmt->RecvStartTime = MonotonicSeconds();
    }
    uint16_t status = MqcReceiveMsg(dbc->Session, mcb);
    stmt->RecvPending = 0;
    stmt->StmtLnkErr = status;

    if (status == WKZ_NOTHING_YET) {
        if (stmt->QueryTimeout == 0 ||
            MonotonicSeconds() - stmt->RecvStartTime <= stmt->QueryTimeout) {
            stmt->RecvPending = 1;
            return SQL_STILL_EXECUTING;
        }
        stmt->StmtLnkErr = 0;
        stmt->StmtErrState = ErrState::kS1T00;
        return SQL_ERROR;
    }
    if (status == WKZ_MORE_DATA) {
        // The class is read once the rest is in (VelmReceiveRest).
        stmt->ContBlock = 1;
        stmt->RecvPending = 1;
        return SQL_SUCCESS;
    }
    if (status != WKZ_OK) {
        stmt->StmtErrState = ErrState::k08S01;
        return SQL_ERROR;
    }
    if (IsTraceDetail()) {
        TraceMsg("VelmReceiveSub: Class=%d, Length=%u", dbc->lpQualBuf[0], mcb->DataLength);
        TraceDump(buffer, static_cast<int32_t>(mcb->DataLength));
    }
    return ClassifyStmtReply(stmt, into);
}

int16_t VelmReceiveRest(StmtRecord* stmt, ReplyInto into) {
    DbcRecord* dbc = stmt->lpdbc;
    MCB* mcb = dbc->lpRecvMCB;
    stmt->ContBlock = 0;
    stmt->RecvPending = 0;
    if (!SaneTotal(mcb)) {
        stmt->StmtErrState = ErrState::k08S01;
        return SQL_ERROR;
    }
    uint32_t total = mcb->MaxDataLength;
    unsigned char* joined = AllocJoined(total);
    if (!joined) {
        stmt->StmtErrState = ErrState::kS1001;
        return SQL_ERROR;
    }
    if (into == ReplyInto::RowBuffer) {
        std::memcpy(joined, stmt->lpRowBuf, mcb->DataLength);
        GlobalFreeMem(stmt->lpRowBuf);
        stmt->lpRowBuf = joined;
        stmt->RowBufSize = total + 1024;
    } else {
        std::memcpy(joined, dbc->lpRecvBuf, mcb->DataLength);
        GlobalFreeMem(dbc->lpRecvBuf);
        dbc->lpRecvBuf = joined;
        dbc->RecvBufSize = total + 1024;
    }
    mcb->DataBuffer = joined + mcb->DataLength;
    mcb->MaxDataLength = total - mcb->DataLength;
    uint16_t status = MqcRecWaitMsg(dbc->Session, mcb);
    stmt->StmtLnkErr = status;
    mcb->DataLength = total;
    if (status != WKZ_OK) {
        stmt->StmtErrState = ErrState::k08S01;
        return SQL_ERROR;
    }
    if (IsTraceDetail()) {
        TraceMsg("VelmReceiveRest: Class=%d, Length=%u", dbc->lpQualBuf[0], total);
        TraceDump(joined, static_cast<int32_t>(total));
    }
    return ClassifyStmtReply(stmt, into);
}

namespace {

int16_t ReceiveLoop(StmtRecord* stmt, ReplyInto into, bool mayReturnEarly) {
    DbcRecord* dbc = stmt->lpdbc;
    for (;;) {
        uint16_t wait = MqsWaitEvent(dbc->Session, 1, QueryWaitMillis(stmt->QueryTimeout));
        if (wait == WKZ_WAIT_TIMEOUT) {
            ForgetReply(stmt);
            stmt->StmtLnkErr = 0;
            stmt->StmtErrState = ErrState::kS1T00;
            return SQL_ERROR;
        }
        int16_t rc = VelmReceiveSub(stmt, into);
        if (stmt->ContBlock) rc = VelmReceiveRest(stmt, into);
        if (!stmt->RecvPending) {
            if (dbc->lpPendingStmt == stmt) dbc->lpPendingStmt = nullptr;
            if (rc == SQL_ERROR) ForgetReply(stmt);
            return rc;
        }
        if (mayReturnEarly) {
            dbc->lpPendingStmt = stmt;
            return rc;
        }
    }
}

}  // namespace

int16_t VelmAsyncReceive(StmtRecord* stmt, ReplyInto into) {
    return ReceiveLoop(stmt, into, false);
}

int16_t VelmAsyncReceiveFetch(StmtRecord* stmt, ReplyInto into) {
    int16_t rc = ReceiveLoop(stmt, into, stmt->AsyncEnable != 0);
    if (stmt->lpdbc->lpPendingStmt == stmt) stmt->lpdbc->PendingReplyInto = into;
    return rc;
}

void DiscardPendingReply(StmtRecord* stmt) {
    DbcRecord* dbc = stmt->lpdbc;
    if (dbc->lpPendingStmt != stmt) return;
    // A set-position reply goes on in the connection's buffer: the rows in the row buffer
    // stay, and the row buffer is not the one a continued reply may replace.
    ReceiveLoop(stmt, dbc->PendingReplyInto, false);
    ForgetReply(stmt);
}

void ForgetPendingReply(StmtRecord* stmt) { ForgetReply(stmt); }

const unsigned char* ReplyData(const StmtRecord* stmt, ReplyInto into) {
    return into == ReplyInto::RowBuffer ? stmt->lpRowBuf : stmt->lpdbc->lpRecvBuf;
}

void ExpectReply(DbcRecord* dbc, uint16_t function) {
    dbc->lpRecvMCB->Function = function;
    dbc->lpRecvMCB->MsgFlag = 1;
}

uint32_t ReplyLength(const DbcRecord* dbc) { return dbc->lpRecvMCB->DataLength; }
