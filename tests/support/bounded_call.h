// Runs a call that may wait on the host for ever on a thread of its own, so that a test whose
// call never returns fails instead of hanging the run.
#pragma once

#include <chrono>
#include <future>
#include <utility>

namespace testsupport {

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

}  // namespace testsupport
