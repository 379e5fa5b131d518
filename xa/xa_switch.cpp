// The XA switch: the record a transaction manager gets from GetXaSwitch, and its ten entries,
// each a check of its flags and arguments over the Kxa layer on the process's XA connection.
#include "driver/api_guard.h"
#include "driver/common/password_mask.h"
#include "driver/common/process_state.h"
#include "driver/common/trace.h"
#include "protocol/host_protocol.h"
#include "xa/kxa.h"

#include <string>

namespace {

bool Async(int32_t flags) { return (static_cast<uint32_t>(flags) & XaFlag::kAsync) != 0; }

std::string MaskedInfo(const char* xaInfo) {
    return xaInfo ? MaskConnectString(xaInfo) : std::string("(null)");
}

DbcRecord* XaDbc() { return static_cast<DbcRecord*>(lpXaContext->hdbc); }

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
        if (lpXaContext) {
            // Open already: the transaction manager's threads share the one connection.
            ++lpXaContext->OpenCount;
        } else {
            if (TraceLevel >= 4) TraceMsg("xa_open: opening new connection");
            code = KxaConnect(xaInfo);
            if (code == XaCode::kOk) {
                code = KxaOpen(XaDbc(), xaInfo, rmid, flags);
                if (code == XaCode::kOk)
                    lpXaContext->OpenCount = 1;
                else
                    KxaDisconnect();
            }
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
        // Only the last close ends the connection; the host's answer to it does not matter.
        if (lpXaContext && --lpXaContext->OpenCount <= 0) {
            KxaClose(XaDbc(), xaInfo, rmid, flags);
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
        std::lock_guard lock(XaContextLock);
        code = lpXaContext ? verb(XaDbc(), xid, rmid, flags) : XaCode::kProtocol;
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
        std::lock_guard lock(XaContextLock);
        code = lpXaContext ? KxaRecover(XaDbc(), lpXaContext->recovery, xids, count, rmid, flags)
                           : XaCode::kProtocol;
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
