// Requests to the host and their replies over the connection's session: the send step
// every sender performs, and the receive routines that wait for a reply, join one that
// arrives in several blocks, and turn its class into a return code and stored diagnostics.
#pragma once

#include "driver/handles.h"
#include "protocol/host_protocol.h"

#include <cstdint>

// The largest reply the driver accepts: what the network library's frames can carry.
constexpr uint32_t kMaxReplyLength = 64u << 20;

// Where a statement's reply is received: the connection's reply buffer, or the statement's
// row buffer (fetch, extended fetch, set position and output-parameter replies).
enum class ReplyInto { Connection, RowBuffer };

// The send step: request `function` with the first `length` bytes of lpSendBuf (or of
// `body`). On failure the network status and 08S01 are stored on the handle the request
// works for; while another statement's fetch reply is still arriving, S1010; a statement's
// request on a connection without a session, 08003.
// The bare send: fills the request control block and hands the request to the network
// library; returns its status and stores nothing.
uint16_t SendToHost(DbcRecord* dbc, uint16_t function, uint32_t length,
                    const unsigned char* body = nullptr);

SQLRETURN SendDbcRequest(DbcRecord* dbc, uint16_t function, uint32_t length,
                         const unsigned char* body = nullptr);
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
// writes lines of its own leaves `api` null.
struct TripTrace {
    const char* api = nullptr;
    ReplyAccepted accepted = ReplyAccepted::Success;
    const char* sendNote = "";
    const char* receiveNote = "";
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

int16_t VelmSQLReceiveDbc(DbcRecord* dbc);
int16_t VelmAsyncReceive(StmtRecord* stmt, ReplyInto into);
int16_t VelmAsyncReceiveFetch(StmtRecord* stmt, ReplyInto into);
int16_t VelmReceiveSub(StmtRecord* stmt, ReplyInto into);
int16_t VelmReceiveRest(StmtRecord* stmt, ReplyInto into);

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
