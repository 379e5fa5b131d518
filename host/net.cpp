/*
 * Holds the descriptor owner, an eventfd stop event, the loopback listener and the send and pause
 * helpers. SendAll and PauseUnlessStopped poll the stop descriptor, so after Raise every sender
 * and sleeper returns false until Drain.
 */
#include "host/net.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace velmhost {

void UniqueFd::Reset() {
    // fd_ becomes -1 before close runs, so a later Reset or the destructor closes nothing.
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

WakeEvent::WakeEvent() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void WakeEvent::Raise() {
    // Each write adds 1 to the eventfd counter; the descriptor reads as ready while the count is
    // above zero, which is why Raised only polls.
    uint64_t one = 1;
    ssize_t ignored = ::write(fd_.get(), &one, sizeof one);
    (void)ignored;
}

bool WakeEvent::Raised() const {
    pollfd event{fd_.get(), POLLIN, 0};
    return ::poll(&event, 1, 0) > 0;
}

void WakeEvent::Drain() {
    uint64_t count = 0;
    // One read returns and clears the whole count, so a single Drain lowers the event after any
    // number of Raise calls.
    ssize_t ignored = ::read(fd_.get(), &count, sizeof count);
    (void)ignored;
}

UniqueFd ListenLoopback(uint16_t port, uint16_t* bound, std::string* error) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        *error = std::string("socket: ") + std::strerror(errno);
        return {};
    }
    int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.get(), SOMAXCONN) != 0) {
        *error = "127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
        return {};
    }
    // Reads back the address to learn the port the kernel picked when port was 0.
    socklen_t length = sizeof address;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
    *bound = ntohs(address.sin_port);
    ::fcntl(fd.get(), F_SETFL, O_NONBLOCK);
    return fd;
}

bool PrepareConnection(int fd) {
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // Adds O_NONBLOCK to the existing flags; only fcntl failing returns false, not TCP_NODELAY.
    int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool SendAll(int fd, Bytes bytes, const WakeEvent& stop) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        // A full send buffer waits for writability or the stop event; a raised stop wins even when
        // the socket is writable too.
        pollfd waits[2] = {{stop.fd(), POLLIN, 0}, {fd, POLLOUT, 0}};
        if (::poll(waits, 2, -1) < 0 && errno != EINTR) return false;
        if (waits[0].revents) return false;
    }
    return true;
}

bool PauseUnlessStopped(uint32_t milliseconds, const WakeEvent& stop) {
    using Clock = std::chrono::steady_clock;
    auto until = Clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        // Rounded up, so 0.3 ms left waits 1 ms rather than 0; a timeout or interrupted poll loops
        // and recomputes.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        // A stop raised just as the time ran out still returns false.
        if (left <= 0) return !stop.Raised();
        pollfd event{stop.fd(), POLLIN, 0};
        int n = ::poll(&event, 1, static_cast<int>(left));
        if (n > 0) return false;
    }
}

}  // namespace velmhost
