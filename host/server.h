// The two listening sockets and the threads behind them: one per session, one per control
// connection, all ended by Stop().
#pragma once

#include "host/host_state.h"
#include "host/net.h"
#include "host/options.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmhost {

class Server {
public:
    Server(const Options& options, HostState& state) : options_(options), state_(state) {}
    ~Server() { Stop(); }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    bool Listen(std::string* error);
    uint16_t port() const { return port_; }
    uint16_t controlPort() const { return controlPort_; }

    bool Start(std::string* error);
    // Ends every connection and joins every thread; the sockets close as their threads end.
    void Stop();

private:
    void AcceptLoop();
    void Accept(int listener, bool control);
    void ReapFinished();

    const Options& options_;
    HostState& state_;
    UniqueFd listener_, controlListener_;
    uint16_t port_ = 0, controlPort_ = 0;
    WakeEvent stop_;
    // A connection thread posts its id here as its last act and raises finishedEvent_, so the
    // acceptor joins it while the server runs rather than only at the end.
    WakeEvent finishedEvent_;
    std::mutex finishedMutex_;
    std::vector<uint64_t> finished_;
    std::map<uint64_t, std::thread> connections_;  // the acceptor's alone until Stop
    uint64_t nextConnection_ = 0;
    // Out of descriptors (or kernel memory) accept() fails while the connection waits in the
    // backlog, so the listeners stay readable: the acceptor stops watching them until a
    // connection ends or a short pause passes, instead of spinning on poll().
    std::chrono::steady_clock::time_point acceptPausedUntil_{};
    bool acceptShortLogged_ = false;  // one log line for each shortage, not one per try
    std::thread acceptor_;
};

}  // namespace velmhost
