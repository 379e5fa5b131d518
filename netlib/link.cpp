#include "netlib/link.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <iterator>
#include <vector>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace netlib {

namespace {

// Milliseconds left until `deadline` as poll() wants them: 0 once it has passed.
int MillisecondsLeft(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// Waits for `events` on `fd`; false when the deadline passed first.
bool PollUntil(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, MillisecondsLeft(deadline));
        if (n > 0) return true;
        if (n == 0) return false;
        if (errno != EINTR) return true;  // let the following call report the error
    }
}

bool SetBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

int TryAddress(const addrinfo& ai, Clock::time_point deadline) {
    // Non-blocking only for the connect, so that its time is ours to bound rather than the
    // kernel's (which retries SYNs for minutes).
    const int fd =
        ::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol);
    if (fd < 0) return -1;
    bool ok = ::connect(fd, ai.ai_addr, ai.ai_addrlen) == 0;
    if (!ok && errno == EINPROGRESS && PollUntil(fd, POLLOUT, deadline)) {
        int error = 0;
        socklen_t len = sizeof error;
        ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
    }
    if (ok) {
        // Requests and replies are single writes that the other side waits for; Nagle's
        // delay would only hold back the last segment of each.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // A host that vanishes without a reset is noticed eventually, not never.
        ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
        ok = SetBlocking(fd);
    }
    if (!ok) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int OpenLink(const std::string& host, uint16_t port, Clock::time_point deadline) {
    std::string name = host;
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    if (name.empty()) return -1;

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    if (::getaddrinfo(name.c_str(), std::to_string(port).c_str(), &hints, &list) != 0) return -1;
    int fd = -1;
    for (const addrinfo* ai = list; ai != nullptr && fd < 0; ai = ai->ai_next) {
        fd = TryAddress(*ai, deadline);
        if (Clock::now() >= deadline) break;
    }
    ::freeaddrinfo(list);
    return fd;
}

namespace {

// Writes `parts` with sendmsg(`flags`); a full send buffer (only with MSG_DONTWAIT) asks
// `whenFull` whether to go on.
template <typename WhenFull>
bool SendParts(int fd, std::span<const std::span<const unsigned char>> parts, int flags,
               const WhenFull& whenFull) {
    // A request is a head and its data: two pieces, which need no allocation.
    iovec local[4];
    std::vector<iovec> many;
    iovec* iov = local;
    if (parts.size() > std::size(local)) {
        many.resize(parts.size());
        iov = many.data();
    }
    size_t count = 0;
    for (const auto& part : parts) {
        if (!part.empty()) iov[count++] = {const_cast<unsigned char*>(part.data()), part.size()};
    }
    size_t first = 0;
    while (first < count) {
        msghdr msg{};
        msg.msg_iov = iov + first;
        msg.msg_iovlen = std::min<size_t>(count - first, IOV_MAX);
        const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | flags);
        if (n < 0) {
            if (errno == EINTR) continue;
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && whenFull()) continue;
            return false;
        }
        // Step over what went out: whole pieces, then the written front of the next one.
        auto sent = static_cast<size_t>(n);
        while (first < count && sent >= iov[first].iov_len) {
            sent -= iov[first].iov_len;
            ++first;
        }
        if (first < count) {
            iov[first].iov_base = static_cast<unsigned char*>(iov[first].iov_base) + sent;
            iov[first].iov_len -= sent;
        }
    }
    return true;
}

}  // namespace

bool SendAll(int fd, std::span<const std::span<const unsigned char>> parts, bool dontWait) {
    return SendParts(fd, parts, dontWait ? MSG_DONTWAIT : 0, [] { return false; });
}

bool SendAll(int fd, std::span<const std::span<const unsigned char>> parts,
             const std::function<bool()>& whenFull) {
    return SendParts(fd, parts, MSG_DONTWAIT, whenFull);
}

LinkResult RecvExact(int fd, std::span<unsigned char> out, Clock::time_point deadline) {
    size_t have = 0;
    while (have < out.size()) {
        if (!PollUntil(fd, POLLIN, deadline)) return LinkResult::kTimedOut;
        const ssize_t n = ::recv(fd, out.data() + have, out.size() - have, MSG_DONTWAIT);
        if (n == 0) return LinkResult::kClosed;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return LinkResult::kFailed;
        }
        have += static_cast<size_t>(n);
    }
    return LinkResult::kOk;
}

}  // namespace netlib
