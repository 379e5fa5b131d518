// The handle records' re-entrant lock: exclusion under contention, nesting, try_lock from the
// owner and from others, and waiters woken when the owner leaves.
#include "driver/critical_section.h"

#include "tests/support/thread_work.h"
#include "tests/support/waiting_call.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(CriticalSectionTest, NestedLocksExcludeOtherThreads) {
    CriticalSection cs;
    long counter = 0;  // guarded by cs alone
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    testsupport::OnThreads(kThreads, [&](int t) {
        for (int i = 0; i < kRounds; ++i) {
            std::lock_guard<CriticalSection> outer(cs);
            std::lock_guard<CriticalSection> inner(cs);
            long seen = counter;
            if ((i + t) % 1000 == 0) std::this_thread::yield();  // let others pile up
            counter = seen + 1;
        }
    });
    EXPECT_EQ(counter, long{kThreads} * kRounds);
}

TEST(CriticalSectionTest, TryLockSucceedsForTheOwnerAloneUntilItLeaves) {
    CriticalSection cs;
    auto fromOtherThread = [&] {
        return std::async(std::launch::async,
                          [&] {
                              if (!cs.try_lock()) return false;
                              cs.unlock();
                              return true;
                          })
            .get();
    };
    ASSERT_TRUE(cs.try_lock());
    ASSERT_TRUE(cs.try_lock());  // nested
    EXPECT_FALSE(fromOtherThread());
    cs.unlock();
    EXPECT_FALSE(fromOtherThread());  // still held once
    cs.unlock();
    EXPECT_TRUE(fromOtherThread());
}

TEST(CriticalSectionTest, ThreadsWaitingForTheLockAllGetItWhenTheOwnerLeaves) {
    CriticalSection cs;
    constexpr int kWaiters = 6;
    std::atomic<int> through{0};
    // Taken before the process has a second thread (CTest runs each case in a process of its
    // own): the waiters started after must still see it held and be woken by the release.
    cs.lock();
    std::vector<std::unique_ptr<testsupport::WaitingCall<int>>> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.push_back(std::make_unique<testsupport::WaitingCall<int>>([&] {
            std::lock_guard<CriticalSection> lock(cs);
            return ++through;
        }));
    }
    // Every waiter asleep in the lock, so that the release is what wakes them.
    for (auto& waiter : waiters) EXPECT_TRUE(waiter->Blocked());
    EXPECT_EQ(through.load(), 0);
    cs.unlock();
    for (auto& waiter : waiters) ASSERT_TRUE(waiter->Result().has_value());
    EXPECT_EQ(through.load(), kWaiters);
    EXPECT_TRUE(cs.try_lock());
    cs.unlock();
}

}  // namespace
