/*
 * Runs the loopback listeners for sessions and for the control port, with one thread per
 * connection. Listen opens both sockets, and Start then runs AcceptLoop on its own thread. While
 * that thread runs, it alone accepts connections and creates and joins their threads, and Stop
 * touches connections_ only after joining it. A connection thread reports its end by pushing its
 * id onto finished_ under finishedMutex_ and raising finishedEvent_, which wakes the acceptor to
 * join it. stop_ ends the acceptor and is handed to every connection as well.
 */
#include "host/server.h"

#include "host/control_port.h"
#include "host/log.h"
#include "host/session.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <exception>

namespace velmhost {

namespace {

// How long the acceptor leaves the listeners alone after running out of descriptors, unless a
// connection ends sooner.
constexpr std::chrono::milliseconds kAcceptPause{100};

}  // namespace

bool Server::Listen(std::string* error) {
    // Both event descriptors are checked first: without them AcceptLoop could neither be stopped
    // nor learn that connections had ended.
    if (!stop_.ok() || !finishedEvent_.ok()) {
        *error = "eventfd failed";
        return false;
    }
    listener_ = ListenLoopback(options_.port, &port_, error);
    if (!listener_) return false;
    controlListener_ = ListenLoopback(options_.controlPort, &controlPort_, error);
    return static_cast<bool>(controlListener_);
}

bool Server::Start(std::string* error) {
    try {
        acceptor_ = std::thread([this] { AcceptLoop(); });
    } catch (const std::exception& e) {
        *error = e.what();
        return false;
    }
    return true;
}

void Server::Stop() {
    stop_.Raise();
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& [id, thread] : connections_)
        if (thread.joinable()) thread.join();
    connections_.clear();
}

void Server::AcceptLoop() {
    using Clock = std::chrono::steady_clock;
    for (;;) {
        int timeout = -1;
        bool paused = false;
        if (acceptPausedUntil_ != Clock::time_point{}) {
            // Rounding up keeps a remainder under a millisecond from becoming timeout 0, which
            // would spin; e.g. 40.3 ms left waits 41 ms.
            auto left =
                std::chrono::ceil<std::chrono::milliseconds>(acceptPausedUntil_ - Clock::now());
            paused = left.count() > 0;
            if (paused) timeout = static_cast<int>(left.count());
        }
        // While paused, the listeners get descriptor -1, which poll ignores. Pending clients then
        // wait in the backlog, and only stop, an ended connection or the timeout wakes the loop.
        pollfd waits[4] = {{stop_.fd(), POLLIN, 0},
                           {finishedEvent_.fd(), POLLIN, 0},
                           {paused ? -1 : listener_.get(), POLLIN, 0},
                           {paused ? -1 : controlListener_.get(), POLLIN, 0}};
        if (::poll(waits, 4, timeout) < 0 && errno != EINTR) {
            LogFault("poll: %s", std::strerror(errno));
            return;
        }
        if (waits[0].revents) return;
        if (waits[1].revents) {
            ReapFinished();
            acceptPausedUntil_ = {};  // an ended connection gave its descriptor back
        }
        if (waits[2].revents) Accept(listener_.get(), false);
        if (waits[3].revents) Accept(controlListener_.get(), true);
    }
}

void Server::Accept(int listener, bool control) {
    UniqueFd fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd) {
        int error = errno;
        // A client that gave up before it was accepted: the next poll tries again.
        if (error == EAGAIN || error == EWOULDBLOCK || error == ECONNABORTED || error == EINTR)
            return;
        if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
            // The client waits in the backlog until a descriptor is free.
            acceptPausedUntil_ = std::chrono::steady_clock::now() + kAcceptPause;
            // Only the first failure of a shortage is logged; the next successful accept clears
            // acceptShortLogged_.
            if (acceptShortLogged_) return;
            acceptShortLogged_ = true;
        }
        LogFault("accept: %s", std::strerror(error));
        return;
    }
    acceptShortLogged_ = false;
    uint64_t id = ++nextConnection_;
    try {
        connections_[id] = std::thread([this, id, control, fd = std::move(fd)]() mutable {
            try {
                if (control)
                    ServeControlConnection(std::move(fd), state_, stop_);
                else
                    ServeSession(std::move(fd), state_, options_, stop_);
            } catch (const std::exception& e) {
                LogFault("%s connection ended by an exception: %s", control ? "control" : "session",
                         e.what());
            }
            // Reached after a normal return or a caught exception, so the id is reported for
            // joining in both cases.
            std::lock_guard lock(finishedMutex_);
            finished_.push_back(id);
            finishedEvent_.Raise();
        });
    } catch (const std::exception& e) {
        connections_.erase(id);
        LogFault("no thread for a new connection: %s", e.what());
    }
}

void Server::ReapFinished() {
    std::vector<uint64_t> done;
    {
        std::lock_guard lock(finishedMutex_);
        // Draining and swapping under the lock the threads push under means any id pushed later
        // raises the event again, so none is missed.
        finishedEvent_.Drain();
        done.swap(finished_);
    }
    for (uint64_t id : done) {
        auto it = connections_.find(id);
        if (it == connections_.end()) continue;
        it->second.join();
        connections_.erase(it);
    }
}

}  // namespace velmhost
