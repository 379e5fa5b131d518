// A small host for the network library's tests: it listens on 127.0.0.1 (a free port), reads
// each CONNECT and answers it with the CONNECT_ACK it was told to, and hands every session it
// opened to the test, which then plays the host's side frame by frame. Its byte builder is
// written apart from the library's, so a test compares the library's frames with the format
// as the host side reads it, not with the library's own idea of it.
#pragma once

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

using Bytes = std::vector<unsigned char>;
using namespace std::chrono_literals;

// Little-endian fields appended one after another.
class ByteBuilder {
public:
    ByteBuilder& U8(uint8_t v) {
        bytes_.push_back(v);
        return *this;
    }
    ByteBuilder& U16(uint16_t v) {
        return U8(static_cast<uint8_t>(v)).U8(static_cast<uint8_t>(v >> 8));
    }
    ByteBuilder& U32(uint32_t v) {
        return U16(static_cast<uint16_t>(v)).U16(static_cast<uint16_t>(v >> 16));
    }
    ByteBuilder& Raw(std::string_view s) {
        bytes_.insert(bytes_.end(), s.begin(), s.end());
        return *this;
    }
    ByteBuilder& Raw(const Bytes& b) {
        bytes_.insert(bytes_.end(), b.begin(), b.end());
        return *this;
    }
    Bytes Take() { return std::move(bytes_); }

private:
    Bytes bytes_;
};

inline Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A REPLY (or REQUEST, same layout) frame.
inline Bytes MessageFrame(uint8_t type, uint32_t sequence, uint16_t function, uint8_t flag,
                          std::string_view qual, std::string_view data) {
    const auto length = static_cast<uint32_t>(1 + 4 + 2 + 1 + 1 + qual.size() + 4 + data.size());
    return ByteBuilder()
        .U32(length)
        .U8(type)
        .U32(sequence)
        .U16(function)
        .U8(flag)
        .U8(static_cast<uint8_t>(qual.size()))
        .Raw(qual)
        .U32(static_cast<uint32_t>(data.size()))
        .Raw(data)
        .Take();
}

inline Bytes ReplyFrame(uint32_t sequence, std::string_view data, std::string_view qual = {},
                        uint16_t function = 0x8001, uint8_t flag = 1) {
    return MessageFrame(4, sequence, function, flag, qual, data);
}

inline Bytes AckFrame(uint16_t status) { return ByteBuilder().U32(3).U8(2).U16(status).Take(); }

// The host's end of one session.
class HostLink {
public:
    explicit HostLink(int fd) : fd_(fd) {}
    ~HostLink() { Close(); }
    HostLink(const HostLink&) = delete;
    HostLink& operator=(const HostLink&) = delete;

    // Exactly `n` bytes, or nothing when the client closed or sent nothing for `timeout` (a
    // large frame takes as long as it keeps coming).
    std::optional<Bytes> ReadExact(size_t n, std::chrono::milliseconds timeout = 5s) {
        Bytes out(n);
        size_t have = 0;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (have < n) {
            if (!WaitReadable(deadline)) return std::nullopt;
            const ssize_t got = ::recv(fd_, out.data() + have, n - have, 0);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return std::nullopt;
            have += static_cast<size_t>(got);
            deadline = std::chrono::steady_clock::now() + timeout;
        }
        return out;
    }

    // One whole frame as it came over the wire (length field included).
    std::optional<Bytes> ReadFrame(std::chrono::milliseconds timeout = 5s) {
        auto head = ReadExact(4, timeout);
        if (!head) return std::nullopt;
        const uint32_t length =
            (*head)[0] | ((*head)[1] << 8) | ((*head)[2] << 16) | (uint32_t((*head)[3]) << 24);
        auto body = ReadExact(length, timeout);
        if (!body) return std::nullopt;
        head->insert(head->end(), body->begin(), body->end());
        return head;
    }

    // True when the client closed the connection (and sent nothing more) within the time.
    bool SeesClose(std::chrono::milliseconds timeout = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (!WaitReadable(deadline)) return false;
            unsigned char byte;
            const ssize_t got = ::recv(fd_, &byte, 1, 0);
            if (got < 0 && errno == EINTR) continue;
            return got <= 0;
        }
    }

    // True when nothing arrives within the time.
    bool Silent(std::chrono::milliseconds timeout) {
        return !WaitReadable(std::chrono::steady_clock::now() + timeout);
    }

    void Send(const Bytes& bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            sent += static_cast<size_t>(n);
        }
    }

    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    bool WaitReadable(std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            const int n = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
            if (n > 0) return true;
            if (n == 0 || errno != EINTR) return false;
        }
    }

    int fd_;
};

class FakeHost {
public:
    // `ack`: the CONNECT_ACK frame to answer with; a session is handed to the test only when
    // it is the ack of status 0. An empty `ack` closes the connection without answering.
    explicit FakeHost(Bytes ack = AckFrame(0)) : ack_(std::move(ack)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        const int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_, 16) != 0)
            std::abort();
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { AcceptLoop(); });
    }

    ~FakeHost() {
        stop_ = true;
        ::shutdown(listener_, SHUT_RDWR);  // wakes accept()
        thread_.join();
        ::close(listener_);
    }

    uint16_t port() const { return port_; }

    // The next session the host opened.
    std::unique_ptr<HostLink> Next(std::chrono::milliseconds timeout = 5s) {
        std::unique_lock<std::mutex> lock(mu_);
        if (!changed_.wait_for(lock, timeout, [this] { return !links_.empty(); })) return nullptr;
        auto link = std::move(links_.front());
        links_.pop_front();
        return link;
    }

    // The CONNECT frames received so far, as they came over the wire.
    std::vector<Bytes> Connects() {
        std::lock_guard<std::mutex> lock(mu_);
        return connects_;
    }

private:
    void AcceptLoop() {
        while (!stop_) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR) continue;
                return;
            }
            auto link = std::make_unique<HostLink>(fd);
            auto connect = link->ReadFrame();
            if (!connect) continue;
            const bool open = ack_ == AckFrame(0);
            {
                std::lock_guard<std::mutex> lock(mu_);
                connects_.push_back(*connect);
            }
            if (ack_.empty()) continue;  // closes without an answer
            link->Send(ack_);
            if (!open) continue;
            std::lock_guard<std::mutex> lock(mu_);
            links_.push_back(std::move(link));
            changed_.notify_all();
        }
    }

    Bytes ack_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::condition_variable changed_;
    std::deque<std::unique_ptr<HostLink>> links_;
    std::vector<Bytes> connects_;
    std::thread thread_;
};

// A port on 127.0.0.1 where nothing listens: bound (so no one else gets it while it is
// held) but never listening, so a connect is refused.
class DeadPort {
public:
    DeadPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~DeadPort() { ::close(fd_); }
    DeadPort(const DeadPort&) = delete;
    DeadPort& operator=(const DeadPort&) = delete;
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

}  // namespace testsupport
