#include "xa/kxa.h"

#include "driver/common/password_mask.h"
#include "driver/common/trace.h"
#include "driver/diagnostics.h"
#include "driver/transport.h"
#include "driver/wire_text.h"
#include "protocol/host_protocol.h"

#include <sql.h>
#include <sqlext.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

XaContext* lpXaContext = nullptr;
std::mutex XaContextLock;

namespace {

// No reply class: set before a request, so a failed receive cannot be taken for the class
// of an earlier reply.
constexpr unsigned char kNoClassYet = 0xFF;
constexpr SQLSMALLINT kDrainMessageSize = 1024;
constexpr int kDrainLimit = 16;  // more records than a connection ever holds

std::atomic<uint32_t> xaReplyMillis{kXaReplyMillis};

// The decimal code leading a reply: blanks, an optional sign, at least one digit. None when
// there are no digits (a reply that carries no code is no success).
std::optional<int64_t> LeadingCode(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = i < text.size() && (text[i] == '-' || text[i] == '+') && text[i++] == '-';
    int64_t value = 0;
    size_t digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits)
        if (value < 1000000) value = value * 10 + (text[i] - '0');
    if (digits == 0) return std::nullopt;
    return negative ? -value : value;
}

// Takes the diagnostics a failed exchange stored off the connection: the transaction manager
// has no use for them, and the application must not find them later.
void DrainDiagnostics(DbcRecord* dbc) {
    char state[6] = {};
    SQLINTEGER native = 0;
    char message[kDrainMessageSize] = {};
    SQLSMALLINT length = 0;
    for (int i = 0; i < kDrainLimit; ++i)
        if (ErrorCore(nullptr, dbc, nullptr, state, &native, message, kDrainMessageSize, &length) ==
            SQL_NO_DATA_FOUND)
            break;
}

void WriteXidText(RequestWriter& writer, const XID& xid) {
    char head[48];
    int n = std::snprintf(head, sizeof head, "%d,%d,%d,", xid.formatID, xid.gtrid_length,
                          xid.bqual_length);
    writer.Raw(std::string_view(head, static_cast<size_t>(n)));
    static constexpr char kDigits[] = "0123456789ABCDEF";
    int32_t bytes = xid.gtrid_length + xid.bqual_length;
    for (int32_t i = 0; i < bytes; ++i) {
        auto byte = static_cast<unsigned char>(xid.data[i]);
        writer.Byte(static_cast<unsigned char>(kDigits[byte >> 4]));
        writer.Byte(static_cast<unsigned char>(kDigits[byte & 0x0F]));
    }
}

// The codes other than 0 with which a verb reports that the host holds the branch no more: it
// was rolled back (XA_RB*) or, from a prepare, had nothing to commit (XA_RDONLY). The branch is
// then finished as after a commit or rollback, and nothing waits for its outcome any longer.
enum class EndsBranch { Never, OnRollback, OnRollbackOrReadOnly };

struct VerbInfo {
    const char* name;
    uint16_t function;
    int32_t stateAfter;  // DTxState after a result of 0; -1 unchanged
    EndsBranch ends = EndsBranch::Never;
};

constexpr VerbInfo kOpen{"KxaOpen", HostFn::kXaOpen, BranchState::kOpen};
constexpr VerbInfo kClose{"KxaClose", HostFn::kXaClose, BranchState::kNone};
constexpr VerbInfo kStart{"KxaStart", HostFn::kXaStart, BranchState::kActive};
constexpr VerbInfo kEnd{"KxaEnd", HostFn::kXaEnd, BranchState::kEnded};
constexpr VerbInfo kPrepare{"KxaPrepare", HostFn::kXaPrepare, BranchState::kPrepared,
                            EndsBranch::OnRollbackOrReadOnly};
constexpr VerbInfo kCommit{"KxaCommit", HostFn::kXaCommit, BranchState::kOpen,
                           EndsBranch::OnRollback};
constexpr VerbInfo kRollback{"KxaRollback", HostFn::kXaRollback, BranchState::kOpen,
                             EndsBranch::OnRollback};
constexpr VerbInfo kLinkDown{"KxaTMLinkDown", HostFn::kXaLinkDown, -1};

// DTxState once `verb` answered `code`.
int32_t StateAfter(const VerbInfo& verb, int32_t code, int32_t state) {
    if (code == XaCode::kOk) return verb.stateAfter >= 0 ? verb.stateAfter : state;
    bool ended = (verb.ends != EndsBranch::Never && XaCode::IsRollbackCode(code)) ||
                 (verb.ends == EndsBranch::OnRollbackOrReadOnly && code == XaCode::kReadOnly);
    return ended ? BranchState::kOpen : state;
}

// The verb frame: the connection's section for the whole body, the request, the state.
template <typename Write>
int32_t RunVerb(DbcRecord* dbc, const VerbInfo& verb, Write write) {
    std::lock_guard<CriticalSection> lock(dbc->csDbc);
    TraceLockEnter(verb.name);
    RequestWriter writer(dbc->lpSendBuf, dbc->SendBufSize);
    write(writer);
    int32_t code = XaCode::kRmError;
    if (writer.Ok()) {
        if (TraceDetail) TraceDump(dbc->lpSendBuf, static_cast<int32_t>(writer.Length()));
        code = KxaSendMsg(dbc, verb.function, writer.Length());
        dbc->DTxState = StateAfter(verb, code, dbc->DTxState);
    }
    TraceLockLeave(verb.name);
    return code;
}

int32_t OpenOrClose(DbcRecord* dbc, const VerbInfo& verb, const char* xaInfo, int32_t rmid,
                    int32_t flags) {
    if (!dbc) return XaCode::kRmError;
    if (TraceLevel >= 4)
        TraceEnter("%s: xa_info=%s, rmid=%d, flags=0x%08X", verb.name,
                   xaInfo ? MaskConnectString(xaInfo).c_str() : "(null)", rmid,
                   static_cast<uint32_t>(flags));
    int32_t code = RunVerb(dbc, verb, [&](RequestWriter& w) { w.Number(rmid).Number(flags); });
    if (TraceLevel >= 4) TraceLeave("%s: (%d)", verb.name, code);
    return code;
}

int32_t XidVerb(DbcRecord* dbc, const VerbInfo& verb, const XID* xid, int32_t rmid, int32_t flags) {
    if (TraceLevel >= 4)
        TraceEnter("%s: rmid=%d, flags=0x%08X", verb.name, rmid, static_cast<uint32_t>(flags));
    int32_t code = XaCode::kRmError;
    if (dbc && XidIsValid(xid)) {
        code = RunVerb(dbc, verb, [&](RequestWriter& w) {
            w.Number(rmid).Number(flags);
            WriteXidText(w, *xid);
            w.Byte(kFieldEnd).Byte(kRequestEnd);
        });
    }
    if (TraceLevel >= 4) TraceLeave("%s: (%d)", verb.name, code);
    return code;
}

// A signed decimal up to `separator`, within [min, max].
bool ReadNumber(ReplyReader& reader, unsigned char separator, int64_t min, int64_t max,
                int64_t* out) {
    std::string_view field;
    if (!reader.Field(separator, &field) || field.empty()) return false;
    size_t i = field[0] == '-' ? 1 : 0;
    if (i == field.size() || field.size() > 11) return false;
    int64_t value = 0;
    for (; i < field.size(); ++i) {
        if (field[i] < '0' || field[i] > '9') return false;
        value = value * 10 + (field[i] - '0');
    }
    if (field[0] == '-') value = -value;
    if (value < min || value > max) return false;
    *out = value;
    return true;
}

bool IsHexCharacter(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// The host's digits decode as its own XID writer's inverse: a character below ':' counts as
// itself minus '0', any other as itself minus 55, so only upper-case letters give their value.
int DigitValue(char c) {
    auto code = static_cast<unsigned char>(c);
    return code < ':' ? code - '0' : code - 55;
}

// One recovery record: XidText and its closing zero byte.
bool ReadXidRecord(ReplyReader& reader, XID* xid) {
    int64_t format = 0, gtrid = 0, bqual = 0;
    if (!ReadNumber(reader, ',', INT32_MIN, INT32_MAX, &format) ||
        !ReadNumber(reader, ',', 0, kXidPartMax, &gtrid) ||
        !ReadNumber(reader, ',', 0, kXidPartMax, &bqual))
        return false;
    std::string_view digits;
    if (!reader.Field(0, &digits) || digits.size() != static_cast<size_t>(2 * (gtrid + bqual)))
        return false;
    std::memset(xid, 0, sizeof *xid);
    xid->formatID = static_cast<int32_t>(format);
    xid->gtrid_length = static_cast<int32_t>(gtrid);
    xid->bqual_length = static_cast<int32_t>(bqual);
    for (size_t i = 0; i < digits.size(); i += 2) {
        if (!IsHexCharacter(digits[i]) || !IsHexCharacter(digits[i + 1])) return false;
        int value = DigitValue(digits[i]) * 16 + DigitValue(digits[i + 1]);
        xid->data[i / 2] = static_cast<char>(static_cast<unsigned char>(value & 0xFF));
    }
    return true;
}

// The recovery reply: code FE n FE, then n records. False leaves the cache empty.
bool ReadRecoveryList(DbcRecord* dbc, XaRecoveryCache& cache) {
    ReplyReader reader(dbc->lpRecvBuf, ReplyLength(dbc));
    std::string_view code;
    int64_t n = 0;
    if (!reader.Field(kFieldEnd, &code) || !ReadNumber(reader, kFieldEnd, 0, 65535, &n))
        return false;
    std::vector<XID> list(static_cast<size_t>(n));
    for (XID& xid : list)
        if (!ReadXidRecord(reader, &xid)) return false;
    cache.XidBuf = std::move(list);
    cache.TotalXids = static_cast<uint16_t>(n);
    return true;
}

void EmptyCache(XaRecoveryCache& cache) {
    cache.XidBuf.clear();
    cache.TotalXids = 0;
    cache.XidsCopied = 0;
}

}  // namespace

bool XidIsValid(const XID* xid) {
    return xid && xid->gtrid_length >= 0 && xid->gtrid_length <= kXidPartMax &&
           xid->bqual_length >= 0 && xid->bqual_length <= kXidPartMax;
}

uint32_t KxaCopyParams(unsigned char* buffer, uint32_t capacity, int32_t rmid, int32_t flags,
                       const XID& xid) {
    if (!XidIsValid(&xid)) return 0;
    RequestWriter writer(buffer, capacity);
    writer.Number(rmid).Number(flags);
    WriteXidText(writer, xid);
    writer.Byte(kFieldEnd);
    return writer.Ok() ? writer.Length() : 0;
}

namespace {

// The receive ended in the network library: a receive the wait ended leaves 0, one that met a
// continued reply it could not join the status of its first block.
bool ReceiveLinkFailed(const DbcRecord* dbc) {
    return dbc->DbcLnkErr != WKZ_OK && dbc->DbcLnkErr != WKZ_MORE_DATA;
}

}  // namespace

bool KxaLinkLost(const DbcRecord* dbc) { return dbc->XaLinkLost; }

void SetXaReplyLimit(uint32_t millis) { xaReplyMillis = millis ? millis : kXaReplyMillis; }

int32_t KxaSendMsg(DbcRecord* dbc, uint16_t function, uint32_t length) {
    dbc->XaLinkLost = false;
    // A statement's reply still arriving owns the connection's receive side.
    if (dbc->lpPendingStmt) return XaCode::kRmError;
    dbc->lpQualBuf[0] = kNoClassYet;
    // The limit in force when the request goes out is the one its reply has.
    const uint32_t limit = xaReplyMillis;
    uint16_t status = SendToHost(dbc, function, length);
    dbc->DbcLnkErr = status;
    if (status != 0) {
        if (TraceLevel >= 3) TraceMsg("KxaSendMsg: send failed, (%u)", status);
        dbc->XaLinkLost = true;
        return XaCode::kRmFail;
    }
    int16_t r = VelmSQLReceiveDbcWithin(dbc, limit);
    int32_t code = XaCode::kRmError;
    bool hostAnswer =
        r == SQL_SUCCESS || (r == SQL_ERROR && dbc->lpQualBuf[0] == ReplyClass::kError);
    if (!hostAnswer) {
        // The host may have done the verb or not: its outcome is unknown, not failed.
        if (r == SQL_ERROR && dbc->DbcErrState == ErrState::kS1T00) {
            code = XaCode::kRmFail;
            if (TraceLevel >= 3) TraceMsg("KxaSendMsg: no reply within %u ms", limit);
        } else if (r == SQL_ERROR && ReceiveLinkFailed(dbc)) {
            code = XaCode::kRmFail;
            dbc->XaLinkLost = true;
            if (TraceLevel >= 3) TraceMsg("KxaSendMsg: link failure, (%d)", dbc->DbcLnkErr);
        } else if (r != SQL_ERROR && TraceLevel >= 3) {
            TraceMsg("KxaSendMsg: Invalid SQL rtncode, (%d)", r);
        }
    } else {
        auto text = reinterpret_cast<const char*>(dbc->lpRecvBuf);
        std::optional<int64_t> leading = LeadingCode(std::string_view(text, ReplyLength(dbc)));
        if (leading && XaCode::IsHostCode(*leading)) {
            code = static_cast<int32_t>(*leading);
        } else if (TraceLevel >= 3) {
            TraceMsg("KxaSendMsg: Invalid XA rtncode, (%d)",
                     leading ? static_cast<int>(*leading) : 0);
        }
    }
    if (r != SQL_SUCCESS || code != XaCode::kOk) DrainDiagnostics(dbc);
    return code;
}

int32_t KxaOpen(DbcRecord* dbc, const char* xaInfo, int32_t rmid, int32_t flags) {
    return OpenOrClose(dbc, kOpen, xaInfo, rmid, flags);
}
int32_t KxaClose(DbcRecord* dbc, const char* xaInfo, int32_t rmid, int32_t flags) {
    return OpenOrClose(dbc, kClose, xaInfo, rmid, flags);
}
int32_t KxaStart(DbcRecord* dbc, const XID* xid, int32_t rmid, int32_t flags) {
    return XidVerb(dbc, kStart, xid, rmid, flags);
}
int32_t KxaEnd(DbcRecord* dbc, const XID* xid, int32_t rmid, int32_t flags) {
    return XidVerb(dbc, kEnd, xid, rmid, flags);
}
int32_t KxaPrepare(DbcRecord* dbc, const XID* xid, int32_t rmid, int32_t flags) {
    return XidVerb(dbc, kPrepare, xid, rmid, flags);
}
int32_t KxaCommit(DbcRecord* dbc, const XID* xid, int32_t rmid, int32_t flags) {
    return XidVerb(dbc, kCommit, xid, rmid, flags);
}
int32_t KxaRollback(DbcRecord* dbc, const XID* xid, int32_t rmid, int32_t flags) {
    return XidVerb(dbc, kRollback, xid, rmid, flags);
}
int32_t KxaTMLinkDown(DbcRecord* dbc, const XID* xid, int32_t rmid) {
    return XidVerb(dbc, kLinkDown, xid, rmid, 0);
}

int32_t KxaRecover(DbcRecord* dbc, XaRecoveryCache& cache, XID* xids, int32_t count, int32_t rmid,
                   int32_t flags) {
    if (!dbc) return XaCode::kRmError;
    std::lock_guard<CriticalSection> lock(dbc->csDbc);
    TraceLockEnter("KxaRecover");
    int32_t result = 0;
    if (static_cast<uint32_t>(flags) & XaFlag::kStartRescan) {
        EmptyCache(cache);
        RequestWriter writer(dbc->lpSendBuf, dbc->SendBufSize);
        writer.Number(rmid).Number(flags).Number(count).Byte(kRequestEnd).Byte(0);
        result =
            writer.Ok() ? KxaSendMsg(dbc, HostFn::kXaRecover, writer.Length()) : XaCode::kRmError;
        if (result != XaCode::kOk) {
            if (TraceLevel >= 3) TraceMsg("KxaRecover: Failed to retrieve XID list");
        } else if (!ReadRecoveryList(dbc, cache)) {
            if (TraceLevel >= 3) TraceMsg("KxaRecover: malformed XID list");
            EmptyCache(cache);
            result = XaCode::kRmError;
        }
    }
    if (result == XaCode::kOk && count > 0 && xids && cache.TotalXids > cache.XidsCopied) {
        int32_t k = std::min<int32_t>(count, cache.TotalXids - cache.XidsCopied);
        for (int32_t i = 0; i < k; ++i) {
            const XID& from = cache.XidBuf[cache.XidsCopied + static_cast<size_t>(i)];
            XID& to = xids[i];
            to.formatID = from.formatID;
            to.gtrid_length = from.gtrid_length;
            to.bqual_length = from.bqual_length;
            std::memcpy(to.data, from.data,
                        static_cast<size_t>(from.gtrid_length + from.bqual_length));
        }
        cache.XidsCopied = static_cast<uint16_t>(cache.XidsCopied + k);
        result = k;
    }
    TraceLockLeave("KxaRecover");
    return result;
}

int32_t KxaConnect(const char* xaInfo) {
    if (TraceLevel >= 4)
        TraceEnter("KxaConnect: xa_info=%s", xaInfo ? MaskConnectString(xaInfo).c_str() : "(null)");
    auto* context = new (std::nothrow) XaContext;
    if (!context) {
        if (TraceLevel >= 3) TraceMsg("KxaConnect: memory allocation failure");
        return XaCode::kRmError;
    }
    lpXaContext = context;
    bool connected = false;
    if (SQLAllocEnv(&context->henv) == SQL_SUCCESS &&
        SQLAllocConnect(context->henv, &context->hdbc) == SQL_SUCCESS && xaInfo) {
        SQLCHAR out[512];
        SQLSMALLINT outLength = 0;
        SQLRETURN rc = SQLDriverConnect(
            context->hdbc, nullptr, reinterpret_cast<SQLCHAR*>(const_cast<char*>(xaInfo)), SQL_NTS,
            out, static_cast<SQLSMALLINT>(sizeof out), &outLength, SQL_DRIVER_NOPROMPT);
        connected = rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO;
    }
    if (TraceLevel >= 3)
        TraceMsg(connected ? "KxaConnect: connected" : "KxaConnect: connect failed");
    // A connection that did not come about leaves no context behind: the next xa_open starts
    // afresh, and no entry works on a half-made one.
    if (!connected) KxaDisconnect();
    int32_t code = connected ? XaCode::kOk : XaCode::kRmError;
    if (TraceLevel >= 4) TraceLeave("KxaConnect: (%d)", code);
    return code;
}

int32_t KxaDisconnect() {
    EndXaContext(TakeXaContext());
    return XaCode::kOk;
}

XaContext* TakeXaContext() { return std::exchange(lpXaContext, nullptr); }

void EndXaContext(XaContext* context) {
    if (!context) return;
    if (context->hdbc) {
        // A connection that never connected refuses the disconnect; the free still goes.
        SQLDisconnect(context->hdbc);
        SQLFreeConnect(context->hdbc);
    }
    if (context->henv) SQLFreeEnv(context->henv);
    delete context;
}
