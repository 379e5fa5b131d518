#include "netlib/session.h"

#include "netlib/link.h"
#include "netlib/winwkz.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace netlib {

namespace {

// The process id, kept current in a child made by fork() by the handler below, so telling
// an inherited session takes no system call. (A child made by a raw clone() or _Fork() runs
// no handlers; such a child must not call the library, as it may call nothing but
// async-signal-safe functions anyway.)
std::atomic<pid_t> processId{0};

void AfterForkInChild() { processId.store(::getpid(), std::memory_order_relaxed); }

// Runs when the library is loaded, before any session exists; the handler goes with the
// library when it is unloaded.
[[maybe_unused]] const bool forkWatched = [] {
    ::pthread_atfork(nullptr, nullptr, AfterForkInChild);
    processId.store(::getpid(), std::memory_order_relaxed);
    return true;
}();

pid_t CurrentProcess() { return processId.load(std::memory_order_relaxed); }

// Milliseconds left until `deadline`, rounded up: 0 once it has passed.
int MillisecondsLeft(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

}  // namespace

Session::Session(int fd) : fd_(fd), owner_(CurrentProcess()) {}

bool Session::Inherited() const { return CurrentProcess() != owner_; }

Session::~Session() { Close(); }

uint16_t Session::Send(uint16_t function, uint8_t flag, std::span<const unsigned char> qual,
                       std::span<const unsigned char> data) {
    if (!RequestFits(qual.size(), data.size())) return WKZ_PROTOCOL_ERROR;
    std::lock_guard<std::mutex> sending(sendMu_);
    uint32_t sequence = 0;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (closed_) return WKZ_INVALID_SESSION;
        // The new request is now the one a receive answers; whatever the previous reply
        // still had to give is of no use any more.
        DropReplyLocked();
        if (failure_ != 0) return WKZ_LINK_LOST;
        sequence = ++latestSequence_;
        awaitingReply_ = true;
        outstanding_ = true;
    }
    // The sequence is published before the bytes go out, so a reply that races back before
    // the write returns is already recognised as the one awaited.
    const std::vector<unsigned char> head =
        BuildRequestHead(sequence, function, flag, qual, static_cast<uint32_t>(data.size()));
    const std::span<const unsigned char> parts[] = {head, data};
    if (!Write(parts)) {
        std::lock_guard<std::mutex> lock(mu_);
        FailLocked(WKZ_LINK_LOST);
        return WKZ_LINK_LOST;
    }
    return WKZ_OK;
}

bool Session::Write(std::span<const std::span<const unsigned char>> parts) {
    return SendAll(fd_, parts, [this] {
        std::unique_lock<std::mutex> lock(mu_);
        if (closed_) return false;
        // The host takes no more bytes: it may be blocked writing to us. Unless another
        // caller is reading, take what it sent, and wait until it can take bytes or sends
        // more; a reader elsewhere drains it, so then only the room is waited for, in short
        // slices in case that reader leaves.
        const bool mayRead = !reading_ && failure_ == 0;
        if (mayRead) ReadLocked(lock, 0);
        lock.unlock();
        pollfd p{fd_, static_cast<short>(mayRead ? POLLOUT | POLLIN : POLLOUT), 0};
        ::poll(&p, 1, mayRead ? -1 : 10);
        return true;
    });
}

bool Session::ReceiveReadyLocked() const {
    return closed_ || reply_ || failure_ != 0 || !outstanding_;
}

ReceiveResult Session::Receive(const ReceiveTarget& target, bool wait) {
    std::unique_lock<std::mutex> lock(mu_);
    for (bool looked = false;;) {
        if (closed_ || reply_ || failure_ != 0) break;
        // Without a request outstanding the answer is WKZ_NO_REQUEST; the socket is still
        // looked at once, so that a link the host ended is reported as ended.
        const bool block = wait && outstanding_;
        if (reading_) {
            if (!block) break;
            changed_.wait(lock);
        } else if (block) {
            ReadLocked(lock, -1);
        } else if (!looked) {
            looked = true;
            ReadLocked(lock, 0);
        } else {
            break;
        }
    }
    progressSeen_ = progress_;
    ReceiveResult result;
    // A reply that arrived before the link ended is still delivered.
    if (closed_)
        result.status = WKZ_INVALID_SESSION;
    else if (reply_)
        result = PlaceLocked(target);
    else if (failure_ != 0)
        result.status = failure_;
    else if (!outstanding_)
        result.status = WKZ_NO_REQUEST;
    else
        result.status = WKZ_NOTHING_YET;
    return result;
}

ReceiveResult Session::PlaceLocked(const ReceiveTarget& target) {
    const Reply& reply = *reply_;
    ReceiveResult result;
    result.placed = true;
    result.function = reply.function;
    result.flag = reply.flag;
    result.dataTotal = reply.dataLength;
    result.continuation = replyBegun_;
    if (!replyBegun_ && target.qual != nullptr) {
        result.qualPlaced = std::min(target.qualCapacity, reply.qualLength);
        std::memcpy(target.qual, reply.qualifier().data(), result.qualPlaced);
    }
    const uint32_t rest = reply.dataLength - dataPlaced_;
    const uint32_t capacity = target.data != nullptr ? target.dataCapacity : 0;
    result.dataPlaced = std::min(rest, capacity);
    if (result.dataPlaced > 0)
        std::memcpy(target.data, reply.data().data() + dataPlaced_, result.dataPlaced);

    if (result.dataPlaced < rest && !target.discardRest) {
        result.status = WKZ_MORE_DATA;
        dataPlaced_ += result.dataPlaced;
        replyBegun_ = true;
        return result;
    }
    result.status = result.dataPlaced < rest ? WKZ_FLAT_TOO_LARGE : WKZ_OK;
    DropReplyLocked();
    outstanding_ = false;
    return result;
}

void Session::DropReplyLocked() {
    if (!reply_) return;
    decoder_.Recycle(std::move(reply_->fields));
    reply_.reset();
}

uint16_t Session::WaitEvent(std::optional<std::chrono::milliseconds> timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    std::optional<Clock::time_point> deadline;
    if (timeout) deadline = Clock::now() + *timeout;
    // Progress is counted from what the caller last saw, so bytes that came in between its
    // receive and this wait end the wait at once instead of being missed.
    auto ready = [this] { return ReceiveReadyLocked() || progress_ != progressSeen_; };
    while (!ready()) {
        if (reading_) {
            // Another caller reads; it wakes this one when it is done.
            if (!deadline)
                changed_.wait(lock);
            else if (changed_.wait_until(lock, *deadline) == std::cv_status::timeout && !ready())
                return WKZ_WAIT_TIMEOUT;
            continue;
        }
        const int waitMs = deadline ? MillisecondsLeft(*deadline) : -1;
        ReadLocked(lock, waitMs);
        // With the time gone, one look without waiting was the last.
        if (waitMs == 0 && !ready()) return WKZ_WAIT_TIMEOUT;
    }
    progressSeen_ = progress_;
    return closed_ ? WKZ_INVALID_SESSION : WKZ_OK;
}

ssize_t Session::RecvFor(std::span<unsigned char> space, int waitMs) {
    int flags = 0;
    if (waitMs == 0) {
        flags = MSG_DONTWAIT;
    } else if (waitMs != receiveTimeoutMs_) {
        // A wait's bound is the socket's receive time-out, so a wait is a single recv(). It
        // is set only when it changes: the driver waits in slices of one length.
        timeval limit{};
        if (waitMs > 0) {
            limit.tv_sec = waitMs / 1000;
            limit.tv_usec = (waitMs % 1000) * 1000;
        }
        if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0) {
            receiveTimeoutMs_ = waitMs;
        } else {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, waitMs) == 0) {
                errno = EAGAIN;
                return -1;
            }
            flags = MSG_DONTWAIT;
        }
    }
    return ::recv(fd_, space.data(), space.size(), flags);
}

void Session::ReadLocked(std::unique_lock<std::mutex>& lock, int waitMs) {
    reading_ = true;
    // However this ends (a failed allocation included), the socket is free for the next
    // reader and every waiter looks again.
    struct Done {
        Session* session;
        std::unique_lock<std::mutex>& lock;
        ~Done() {
            if (!lock.owns_lock()) lock.lock();
            session->reading_ = false;
            session->changed_.notify_all();
        }
    } done{this, lock};
    for (;;) {
        lock.unlock();
        const std::span<unsigned char> space = decoder_.Space();
        const ssize_t n = RecvFor(space, waitMs);
        const int error = errno;
        lock.lock();
        if (n > 0) {
            if (!decoder_.Received(static_cast<size_t>(n), *this)) {
                FailLocked(WKZ_PROTOCOL_ERROR);
                return;
            }
            // A read that filled the room may have left more behind: take that now, unless
            // the reply is already whole.
            if (static_cast<size_t>(n) < space.size() || reply_ || closed_) return;
            waitMs = 0;
            continue;
        }
        if (n == 0 || (error != EAGAIN && error != EWOULDBLOCK && error != EINTR))
            FailLocked(WKZ_LINK_LOST);
        return;
    }
}

void Session::Close() {
    bool linkUp = false;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (closed_) return;
        closed_ = true;
        linkUp = failure_ == 0;
        changed_.notify_all();
    }
    {
        std::unique_lock<std::mutex> sending(sendMu_, std::try_to_lock);
        if (!sending.owns_lock()) {
            // A send is stuck on a host that stopped reading: cut the link under it.
            ::shutdown(fd_, SHUT_RDWR);
            sending.lock();
        } else if (linkUp) {
            // The host ends the session on DISCONNECT and on a closed link alike, so this
            // is a courtesy that must never wait on a host that stopped reading.
            const std::vector<unsigned char> frame = BuildDisconnect();
            const std::span<const unsigned char> parts[] = {frame};
            SendAll(fd_, parts, /*dontWait=*/true);
        }
        // Also ends the wait of a caller reading the socket.
        ::shutdown(fd_, SHUT_RDWR);
    }
    {
        std::unique_lock<std::mutex> lock(mu_);
        changed_.wait(lock, [this] { return !reading_; });
    }
    // No send can start now (closed_ is set) and no caller reads: the number may go.
    std::lock_guard<std::mutex> sending(sendMu_);
    ::close(fd_);
}

void Session::FailLocked(uint16_t status) {
    if (failure_ == 0) failure_ = status;
    changed_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);
}

ReplyDecoder::Verdict Session::OnSequence(uint32_t sequence) {
    // A reply to a request the caller gave up on: it must never be taken for the reply to
    // the request that replaced it.
    if (sequence < latestSequence_) return ReplyDecoder::Verdict::kDrop;
    if (sequence == latestSequence_ && awaitingReply_) return ReplyDecoder::Verdict::kKeep;
    // A reply to a request never sent, or a second reply to the latest one.
    return ReplyDecoder::Verdict::kReject;
}

void Session::OnProgress() { ++progress_; }

void Session::OnReply(Reply&& reply) {
    // A newer request went out while this reply streamed in: it is late now.
    if (reply.sequence != latestSequence_ || !awaitingReply_) {
        decoder_.Recycle(std::move(reply.fields));
        return;
    }
    awaitingReply_ = false;
    reply_ = std::move(reply);
    replyBegun_ = false;
    dataPlaced_ = 0;
    ++progress_;
}

}  // namespace netlib
