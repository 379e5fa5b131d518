// The Kxa layer: each XA verb as one host request on a driver connection, the host's XA code
// handed back, and the connection's branch state (DbcRecord::DTxState) kept in step. Also the
// process's one XA connection, which the switch's xa_open makes through the driver's own
// ODBC functions, with the recovery list it caches.
//
// Every verb returns an XA code: 0, a host code (-9 to 9, 100 to 107), -7 (XAER_RMFAIL) when
// the host could not be reached (the request could not be sent, the link failed before the
// reply was in, or no whole reply came within kXaReplyMillis), or -3 (XAER_RMERR) for a failure
// of the driver itself, including an XID the standard does not allow (null, or a length outside
// 0 to 64), which is refused before anything is sent. -3 tells a transaction manager that the
// branch's work is gone; -7 only that its outcome is not known here, so a branch that may still
// be prepared on the host is looked for again.
#pragma once

#include "driver/handles.h"
#include "xa/xa.h"

#include <cstdint>
#include <mutex>
#include <vector>

// DTxState values.
namespace BranchState {
constexpr int32_t kNone = 0;  // or closed
constexpr int32_t kOpen = 1;  // also after a commit or rollback
constexpr int32_t kActive = 2;
constexpr int32_t kEnded = 3;
constexpr int32_t kPrepared = 4;
}  // namespace BranchState

// The XIDs of the last recovery scan and how many of them were handed out.
struct XaRecoveryCache {
    std::vector<XID> XidBuf;
    uint16_t TotalXids = 0;
    uint16_t XidsCopied = 0;
};

struct XaContext {
    SQLHENV henv = nullptr;
    SQLHDBC hdbc = nullptr;
    XaRecoveryCache recovery;
    // xa_open calls not yet matched by an xa_close: the last close ends the connection, so one
    // thread's close cannot take it from the others.
    int32_t OpenCount = 0;
    // The connection's link failed (or a reconnect did not come about, and hdbc is null): the
    // verbs answer -7 without sending until an xa_open connects again.
    bool Lost = false;
};

// The process's XA context (null before xa_open and after the last xa_close). Read and
// changed only under XaContextLock, which the switch's entries hold for their whole body.
extern XaContext* lpXaContext;
extern std::mutex XaContextLock;

int32_t KxaOpen(DbcRecord* dbc, const char* xaInfo, int32_t rmid, int32_t flags);
int32_t KxaClose(DbcRecord* dbc, const char* xaInfo, int32_t rmid, int32_t flags);
int32_t KxaStart(DbcRecord* dbc, const XID* xid, int32_t rmid, int32_t flags);
int32_t KxaEnd(DbcRecord* dbc, const XID* xid, int32_t rmid, int32_t flags);
int32_t KxaPrepare(DbcRecord* dbc, const XID* xid, int32_t rmid, int32_t flags);
int32_t KxaCommit(DbcRecord* dbc, const XID* xid, int32_t rmid, int32_t flags);
int32_t KxaRollback(DbcRecord* dbc, const XID* xid, int32_t rmid, int32_t flags);
int32_t KxaTMLinkDown(DbcRecord* dbc, const XID* xid, int32_t rmid);

// With TMSTARTRSCAN asks the host for its list of prepared branches and caches it (a reply
// that does not read as one empties the cache: -3); with or without it hands out up to
// `count` cached XIDs into `xids` and returns how many.
int32_t KxaRecover(DbcRecord* dbc, XaRecoveryCache& cache, XID* xids, int32_t count, int32_t rmid,
                   int32_t flags);

// Sends the request written into lpSendBuf and returns the reply's XA code.
int32_t KxaSendMsg(DbcRecord* dbc, uint16_t function, uint32_t length);

// True when the connection's last XA request ended in the network library: a send it refused
// or a link that failed under the receive (a time-out is not one: the connection stays usable).
bool KxaLinkLost(const DbcRecord* dbc);

// How long KxaSendMsg waits for a whole reply: kXaReplyMillis. Tests shorten it; 0 puts
// kXaReplyMillis back.
void SetXaReplyLimit(uint32_t millis);

// Writes `rmid FE flags FE XidText FE` from the start of `buffer`; the length written, or 0
// when it does not fit.
uint32_t KxaCopyParams(unsigned char* buffer, uint32_t capacity, int32_t rmid, int32_t flags,
                       const XID& xid);

// True for an XID whose two lengths are each 0 to 64.
bool XidIsValid(const XID* xid);

// Makes the process's XA context (under XaContextLock) and connects it with `xaInfo`: 0, or -3
// with no context left behind. An earlier context is not ended here: the caller takes it away
// first (TakeXaContext).
int32_t KxaConnect(const char* xaInfo);
// Ends the XA connection and frees the context. Returns 0.
int32_t KxaDisconnect();
// Takes the process's XA context out of lpXaContext (null when there is none), and ends one so
// taken: its connection closed without a request, its handles and itself freed.
XaContext* TakeXaContext();
void EndXaContext(XaContext* context);
