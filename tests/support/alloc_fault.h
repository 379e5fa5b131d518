// The driver's heap made to fail on cue, for tests that link the driver core: each allocation
// of a call fails in turn, so every out-of-memory path of the call runs once.
#pragma once

#include "driver/heap.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <utility>

namespace testsupport {

namespace alloc_fault_detail {

// An allocation is known by the place it is made from and by how many allocations from that
// place came before it in the same attempt. Counting allocations alone would skip places: a
// buffer that a failed attempt grew and kept is not allocated again by the next one.
struct Plan {
    std::mutex mu;
    std::set<std::pair<const void*, int>> failed;
    std::map<const void*, int> seen;
    bool failedOne = false;
};

inline Plan* current = nullptr;

inline bool FailFirstNew(const void* site) {
    std::lock_guard<std::mutex> lock(current->mu);
    const int occurrence = current->seen[site]++;
    if (current->failedOne) return false;
    if (!current->failed.insert({site, occurrence}).second) return false;
    current->failedOne = true;
    return true;
}

}  // namespace alloc_fault_detail

// Runs `attempt(n)` once for each heap allocation the call makes, with that allocation failing
// (the n-th failing attempt fails the first allocation of the call that has not failed yet),
// until an attempt reports that it got through (returns true: no allocation was left to fail).
// The attempt checks what each failure left. Returns the number of failed attempts, which is
// the number of allocations on the call's path; an attempt that fails with no allocation
// failing, or a call that still fails after `limit` attempts, fails the test.
template <typename Attempt>
int EachAllocationFailing(Attempt attempt, int limit = 64) {
    alloc_fault_detail::Plan plan;
    for (int n = 0; n < limit; ++n) {
        plan.seen.clear();
        plan.failedOne = false;
        alloc_fault_detail::current = &plan;
        SetAllocFaultHook(alloc_fault_detail::FailFirstNew);
        const bool through = attempt(n);
        SetAllocFaultHook(nullptr);
        alloc_fault_detail::current = nullptr;
        if (through) return n;
        if (!plan.failedOne) {
            ADD_FAILURE() << "attempt " << n << " failed with no allocation failing";
            return n;
        }
    }
    ADD_FAILURE() << "the call still failed with its allocation " << limit << " failing";
    return limit;
}

}  // namespace testsupport
