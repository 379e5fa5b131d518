#include "driver/transport.h"

#include "driver/common/trace.h"
#include "driver/diagnostics.h"
#include "driver/execute.h"
#include "driver/heap.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// How often a wait for a reply looks whether another thread cancelled the call waiting.
constexpr int64_t kCancelCheckMillis = 50;
// How long a cancelled call waits for the answer to its cancel request: a host answers a
// cancel at once unless it is stuck, and the call must come back even then.
constexpr uint32_t kCancelReplyMillis = 5000;
// The longest single event wait the library takes that is not "no limit".
constexpr int64_t kLongestWaitMillis = 0xFFFFFFFE;

int64_t MonotonicSeconds() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec);
}

int64_t MonotonicMillis() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The end of a wait of `millis` from now, as QueryWaitMillis gives it.
int64_t DeadlineAfter(uint32_t millis) {
    return millis == WKZ_WAIT_FOREVER ? kNoDeadline : MonotonicMillis() + millis;
}

enum class WaitEnd { Event, TimedOut, Cancelled };

// Another thread's SQLCancel named the call that is waiting here.
bool CallCancelled(const DbcRecord* dbc) {
    uint64_t cancelled = dbc->CancelCall.load();
    return cancelled != 0 && dbc->BusyStmt.load() != nullptr && cancelled == dbc->BusyCall.load();
}

// Sleeps in the library's event wait until it reports something for the awaited reply, or
// `deadline` passes, or (when `cancellable`) another thread cancels the call. Nothing can wake
// the library's wait from outside, so a cancellable wait sleeps in short slices.
WaitEnd WaitForEvent(DbcRecord* dbc, int64_t deadline, bool cancellable) {
    for (;;) {
        if (cancellable && CallCancelled(dbc)) return WaitEnd::Cancelled;
        int64_t slice = cancellable ? kCancelCheckMillis : WKZ_WAIT_FOREVER;
        if (deadline != kNoDeadline) {
            int64_t left = deadline - MonotonicMillis();
            if (left <= 0) return WaitEnd::TimedOut;
            slice = std::min({slice, left, kLongestWaitMillis});
        }
        if (MqsWaitEvent(dbc->Session, 1, static_cast<uint32_t>(slice)) != WKZ_WAIT_TIMEOUT)
            return WaitEnd::Event;
    }
}

// A received reply in the trace, one step in from the lines of the routine's caller.
void TraceReply(const char* routine, unsigned char replyClass, const unsigned char* data,
                uint32_t length) {
    TraceIndent();
    TraceMsg("%s: Class=%d, Length=%u", routine, replyClass, length);
    TraceDump(data, static_cast<int32_t>(length));
    TraceOutdent();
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

// The reply buffer `buffer` (holding `size` bytes and the closing one) for a continued reply
// of `total` bytes whose first `first` bytes it holds: itself when it may be kept and is big
// enough, else a larger one with those bytes moved over, `buffer` and `size` updated. Null when
// that one cannot be had.
unsigned char* JoinedBuffer(unsigned char*& buffer, uint32_t& size, bool mayKeep, uint32_t total,
                            uint32_t first) {
    if (mayKeep && total <= size) {
        // Past the data the buffer may still hold bytes of a longer reply; the closing NUL
        // goes right after this one's.
        std::memset(buffer + total, 0, kReplySlack);
        return buffer;
    }
    unsigned char* joined = AllocJoined(total);
    if (!joined) return nullptr;
    std::memcpy(joined, buffer, first);
    GlobalFreeMem(buffer);
    buffer = joined;
    size = total + 1024;
    return joined;
}

// The connection's reply buffer keeps the size a continued reply grew it to.
unsigned char* ConnectionBufferFor(DbcRecord* dbc, uint32_t total, uint32_t first) {
    return JoinedBuffer(dbc->lpRecvBuf, dbc->RecvBufSize, true, total, first);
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
    return ClassifyReply(ReceivedClass(dbc), &stmt->StmtErrState, [&] {
        GetServerErrMsgStmt(stmt, data, length);
        return stmt->StmtServerErr;
    });
}

int16_t ClassifyDbcReply(DbcRecord* dbc) {
    dbc->lpRecvBuf[dbc->lpRecvMCB->DataLength] = '\0';
    return ClassifyReply(ReceivedClass(dbc), &dbc->DbcErrState, [&] {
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
    if (dbc->lpPendingStmt) return FailDbc(dbc, ErrState::kS1010);
    uint16_t status = SendToHost(dbc, function, length, body);
    if (status == WKZ_OK) return SQL_SUCCESS;
    dbc->DbcLnkErr = status;
    return FailDbc(dbc, ErrState::k08S01);
}

SQLRETURN SendStmtRequest(StmtRecord* stmt, uint16_t function, uint32_t length,
                          const unsigned char* body) {
    DbcRecord* dbc = stmt->lpdbc;
    // A statement outlives its connection's session (a disconnect does not free it).
    if (dbc->Session == 0) return FailStmt(stmt, ErrState::k08003);
    if (dbc->lpPendingStmt) return FailStmt(stmt, ErrState::kS1010);
    uint16_t status = SendToHost(dbc, function, length, body);
    if (status == WKZ_OK) return SQL_SUCCESS;
    stmt->StmtLnkErr = status;
    return FailStmt(stmt, ErrState::k08S01);
}

namespace {

// Waits for the reply to the connection's latest request and takes it, or its first block,
// into the connection's reply buffer: the library's status, or WKZ_NOTHING_YET when the wait
// ended first, `end` saying why.
uint16_t TakeDbcReply(DbcRecord* dbc, int64_t deadline, bool cancellable, WaitEnd* end) {
    MCB* mcb = dbc->lpRecvMCB;
    std::memset(dbc->lpRecvBuf, 0, kRecvBufSize + kReplySlack);
    std::memset(dbc->lpQualBuf, 0, kQualBufSize);
    SetForReceive(mcb, dbc->lpQualBuf, dbc->lpRecvBuf);
    for (;;) {
        *end = WaitForEvent(dbc, deadline, cancellable);
        if (*end != WaitEnd::Event) return WKZ_NOTHING_YET;
        uint16_t status = MqcReceiveMsg(dbc->Session, mcb);
        if (status != WKZ_NOTHING_YET) return status;
    }
}

// A connect's requests share the login time-out; later ones have the query time-out each.
int64_t DbcReplyDeadline(const DbcRecord* dbc) {
    if (dbc->LoginDeadline != 0) return dbc->LoginDeadline;
    return DeadlineAfter(QueryWaitMillis(dbc->QueryTimeout));
}

}  // namespace

LoginTimeLimit::LoginTimeLimit(DbcRecord* dbc) : dbc_(dbc) {
    dbc->LoginDeadline = DeadlineAfter(QueryWaitMillis(dbc->LoginTimeout));
}

LoginTimeLimit::~LoginTimeLimit() { dbc_->LoginDeadline = 0; }

bool AwaitCancelReply(DbcRecord* dbc) {
    WaitEnd end;
    uint16_t status = TakeDbcReply(dbc, DeadlineAfter(kCancelReplyMillis), false, &end);
    return status == WKZ_OK && ReceivedClass(dbc) == ReplyClass::kSuccess;
}

namespace {

// The whole reply arrives before `deadline` or not at all: the network library hands a reply
// over only once all of it is in, so the continuation below never waits.
int16_t ReceiveDbcUntil(DbcRecord* dbc, int64_t deadline) {
    MCB* mcb = dbc->lpRecvMCB;
    WaitEnd end;
    uint16_t status = TakeDbcReply(dbc, deadline, true, &end);
    if (end == WaitEnd::Cancelled) {
        // A connection-level request inside a statement's call (the packet size of a
        // prepare, a cursor name, a statement option) is cancelled with that statement.
        CancelInterruptedCall(dbc->BusyStmt.load());
        dbc->DbcLnkErr = 0;
        return FailDbc(dbc, ErrState::kS1008, "VelmSQLReceiveDbc: State=S1008, cancelled");
    }
    if (end == WaitEnd::TimedOut) {
        // The reply, should it still come, is older than the next request and is dropped.
        dbc->DbcLnkErr = 0;
        return FailDbc(dbc, ErrState::kS1T00, "VelmSQLReceiveDbc: State=S1T00, no reply in time");
    }
    dbc->DbcLnkErr = status;

    if (status == WKZ_MORE_DATA) {
        if (!SaneTotal(mcb)) return FailDbc(dbc, ErrState::k08S01);
        uint32_t total = mcb->MaxDataLength;
        unsigned char* joined = ConnectionBufferFor(dbc, total, mcb->DataLength);
        if (!joined) return FailDbc(dbc, ErrState::kS1001);
        mcb->DataBuffer = joined + mcb->DataLength;
        mcb->MaxDataLength = total - mcb->DataLength;
        status = MqcRecWaitMsg(dbc->Session, mcb);
        dbc->DbcLnkErr = status;
        mcb->DataLength = total;
        if (status != WKZ_OK) return FailDbc(dbc, ErrState::k08S01);
        // The class of a continued reply is the one its first block carried.
    } else if (status != WKZ_OK) {
        return FailDbc(dbc, ErrState::k08S01);
    }
    if (IsTraceDetail())
        TraceReply("VelmSQLReceiveDbc", ReceivedClass(dbc), dbc->lpRecvBuf, mcb->DataLength);
    return ClassifyDbcReply(dbc);
}

}  // namespace

int16_t VelmSQLReceiveDbc(DbcRecord* dbc) { return ReceiveDbcUntil(dbc, DbcReplyDeadline(dbc)); }

int16_t VelmSQLReceiveDbcWithin(DbcRecord* dbc, uint32_t millis) {
    return ReceiveDbcUntil(dbc, DeadlineAfter(millis));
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
        return FailStmt(stmt, ErrState::kS1T00);
    }
    if (status == WKZ_MORE_DATA) {
        // The class is read once the rest is in (VelmReceiveRest).
        stmt->ContBlock = 1;
        stmt->RecvPending = 1;
        return SQL_SUCCESS;
    }
    if (status != WKZ_OK) return FailStmt(stmt, ErrState::k08S01);
    if (IsTraceDetail()) TraceReply("VelmReceiveSub", ReceivedClass(dbc), buffer, mcb->DataLength);
    return ClassifyStmtReply(stmt, into);
}

int16_t VelmReceiveRest(StmtRecord* stmt, ReplyInto into) {
    DbcRecord* dbc = stmt->lpdbc;
    MCB* mcb = dbc->lpRecvMCB;
    stmt->ContBlock = 0;
    stmt->RecvPending = 0;
    if (!SaneTotal(mcb)) return FailStmt(stmt, ErrState::k08S01);
    uint32_t total = mcb->MaxDataLength;
    // The cursor's row buffer is kept only once one of its own replies grew it.
    unsigned char* joined = into == ReplyInto::Connection
                                ? ConnectionBufferFor(dbc, total, mcb->DataLength)
                                : JoinedBuffer(stmt->lpRowBuf, stmt->RowBufSize,
                                               stmt->RowBufGrown != 0, total, mcb->DataLength);
    if (!joined) return FailStmt(stmt, ErrState::kS1001);
    if (into == ReplyInto::RowBuffer) stmt->RowBufGrown = 1;
    mcb->DataBuffer = joined + mcb->DataLength;
    mcb->MaxDataLength = total - mcb->DataLength;
    uint16_t status = MqcRecWaitMsg(dbc->Session, mcb);
    stmt->StmtLnkErr = status;
    mcb->DataLength = total;
    if (status != WKZ_OK) return FailStmt(stmt, ErrState::k08S01);
    if (IsTraceDetail()) TraceReply("VelmReceiveRest", ReceivedClass(dbc), joined, total);
    return ClassifyStmtReply(stmt, into);
}

namespace {

int16_t ReceiveLoop(StmtRecord* stmt, ReplyInto into, bool mayReturnEarly) {
    DbcRecord* dbc = stmt->lpdbc;
    for (;;) {
        WaitEnd end = WaitForEvent(dbc, DeadlineAfter(QueryWaitMillis(stmt->QueryTimeout)), true);
        if (end != WaitEnd::Event) {
            ForgetReply(stmt);
            if (end == WaitEnd::Cancelled) CancelInterruptedCall(stmt);
            stmt->StmtLnkErr = 0;
            stmt->StmtErrState = end == WaitEnd::Cancelled ? ErrState::kS1008 : ErrState::kS1T00;
            if (end == WaitEnd::Cancelled && TraceLevel >= 3)
                TraceMsg("VelmAsyncReceive: State=S1008, cancelled");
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

bool OwnReplyPendingInto(const StmtRecord* stmt, ReplyInto into) {
    const DbcRecord* dbc = stmt->lpdbc;
    return stmt->RecvPending && dbc->lpPendingStmt == stmt && dbc->PendingReplyInto == into;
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

namespace {

bool Accepts(ReplyAccepted accepted, int16_t rc) {
    switch (accepted) {
    case ReplyAccepted::NotError:
        return rc != SQL_ERROR;
    case ReplyAccepted::Success:
        return rc == SQL_SUCCESS;
    case ReplyAccepted::SuccessOrNoData:
        return rc == SQL_SUCCESS || rc == SQL_NO_DATA_FOUND;
    }
    return false;
}

}  // namespace

namespace {

struct TripNote {
    TripNote(const char* format, unsigned value) {
        std::snprintf(text, sizeof text, format, value);
    }
    char text[48];
};

}  // namespace

TripResult StmtRoundTrip(StmtRecord* stmt, uint16_t function, uint32_t length, ReplyInto into,
                         const TripTrace& trace, const unsigned char* body) {
    if (SendStmtRequest(stmt, function, length, body) != SQL_SUCCESS) {
        if (trace.api && TraceLevel >= 3)
            TraceMsg("%s: send failed%s", trace.api,
                     TripNote(trace.sendNote, trace.noteValue).text);
        return {SQL_ERROR, TripStep::Send};
    }
    ExpectReply(stmt->lpdbc, function);
    int16_t rc = VelmAsyncReceive(stmt, into);
    if (Accepts(trace.accepted, rc)) return {rc, TripStep::None};
    if (trace.api && TraceLevel >= 3)
        TraceMsg("%s: Receive Error=%d%s", trace.api, rc,
                 TripNote(trace.receiveNote, trace.noteValue).text);
    return {rc, TripStep::Receive};
}

uint32_t ReplyLength(const DbcRecord* dbc) { return dbc->lpRecvMCB->DataLength; }

// A reply that came without a status area is not one the host sends; it must not pass for a
// success because the zeroed area reads as class 0.
unsigned char ReceivedClass(const DbcRecord* dbc) {
    constexpr unsigned char kNoStatusArea = 0xFF;
    return dbc->lpRecvMCB->QualLength > 0 ? dbc->lpQualBuf[0] : kNoStatusArea;
}
