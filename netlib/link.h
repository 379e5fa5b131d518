// The TCP connection under a session: opening it with a bounded time, writing whole frames,
// and reading an exact number of bytes before a deadline (the connect handshake only; once a
// session is open, netlib/session.cpp reads it).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace netlib {

using Clock = std::chrono::steady_clock;

enum class LinkResult { kOk, kTimedOut, kClosed, kFailed };

// Connects to `host` (an IPv4 or IPv6 address, bracketed or not, or a host name) at `port`,
// trying each address the name resolves to until `deadline`. The socket is close-on-exec,
// blocking, with TCP_NODELAY and keep-alive. Returns -1 when no address answered.
int OpenLink(const std::string& host, uint16_t port, Clock::time_point deadline);

// Writes all of `parts`, in order, as one stream; MSG_NOSIGNAL, so a closed peer is an
// error and not SIGPIPE. `dontWait` gives up instead of blocking on a full send buffer.
bool SendAll(int fd, std::span<const std::span<const unsigned char>> parts, bool dontWait = false);
// The same without ever blocking in the kernel: whenever the send buffer is full it calls
// `whenFull`, which waits as it sees fit, and gives up when that returns false.
bool SendAll(int fd, std::span<const std::span<const unsigned char>> parts,
             const std::function<bool()>& whenFull);

// Reads exactly `out.size()` bytes unless the deadline passes or the peer closes.
LinkResult RecvExact(int fd, std::span<unsigned char> out, Clock::time_point deadline);

}  // namespace netlib
