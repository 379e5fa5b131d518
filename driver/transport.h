// Requests to the host and their replies over the connection's session: the send step
// every sender performs, and the receive routines that wait for a reply, join one that
// arrives in several blocks, and turn its class into a return code and stored diagnostics.
#pragma once

#include "driver/handles.h"
#include "protocol/host_protocol.h"

#include <cstdint>

// The largest reply the driver accepts: what the network library's frames can carry.
constexpr uint32_t kMaxReplyLength = 64u << 20;

// The longest an XA request waits for its whole reply, on the XA switch's connection and on an
// enlisted connection alike, whatever the connection's time-outs say: a host that never
// answers, or stops inside a reply, must not hold the connection and the transaction manager's
// other threads for ever. (The downloader bounds each of its replies the same way, to 30
// seconds.)
constexpr uint32_t kXaReplyMillis = 60000;

// Where a statement's reply is received: the connection's reply buffer, or the statement's
// row buffer (fetch, extended fetch, set position and output-parameter replies).
enum class ReplyInto { Connection, RowBuffer };

// The bare send: request `function` with the first `length` bytes of lpSendBuf (or of
// `body`). Fills the connection's request control block, writes the request to the detail
// trace and hands it to the network library. Returns the library's status and stores
// nothing; it neither looks at nor changes a reply still arriving on the connection.
uint16_t SendToHost(DbcRecord* dbc, uint16_t function, uint32_t length,
                    const unsigned char* body = nullptr);

// A connection's request, sent as SendToHost sends it: SQL_SUCCESS, or SQL_ERROR with the
// diagnostic on the connection: S1010 while a statement's reply is still arriving (nothing is
// sent), 08S01 with the network status in DbcLnkErr when the library refuses the request.
SQLRETURN SendDbcRequest(DbcRecord* dbc, uint16_t function, uint32_t length,
                         const unsigned char* body = nullptr);

// A statement's request, sent as SendToHost sends it: SQL_SUCCESS, or SQL_ERROR with the
// diagnostic on the statement: 08003 when its connection has no session any more (a
// statement outlives a disconnect), S1010 while a statement's reply is still arriving, 08S01
// with the network status in StmtLnkErr when the library refuses the request.
SQLRETURN SendStmtRequest(StmtRecord* stmt, uint16_t function, uint32_t length,
                          const unsigned char* body = nullptr);

// Marks the connection's receive block with the function whose reply is awaited next.
void ExpectReply(DbcRecord* dbc, uint16_t function);

// The step at which a statement's round trip stopped short, if any.
enum class TripStep { None, Send, Receive };

// The receive results the caller of a round trip goes on with; any other is a failed receive.
enum class ReplyAccepted { NotError, Success, SuccessOrNoData };

// How a round trip reports itself. With `api`, its failures are traced at level 3 as
// "<api>: send failed<sendNote>" and "<api>: Receive Error=<rc><receiveNote>"; a caller that
// writes lines of its own leaves `api` null. A note is a format whose one argument is
// `noteValue`, formatted only for a line that is written.
struct TripTrace {
    const char* api = nullptr;
    ReplyAccepted accepted = ReplyAccepted::Success;
    const char* sendNote = "";
    const char* receiveNote = "";
    unsigned noteValue = 0;
};

struct TripResult {
    int16_t rc;       // the receive's result; SQL_ERROR when the request did not go out
    TripStep failed;  // Receive: rc is not one `accepted` takes
};

// A statement's request and its reply: SendStmtRequest, ExpectReply, then VelmAsyncReceive
// into `into`. The send's or the receive's diagnostic stays on the statement as they store it;
// a caller that reports a failure under a code of its own maps it after `failed`.
TripResult StmtRoundTrip(StmtRecord* stmt, uint16_t function, uint32_t length, ReplyInto into,
                         const TripTrace& trace, const unsigned char* body = nullptr);

// The receive routines. Each whole reply lands in a buffer with a NUL after its data, its
// class in lpQualBuf[0] and its length in ReplyLength(); a reply continued over several
// blocks is joined into a buffer allocated for its announced total, which replaces the one it
// began in (and its recorded size). The class gives the result: 0 SQL_SUCCESS, 1
// SQL_SUCCESS_WITH_INFO and 2 SQL_ERROR with the host's number and text read from the reply
// and mapped to a state, 3 SQL_NO_DATA_FOUND, any other (and a reply without a status area) 08S01 and SQL_ERROR. The network
// status of the last library call is kept beside the diagnostic (DbcLnkErr or StmtLnkErr;
// 0 when the wait, not the library, ended the receive).

// Waits for the reply to the connection's latest request, into lpRecvBuf, and stores on the
// connection. The wait ends with the connect's login time-out during a connect (LoginTimeLimit),
// else with the connection's QueryTimeout (seconds; 0 none): S1T00, and the reply, should it still
// come, is dropped before the next request. Another thread's SQLCancel of the busy statement ends
// it too: that statement's plan is cancelled on the host (CancelInterruptedCall) and the result is
// S1008 (traced at level 3). A join buffer that cannot be had is S1001; a failed library call or an
// announced total out of range, 08S01. Never SQL_STILL_EXECUTING.
int16_t VelmSQLReceiveDbc(DbcRecord* dbc);

// VelmSQLReceiveDbc with a limit of its own in place of the connection's time-outs: the whole
// reply within `millis` of the call, else S1T00 (DbcLnkErr 0), and the reply, should it still
// come, is dropped before the next request.
int16_t VelmSQLReceiveDbcWithin(DbcRecord* dbc, uint32_t millis);

// Waits for the whole reply to the statement's request, into the buffer `into` names, and stores on
// the statement. Each wait for the next block ends after the statement's QueryTimeout (seconds; 0
// none), and VelmReceiveSub counts the same limit from the first step: S1T00. Another thread's
// SQLCancel of the call ends it with the statement's plan cancelled on the host
// (CancelInterruptedCall) and S1008 (traced at level 3). After either, and after any SQL_ERROR, the
// statement has no pending reply and the connection carries other requests again. Never
// SQL_STILL_EXECUTING.
int16_t VelmAsyncReceive(StmtRecord* stmt, ReplyInto into);

// VelmAsyncReceive for the replies a call may leave unfinished (fetch, set position): with
// the statement's AsyncEnable set, a step after an event that still finds no whole reply
// returns SQL_STILL_EXECUTING, and the reply stays pending on the connection (lpPendingStmt,
// with `into` in PendingReplyInto), which refuses other requests with S1010 until the
// statement's next call goes on with it, or DiscardPendingReply or ForgetPendingReply ends it.
int16_t VelmAsyncReceiveFetch(StmtRecord* stmt, ReplyInto into);

// One step of a statement's receive, without waiting: takes what the library holds of the
// reply. A first step clears the buffer `into` names and starts the clock. Nothing yet:
// SQL_STILL_EXECUTING with RecvPending set, or S1T00 and SQL_ERROR once the statement's
// QueryTimeout has passed since the first step. The first block of a continued reply:
// SQL_SUCCESS with ContBlock and RecvPending set, the class not read yet (VelmReceiveRest
// follows). A failed library call: 08S01. A whole reply: the result its class gives.
int16_t VelmReceiveSub(StmtRecord* stmt, ReplyInto into);

// The rest of a continued reply whose first block VelmReceiveSub took: clears ContBlock and
// RecvPending, joins the rest behind the first block into a buffer for the announced total
// (replacing lpRowBuf or lpRecvBuf, as `into` says), and gives the result the first block's class
// gives. It waits for the rest until it has come or the link ends, with no time limit and no
// cancel. An announced total smaller than what came or beyond kMaxReplyLength, or a failed library
// call: 08S01; no join buffer: S1001.
int16_t VelmReceiveRest(StmtRecord* stmt, ReplyInto into);

// Whether the statement's own reply, left pending by SQL_STILL_EXECUTING, is being received
// into `into` (a fetch's into the row buffer, a set position's into the connection's).
bool OwnReplyPendingInto(const StmtRecord* stmt, ReplyInto into);

// Receives and throws away the rest of a statement's reply left pending by
// SQL_STILL_EXECUTING (a fetch or set-position reply), into the buffer it began in, so the
// connection can carry other requests again.
void DiscardPendingReply(StmtRecord* stmt);
// Forgets a statement's pending reply without reading it: the session it was coming over
// has ended.
void ForgetPendingReply(StmtRecord* stmt);

// The data of the reply last received for a statement or its connection.
const unsigned char* ReplyData(const StmtRecord* stmt, ReplyInto into);
uint32_t ReplyLength(const DbcRecord* dbc);
// The class of the reply last received (byte 0 of its status area), 0xFF when it came
// without one.
unsigned char ReceivedClass(const DbcRecord* dbc);

// The event-wait time for a query time-out in seconds: none for 0, else milliseconds
// clamped below the library's "no limit".
uint32_t QueryWaitMillis(int32_t queryTimeout);

// A reply wait without an end, as DbcRecord::LoginDeadline holds it.
constexpr int64_t kNoDeadline = INT64_MAX;

// For the life of a connect: its connection-level requests give up together once the
// connection's LoginTimeout (seconds; 0 none) has passed since the connect began, with S1T00.
class LoginTimeLimit {
public:
    explicit LoginTimeLimit(DbcRecord* dbc);
    ~LoginTimeLimit();
    LoginTimeLimit(const LoginTimeLimit&) = delete;
    LoginTimeLimit& operator=(const LoginTimeLimit&) = delete;

private:
    DbcRecord* dbc_;
};

// After a call cancelled by another thread sent the cancel request: waits a short while for
// its reply, true when the host confirmed it. Stores no diagnostic.
bool AwaitCancelReply(DbcRecord* dbc);
