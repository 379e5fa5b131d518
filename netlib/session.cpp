#include "netlib/session.h"

#include "netlib/link.h"
#include "netlib/winwkz.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace netlib {

namespace {

// One read's worth; a 64 MiB reply simply takes many.
constexpr size_t kReadChunk = 64 * 1024;

// Starts `body` on a thread with every signal blocked, so the application's handlers never
// run on a thread it did not make (and its sigwait threads see every signal).
template <typename F>
std::thread StartQuietThread(F body) {
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    struct Restore {
        sigset_t* old;
        ~Restore() { pthread_sigmask(SIG_SETMASK, old, nullptr); }
    } restore{&old};
    return std::thread(std::move(body));
}

}  // namespace

Session::Session(int fd) : fd_(fd), owner_(::getpid()) {
    reader_ = StartQuietThread([this] { ReadLoop(); });
}

bool Session::Inherited() const { return ::getpid() != owner_; }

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
        reply_.reset();
        if (failure_ != 0) return WKZ_LINK_LOST;
        sequence = ++latestSequence_;
        awaitingReply_ = true;
        outstanding_ = true;
    }
    // The sequence is published before the bytes go out, so a reply that races back before
    // SendAll returns is already recognised as the one awaited.
    const std::vector<unsigned char> head =
        BuildRequestHead(sequence, function, flag, qual, static_cast<uint32_t>(data.size()));
    const std::span<const unsigned char> parts[] = {head, data};
    if (!SendAll(fd_, parts)) {
        Fail(WKZ_LINK_LOST);
        return WKZ_LINK_LOST;
    }
    return WKZ_OK;
}

bool Session::ReceiveReadyLocked() const {
    return closed_ || reply_ || failure_ != 0 || !outstanding_;
}

ReceiveResult Session::Receive(const ReceiveTarget& target, bool wait) {
    std::unique_lock<std::mutex> lock(mu_);
    if (wait) changed_.wait(lock, [this] { return ReceiveReadyLocked(); });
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
    reply_.reset();
    outstanding_ = false;
    return result;
}

uint16_t Session::WaitEvent(std::optional<std::chrono::milliseconds> timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    // Progress is counted from what the caller last saw, so bytes that came in between its
    // receive and this wait end the wait at once instead of being missed.
    auto ready = [this] { return ReceiveReadyLocked() || progress_ != progressSeen_; };
    if (!timeout)
        changed_.wait(lock, ready);
    else if (!changed_.wait_for(lock, *timeout, ready))
        return WKZ_WAIT_TIMEOUT;
    progressSeen_ = progress_;
    return closed_ ? WKZ_INVALID_SESSION : WKZ_OK;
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
        ::shutdown(fd_, SHUT_RDWR);
    }
    if (reader_.joinable()) reader_.join();
    // No send can start now (closed_ is set) and the reader is gone: the number may go.
    std::lock_guard<std::mutex> sending(sendMu_);
    ::close(fd_);
}

void Session::Fail(uint16_t status) {
    std::lock_guard<std::mutex> lock(mu_);
    if (failure_ == 0) failure_ = status;
    changed_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);
}

void Session::ReadLoop() {
    ReplyDecoder decoder;
    std::vector<unsigned char> chunk(kReadChunk);
    for (;;) {
        const ssize_t n = ::recv(fd_, chunk.data(), chunk.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            Fail(WKZ_LINK_LOST);
            return;
        }
        if (!decoder.Feed(std::span<const unsigned char>(chunk.data(), static_cast<size_t>(n)),
                          *this)) {
            Fail(WKZ_PROTOCOL_ERROR);
            return;
        }
    }
}

ReplyDecoder::Verdict Session::OnSequence(uint32_t sequence) {
    std::lock_guard<std::mutex> lock(mu_);
    // A reply to a request the caller gave up on: it must never be taken for the reply to
    // the request that replaced it.
    if (sequence < latestSequence_) return ReplyDecoder::Verdict::kDrop;
    if (sequence == latestSequence_ && awaitingReply_) return ReplyDecoder::Verdict::kKeep;
    // A reply to a request never sent, or a second reply to the latest one.
    return ReplyDecoder::Verdict::kReject;
}

void Session::OnProgress() {
    std::lock_guard<std::mutex> lock(mu_);
    ++progress_;
    changed_.notify_all();
}

void Session::OnReply(Reply&& reply) {
    std::lock_guard<std::mutex> lock(mu_);
    // A newer request went out while this reply streamed in: it is late now.
    if (reply.sequence != latestSequence_ || !awaitingReply_) return;
    awaitingReply_ = false;
    reply_ = std::move(reply);
    replyBegun_ = false;
    dataPlaced_ = 0;
    ++progress_;
    changed_.notify_all();
}

}  // namespace netlib
