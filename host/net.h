// Sockets for the emulator: listening on 127.0.0.1 only, and sending and waiting in a way a
// stop request can always interrupt. Every connection socket is non-blocking; a thread waits
// in poll() on its socket and on the stop event together, so a client that stops reading
// cannot keep velmhost from ending.
#pragma once

#include "host/byte_reader.h"

#include <cstdint>
#include <string>
#include <utility>

namespace velmhost {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            Reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void Reset();

private:
    int fd_ = -1;
};

// An event for poll(): once raised it stays raised until drained, so every thread that
// watches it wakes.
class WakeEvent {
public:
    WakeEvent();
    bool ok() const { return static_cast<bool>(fd_); }
    int fd() const { return fd_.get(); }
    void Raise();
    bool Raised() const;
    void Drain();

private:
    UniqueFd fd_;
};

// A listening TCP socket on 127.0.0.1; port 0 picks a free one. *bound is the port it got.
UniqueFd ListenLoopback(uint16_t port, uint16_t* bound, std::string* error);

// Makes an accepted socket ready for the loops: non-blocking, and small frames and split
// pieces leave at once instead of waiting to be coalesced.
bool PrepareConnection(int fd);

// Sends all of `bytes`; false when the link is gone or the stop event was raised.
bool SendAll(int fd, Bytes bytes, const WakeEvent& stop);

// Waits `milliseconds`; false when the stop event was raised meanwhile.
bool PauseUnlessStopped(uint32_t milliseconds, const WakeEvent& stop);

}  // namespace velmhost
