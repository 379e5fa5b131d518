#include "host/session.h"

#include "host/fetch_requests.h"
#include "host/log.h"
#include "host/requests.h"
#include "host/session_context.h"
#include "host/wire.h"
#include "host/xa_requests.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <optional>
#include <string_view>

namespace velmhost {

namespace {

using Clock = std::chrono::steady_clock;

// The server processes a client may ask for: the SQL server and the one the XA layer talks to.
constexpr std::string_view kServerProcesses[] = {"SQLSRVR", "KXASRVR"};

constexpr size_t kReceiveChunk = 64 * 1024;

// "name" or "name,password": the first comma separates them, so a password may hold commas.
struct LogonText {
    std::string_view name;
    std::string_view password;
};

LogonText SplitLogonText(const std::string& text) {
    ByteReader reader(text);
    auto name = reader.Field(',');
    if (!name) return {text, {}};
    return {AsText(*name), AsText(reader.Rest())};
}

// Nothing configured accepts anyone: a demo or a test that does not care about logons need
// not list them.
bool Accepts(const std::vector<Credential>& known, const LogonText& logon) {
    if (known.empty()) return true;
    for (const Credential& credential : known)
        if (credential.name == logon.name) return credential.password == logon.password;
    return false;
}

// A reply waiting to go out, or the point where the link is to be closed. Replies leave in
// the order of their requests; one that waits holds back all after it.
struct Outgoing {
    std::vector<uint8_t> frame;  // the frame is its bytes [frameStart, frameEnd)
    size_t frameStart = 0;
    size_t frameEnd = 0;
    bool rowBuffer = false;  // written in place in the session's row buffer, which it returns
    Clock::time_point readyAt;
    bool holdsReading = false;  // a delay: the host reads nothing more until this is sent
    bool closeLink = false;     // a drop: close instead of answering
    uint32_t chunk = 0;
    uint32_t pauseMs = 0;
};

class Session {
public:
    Session(UniqueFd fd, HostState& state, const Options& options, const WakeEvent& stop)
        : fd_(std::move(fd)), state_(state), options_(options), stop_(stop) {}
    ~Session() {
        if (context_) {
            EndSessionBranches(*context_);
            state_.CloseSession();
        }
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void Run();

private:
    void ProcessReceived();
    void HandleFrame(const ClientFrame& frame);
    void Logon(const ConnectFrame& connect);
    void Refuse(uint16_t status);
    void HandleRequest(const RequestFrame& request);
    bool SendDue();
    bool SendPieces(const Outgoing& entry);
    bool Held() const {
        return std::any_of(outgoing_.begin(), outgoing_.end(),
                           [](const Outgoing& entry) { return entry.holdsReading; });
    }
    void CloseLink();
    bool RequestOrStopWaiting() const;
    void ReadAheadUnlessWaited();
    static bool RequestWaiting(void* session);
    static bool LinkClosed(void* session);
    std::string Name() const {
        return context_ ? "session " + std::to_string(context_->number) : "connection";
    }

    UniqueFd fd_;
    HostState& state_;
    const Options& options_;
    const WakeEvent& stop_;
    std::optional<SessionContext> context_;  // set by an accepted logon
    // Bytes [receivedStart_, receivedEnd_) of received_ are read but not yet taken as frames;
    // the rest of its size is room for the next recv, kept so that it is not zeroed each time.
    std::vector<uint8_t> received_;
    size_t receivedStart_ = 0;
    size_t receivedEnd_ = 0;
    std::deque<Outgoing> outgoing_;
    bool ending_ = false;   // end now, whatever is pending
    bool closing_ = false;  // a drop is queued: read nothing more
};

void Session::Run() {
    if (!PrepareConnection(fd_.get())) return;
    for (;;) {
        ProcessReceived();
        if (ending_) break;
        bool wasHeld = Held();
        if (!SendDue()) break;
        if (closing_ && outgoing_.empty()) break;
        // Requests that came in with the held one are already buffered; no poll would wake
        // for them.
        if (wasHeld && !Held()) continue;

        if (context_ && context_->readAheadPlan != 0 && outgoing_.empty() && !closing_ &&
            receivedStart_ == receivedEnd_)
            ReadAheadUnlessWaited();

        int timeout = -1;
        if (!outgoing_.empty()) {
            auto wait = std::chrono::ceil<std::chrono::milliseconds>(outgoing_.front().readyAt -
                                                                     Clock::now());
            timeout = static_cast<int>(std::max<int64_t>(0, wait.count()));
        }
        bool reading = !closing_ && !Held();
        pollfd waits[2] = {{stop_.fd(), POLLIN, 0}, {reading ? fd_.get() : -1, POLLIN, 0}};
        if (::poll(waits, 2, timeout) < 0 && errno != EINTR) break;
        if (waits[0].revents) break;
        if (!waits[1].revents) continue;

        if (received_.size() - receivedEnd_ < kReceiveChunk)
            received_.resize(receivedEnd_ + kReceiveChunk);
        ssize_t n = ::recv(fd_.get(), received_.data() + receivedEnd_, kReceiveChunk, 0);
        receivedEnd_ += static_cast<size_t>(std::max<ssize_t>(n, 0));
        if (n == 0) {
            LogVerbose("%s: the client closed the link", Name().c_str());
            break;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            LogVerbose("%s: link lost", Name().c_str());
            break;
        }
    }
    // The count and the database go before the link does, so a client that sees the link
    // close finds the session already gone.
    if (context_) {
        EndSessionBranches(*context_);
        state_.CloseSession();
        context_.reset();
    }
    CloseLink();
}

// Takes every whole frame received so far, unless a pending answer holds the session: a busy
// host does not look at the next request before it has answered the current one.
void Session::ProcessReceived() {
    while (!ending_ && !closing_ && !Held()) {
        Bytes pending(received_.data() + receivedStart_, receivedEnd_ - receivedStart_);
        FrameScan scan = ScanClientFrame(pending);
        if (scan.state == FrameScan::State::NeedMore) break;
        if (scan.state == FrameScan::State::Malformed) {
            LogFault("%s: malformed frame (%s); ending it", Name().c_str(), scan.why.c_str());
            // A client still in its logon waits for an acknowledgement; tell it why.
            if (!context_) Refuse(kAckProtocolError);
            ending_ = true;
            break;
        }
        receivedStart_ += scan.consumed;
        HandleFrame(scan.frame);
    }
    if (receivedStart_ == receivedEnd_) {
        receivedStart_ = receivedEnd_ = 0;
    } else if (receivedStart_ > kReceiveChunk) {
        std::memmove(received_.data(), received_.data() + receivedStart_,
                     receivedEnd_ - receivedStart_);
        receivedEnd_ -= receivedStart_;
        receivedStart_ = 0;
    }
}

void Session::HandleFrame(const ClientFrame& frame) {
    if (!context_) {
        if (frame.type == FrameType::Connect) {
            Logon(frame.connect);
        } else {
            LogFault("connection: frame type %d before the logon; ending it",
                     static_cast<int>(frame.type));
            Refuse(kAckProtocolError);
        }
        return;
    }
    switch (frame.type) {
    case FrameType::Request:
        HandleRequest(frame.request);
        break;
    case FrameType::Disconnect:
        LogVerbose("%s: DISCONNECT", Name().c_str());
        ending_ = true;
        break;
    default:
        LogFault("%s: a second CONNECT; ending it", Name().c_str());
        ending_ = true;
        break;
    }
}

void Session::Refuse(uint16_t status) {
    std::vector<uint8_t> ack = EncodeConnectAck(status);
    SendAll(fd_.get(), ack, stop_);
    ending_ = true;
}

void Session::Logon(const ConnectFrame& connect) {
    if (connect.version != kProtocolVersion) {
        LogFault("connection: CONNECT version %u refused", connect.version);
        Refuse(kAckProtocolError);
        return;
    }
    LogonText user = SplitLogonText(connect.user);
    LogonText account = SplitLogonText(connect.account);
    uint16_t status = kAckOpen;
    if (!Accepts(options_.users, user))
        status = kAckLogonRejected;
    else if (!Accepts(options_.accounts, account))
        status = kAckAccountRejected;
    else if (std::find(std::begin(kServerProcesses), std::end(kServerProcesses), connect.server) ==
             std::end(kServerProcesses))
        status = kAckUnknownServer;
    if (status != kAckOpen) {
        // Names only: the log never carries a password.
        LogVerbose("connection: logon of user '%.*s' account '%.*s' to %s refused (0x%04X)",
                   static_cast<int>(user.name.size()), user.name.data(),
                   static_cast<int>(account.name.size()), account.name.data(),
                   connect.server.c_str(), status);
        Refuse(status);
        return;
    }

    SessionContext context;
    std::string path = DatabasePathFor(options_.databases, connect.system);
    std::string why;
    if (!context.db.Open(path, &why)) {
        LogFault("connection: database %s of system '%s' cannot be opened: %s", path.c_str(),
                 connect.system.c_str(), why.c_str());
        Refuse(kAckUnreachable);
        return;
    }
    HostState::Logon logon = state_.OpenSession();
    context.number = logon.session;
    context.databasePath = path;
    context.level = logon.level;
    context.system = connect.system;
    context.server = connect.server;
    context.user = std::string(user.name);
    context.oldHost = options_.oldHost;
    context.info = options_.info;
    context.offerVersion = options_.offerVersion;
    context.driverImage = options_.driverImage;
    context_.emplace(std::move(context));
    LogVerbose("session %u: user '%s' on system '%s', server %s, level %u, database %s",
               context_->number, context_->user.c_str(), context_->system.c_str(),
               context_->server.c_str(), context_->level, path.c_str());
    std::vector<uint8_t> ack = EncodeConnectAck(kAckOpen);
    if (!SendAll(fd_.get(), ack, stop_)) ending_ = true;
}

void Session::HandleRequest(const RequestFrame& request) {
    RequestActions actions = state_.OnRequest(context_->number, request);
    LogVerbose("session %u: request %u function 0x%04X flag %u, %zu data bytes", context_->number,
               request.sequence, request.function, request.flag, request.data.size());
    Outgoing entry;
    entry.readyAt = Clock::now() + std::chrono::milliseconds(actions.delayMs);
    switch (actions.fate) {
    case RequestActions::Fate::NoReply:
        LogVerbose("session %u: request %u left unanswered", context_->number, request.sequence);
        return;
    case RequestActions::Fate::Drop:
        LogVerbose("session %u: dropping the link at request %u", context_->number,
                   request.sequence);
        entry.closeLink = true;
        outgoing_.push_back(std::move(entry));
        closing_ = true;
        return;
    case RequestActions::Fate::Answer:
        break;
    }
    context_->readAheadPlan = 0;
    HostReply reply = actions.replaced
                          ? HostReply{std::move(actions.qualifier), std::move(actions.data)}
                          : DispatchRequest(*context_, request.function, request.data);
    // The reply carries the request's function and flag back; the client matches by sequence.
    if (!reply.framed.empty()) {
        entry.frameStart =
            EncodeReplyInPlace(reply.framed, reply.dataStart, reply.dataEnd, request.sequence,
                               request.function, request.flag, reply.qualifier);
        entry.frameEnd = reply.dataEnd;
        entry.frame = std::move(reply.framed);
        entry.rowBuffer = true;
    } else {
        entry.frame = EncodeReply(request.sequence, request.function, request.flag, reply.qualifier,
                                  reply.data);
        entry.frameEnd = entry.frame.size();
    }
    entry.holdsReading = actions.delayMs > 0 && !actions.late;
    entry.chunk = actions.splitChunk;
    entry.pauseMs = actions.splitPauseMs;
    outgoing_.push_back(std::move(entry));
    if (actions.hangup) {
        LogVerbose("session %u: closing the link after request %u", context_->number,
                   request.sequence);
        Outgoing close;
        close.readyAt = outgoing_.back().readyAt;
        close.closeLink = true;
        outgoing_.push_back(std::move(close));
        closing_ = true;
    }
}

// Sends the entries at the front that are due; false when the session is to end.
bool Session::SendDue() {
    while (!outgoing_.empty() && outgoing_.front().readyAt <= Clock::now()) {
        Outgoing entry = std::move(outgoing_.front());
        outgoing_.pop_front();
        if (entry.closeLink || !SendPieces(entry)) return false;
        // The room stays the session's for the next fetch.
        if (entry.rowBuffer && context_ && context_->rowBuffer.size() < entry.frame.size())
            context_->rowBuffer = std::move(entry.frame);
    }
    return true;
}

bool Session::SendPieces(const Outgoing& entry) {
    Bytes frame = Bytes(entry.frame).subspan(entry.frameStart, entry.frameEnd - entry.frameStart);
    if (entry.chunk == 0) return SendAll(fd_.get(), frame, stop_);
    for (size_t at = 0; at < frame.size(); at += entry.chunk) {
        if (at > 0 && !PauseUnlessStopped(entry.pauseMs, stop_)) return false;
        if (!SendAll(fd_.get(), frame.subspan(at, std::min<size_t>(entry.chunk, frame.size() - at)),
                     stop_))
            return false;
    }
    return true;
}

// Whether the client has sent something (or closed the link), or the emulator is ending.
bool Session::RequestOrStopWaiting() const {
    pollfd waits[2] = {{stop_.fd(), POLLIN, 0}, {fd_.get(), POLLIN, 0}};
    return ::poll(waits, 2, 0) != 0;
}

// The client converts the reply just sent before it asks for more: the rows of its next reply
// are read meanwhile, unless its next request is already here.
void Session::ReadAheadUnlessWaited() {
    if (RequestOrStopWaiting()) {
        context_->readAheadPlan = 0;
        return;
    }
    ReadAhead(*context_, {{RequestWaiting, this}, {LinkClosed, this}});
}

bool Session::RequestWaiting(void* session) {
    return static_cast<Session*>(session)->RequestOrStopWaiting();
}

bool Session::LinkClosed(void* session) {
    pollfd link{static_cast<Session*>(session)->fd_.get(), POLLRDHUP, 0};
    return ::poll(&link, 1, 0) != 0 && (link.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Ends the link with a FIN. Unread bytes at close() would make the kernel answer with a reset,
// which can cost the client the replies it has not read yet; so they are read away first.
void Session::CloseLink() {
    ::shutdown(fd_.get(), SHUT_WR);
    uint8_t discard[4096];
    for (int round = 0; round < 256; ++round)
        if (::recv(fd_.get(), discard, sizeof discard, MSG_DONTWAIT) <= 0) break;
    fd_.Reset();
}

}  // namespace

void ServeSession(UniqueFd fd, HostState& state, const Options& options, const WakeEvent& stop) {
    Session session(std::move(fd), state, options, stop);
    session.Run();
}

}  // namespace velmhost
