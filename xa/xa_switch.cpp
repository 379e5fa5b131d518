// The XA switch: the record a transaction manager gets from GetXaSwitch, and its ten entries,
// each a check of its flags and arguments over the Kxa layer on the process's XA connection.
#include "driver/api_guard.h"
#include "driver/common/password_mask.h"
#include "driver/common/process_state.h"
#include "driver/common/trace.h"
#include "protocol/host_protocol.h"
#include "xa/kxa.h"

#include <new>
#include <string>

namespace {

bool Async(int32_t flags) { return (static_cast<uint32_t>(flags) & XaFlag::kAsync) != 0; }

std::string MaskedInfo(const char* xaInfo) {
    return xaInfo ? MaskConnectString(xaInfo) : std::string("(null)");
}

DbcRecord* XaDbc() { return static_cast<DbcRecord*>(lpXaContext->hdbc); }

// Runs a verb on the process's XA connection, under XaContextLock: -6 without an xa_open, -7
// at once while the connection is lost, and a link failure under the verb marks it lost, so
// that nothing more is sent on it until an xa_open connects again. A time-out leaves the
// connection as it is: its late reply is dropped and the next verb goes out on it.
template <typename Verb>
int32_t OnXaConnection(Verb verb) {
    std::lock_guard lock(XaContextLock);
    if (!lpXaContext) return XaCode::kProtocol;
    if (lpXaContext->Lost) return XaCode::kRmFail;
    int32_t code = verb(XaDbc());
    if (code == XaCode::kRmFail && KxaLinkLost(XaDbc())) {
        if (TraceLevel >= 3) TraceMsg("XA connection lost: -7 until the next xa_open");
        lpXaContext->Lost = true;
    }
    return code;
}

// xa_open when the XA connection is lost, or there is none: connects afresh and opens the
// resource manager on the new session. The openers still counted keep their count; should the
// new connection not come about, they keep a lost context, whose verbs answer -7 and whose
// closes count down as before.
int32_t ConnectXaContext(char* xaInfo, int32_t rmid, int32_t flags) {
    XaContext* lost = TakeXaContext();
    const int32_t others = lost ? lost->OpenCount : 0;
    EndXaContext(lost);
    if (TraceLevel >= 4) TraceMsg("xa_open: opening new connection");
    int32_t code = KxaConnect(xaInfo);
    if (code == XaCode::kOk) {
        code = KxaOpen(XaDbc(), xaInfo, rmid, flags);
        if (code == XaCode::kOk)
            lpXaContext->OpenCount = others + 1;
        else
            KxaDisconnect();
    }
    if (code != XaCode::kOk && others > 0) {
        lpXaContext = new (std::nothrow) XaContext;
        if (lpXaContext) {
            lpXaContext->OpenCount = others;
            lpXaContext->Lost = true;
        }
    }
    return code;
}

void TraceXid(const char* entry, const XID* xid) {
    if (TraceLevel < 4 || !XidIsValid(xid)) return;
    TraceMsg("%s: formatID=%d, gtrid_length=%d, bqual_length=%d", entry, xid->formatID,
             xid->gtrid_length, xid->bqual_length);
    if (TraceDetail) TraceDump(xid->data, xid->gtrid_length + xid->bqual_length);
}

int32_t XaOpenEntry(char* xaInfo, int32_t rmid, int32_t flags) {
    if (TraceLevel >= 4)
        TraceEnter("xa_open: xa_info=%s, rmid=%d, flags=0x%08X, XaConnection=%d",
                   MaskedInfo(xaInfo).c_str(), rmid, static_cast<uint32_t>(flags),
                   static_cast<int>(XaConnection));
    int32_t code = XaCode::kOk;
    if (Async(flags)) {
        code = XaCode::kAsync;
    } else {
        std::lock_guard lock(XaContextLock);
        if (lpXaContext && !lpXaContext->Lost) {
            // Open already: the transaction manager's threads share the one connection.
            ++lpXaContext->OpenCount;
        } else {
            code = ConnectXaContext(xaInfo, rmid, flags);
        }
    }
    if (TraceLevel >= 4) TraceLeave("xa_open: (%d)", code);
    return code;
}

int32_t XaCloseEntry(char* xaInfo, int32_t rmid, int32_t flags) {
    if (TraceLevel >= 4)
        TraceEnter("xa_close: xa_info=%s, rmid=%d, flags=0x%08X", MaskedInfo(xaInfo).c_str(), rmid,
                   static_cast<uint32_t>(flags));
    int32_t code = XaCode::kOk;
    if (Async(flags)) {
        code = XaCode::kAsync;
    } else {
        std::lock_guard lock(XaContextLock);
        // Only the last close ends the connection; the host's answer to it does not matter,
        // and a lost connection is not asked at all.
        if (lpXaContext && --lpXaContext->OpenCount <= 0) {
            if (!lpXaContext->Lost) KxaClose(XaDbc(), xaInfo, rmid, flags);
            if (TraceLevel >= 4) TraceMsg("xa_close: connection closed");
            KxaDisconnect();
        }
    }
    if (TraceLevel >= 4) TraceLeave("xa_close: (%d)", code);
    return code;
}

using KxaXidVerb = int32_t (*)(DbcRecord*, const XID*, int32_t, int32_t);

int32_t XidEntry(const char* entry, KxaXidVerb verb, XID* xid, int32_t rmid, int32_t flags) {
    if (TraceLevel >= 4)
        TraceEnter("%s: xid=%p, rmid=%d, flags=0x%08X", entry, static_cast<void*>(xid), rmid,
                   static_cast<uint32_t>(flags));
    int32_t code;
    if (Async(flags)) {
        code = XaCode::kAsync;
    } else if (!XidIsValid(xid)) {
        code = XaCode::kInvalid;
    } else {
        TraceXid(entry, xid);
        code = OnXaConnection([&](DbcRecord* dbc) { return verb(dbc, xid, rmid, flags); });
    }
    if (TraceLevel >= 4) TraceLeave("%s: (%d)", entry, code);
    return code;
}

int32_t XaStartEntry(XID* xid, int32_t rmid, int32_t flags) {
    return XidEntry("xa_start", KxaStart, xid, rmid, flags);
}
int32_t XaEndEntry(XID* xid, int32_t rmid, int32_t flags) {
    return XidEntry("xa_end", KxaEnd, xid, rmid, flags);
}
int32_t XaRollbackEntry(XID* xid, int32_t rmid, int32_t flags) {
    return XidEntry("xa_rollback", KxaRollback, xid, rmid, flags);
}
int32_t XaPrepareEntry(XID* xid, int32_t rmid, int32_t flags) {
    return XidEntry("xa_prepare", KxaPrepare, xid, rmid, flags);
}
int32_t XaCommitEntry(XID* xid, int32_t rmid, int32_t flags) {
    return XidEntry("xa_commit", KxaCommit, xid, rmid, flags);
}

int32_t XaRecoverEntry(XID* xids, int32_t count, int32_t rmid, int32_t flags) {
    if (TraceLevel >= 4)
        TraceEnter("xa_recover: xids=%p, count=%d, rmid=%d, flags=0x%08X", static_cast<void*>(xids),
                   count, rmid, static_cast<uint32_t>(flags));
    auto bits = static_cast<uint32_t>(flags);
    bool flagsOk = bits == 0 || (bits & (XaFlag::kStartRescan | XaFlag::kEndRescan)) != 0;
    int32_t code;
    if ((!xids && count >= 1) || count < 0 || !flagsOk) {
        code = XaCode::kInvalid;
    } else {
        code = OnXaConnection([&](DbcRecord* dbc) {
            return KxaRecover(dbc, lpXaContext->recovery, xids, count, rmid, flags);
        });
    }
    if (TraceLevel >= 4) TraceLeave("xa_recover: (%d)", code);
    return code;
}

// Heuristic outcomes and asynchronous operation are not kept, so there is nothing to forget
// or to complete.
int32_t XaForgetEntry(XID*, int32_t, int32_t) { return XaCode::kOk; }
int32_t XaCompleteEntry(int32_t*, int32_t*, int32_t, int32_t) { return XaCode::kOk; }

constexpr int32_t kTmNoMigrate = 2;

xa_switch_t XaSwitch = {
    "Velmora",       kTmNoMigrate,    0,
    XaOpenEntry,     XaCloseEntry,    XaStartEntry,
    XaEndEntry,      XaRollbackEntry, XaPrepareEntry,
    XaCommitEntry,   XaRecoverEntry,  XaForgetEntry,
    XaCompleteEntry,
};

}  // namespace

VELM_EXPORT int32_t GetXaSwitch(int32_t switchFlags, xa_switch_t** xaSwitch) {
    if (TraceLevel >= 4)
        TraceEnter("GetXaSwitch: flags=0x%08X, xaSwitch=%p", static_cast<uint32_t>(switchFlags),
                   static_cast<void*>(xaSwitch));
    int32_t code = XaCode::kInvalid;
    if (xaSwitch) {
        *xaSwitch = &XaSwitch;
        // From here on the whole process is in XA mode: its connections go to the XA server.
        XaConnection = 1;
        code = XaCode::kOk;
    }
    if (TraceLevel >= 4) TraceLeave("GetXaSwitch: (%d)", code);
    return code;
}
