// Bounded waits for what a test cannot see happen at once: a call that may wait on the host for
// ever, run on a thread of its own so that a test whose call never returns fails instead of
// hanging the run; and a condition polled until it holds, within a time or while the work
// behind it moves.
#pragma once

#include <chrono>
#include <future>
#include <thread>
#include <utility>

namespace testsupport {

// How long a test waits for what must happen before it counts as never happening: far beyond
// what the slowest such wait takes under the sanitizers on a machine busy with other work, so
// that it only tells a hang from progress. Passing tests never wait it out.
inline constexpr std::chrono::milliseconds kHangBound{30000};

// Waits at most `limit` for `call`. A call still running then is freed by `unblock` (closing
// the session or stopping the host under it ends every wait of the network library) and
// joined. True when the call finished in time.
template <typename Call, typename Unblock>
bool FinishesWithin(std::chrono::milliseconds limit, Call&& call, Unblock&& unblock) {
    std::future<void> done = std::async(std::launch::async, std::forward<Call>(call));
    if (done.wait_for(limit) == std::future_status::ready) {
        done.get();
        return true;
    }
    unblock();
    done.get();
    return false;
}

// Polls `condition` until it holds, for at most `limit`; whether it came to hold.
template <typename Condition>
bool Eventually(Condition&& condition, std::chrono::milliseconds limit = kHangBound) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Polls `done` until it holds, for as long as `measure()` keeps changing: false once it has stood
// still for `stall`. For work whose length a busy machine or a sanitizer stretches (thousands of
// threads started or ended) but which shows how far it got: progress is never taken for a hang.
template <typename Done, typename Measure>
bool WhileProgressing(Done&& done, Measure&& measure,
                      std::chrono::milliseconds stall = kHangBound) {
    auto last = measure();
    auto moved = std::chrono::steady_clock::now();
    while (!done()) {
        auto now = measure();
        if (now != last) {
            last = now;
            moved = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - moved > stall) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace testsupport
