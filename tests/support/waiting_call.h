// A call on a thread of its own, for the tests of what wakes a waiting call or a blocked lock.
// The kernel's view of the thread says when the call is asleep, so a test need not guess how
// long it takes to get there.
#pragma once

#include "tests/support/bounded_call.h"

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace testsupport {

// The thread hands over its kernel thread id and then calls; Blocked() waits (bounded) until
// the kernel shows that thread asleep. Nothing between the hand-over and the call sleeps, so
// the call is then waiting, and whatever the test does next is what wakes it: a call that
// returned at once, or an event that came before the wait, cannot pass for a wake-up.
template <typename R>
class WaitingCall {
public:
    explicit WaitingCall(std::function<R()> call)
        : tidReady_(tid_.get_future()),
          result_(std::async(std::launch::async, [this, call = std::move(call)] {
              tid_.set_value(::gettid());
              return call();
          })) {}
    WaitingCall(const WaitingCall&) = delete;
    WaitingCall& operator=(const WaitingCall&) = delete;

    bool Blocked() {
        if (tidReady_.wait_for(kHangBound) != std::future_status::ready) return false;
        const std::string stat = "/proc/self/task/" + std::to_string(tidReady_.get()) + "/stat";
        for (const auto deadline = std::chrono::steady_clock::now() + kHangBound;
             std::chrono::steady_clock::now() < deadline;) {
            if (Returned()) return false;
            if (ThreadState(stat) == 'S') return true;
            std::this_thread::yield();
        }
        return false;
    }
    // The call's result, once it came within `timeout`.
    std::optional<R> Result(std::chrono::milliseconds timeout = kHangBound) {
        if (result_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
        return result_.get();
    }
    bool Returned() {
        return result_.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
    }

private:
    // The state letter of /proc/self/task/<tid>/stat: after the name in parentheses.
    static char ThreadState(const std::string& path) {
        std::ifstream file(path);
        std::string line;
        std::getline(file, line);
        const size_t close = line.rfind(')');
        return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '?';
    }

    std::promise<pid_t> tid_;
    std::future<pid_t> tidReady_;
    std::future<R> result_;
};

}  // namespace testsupport
