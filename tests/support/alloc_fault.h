// The driver's heap made to fail on cue, for tests that link the driver core: each allocation
// of a call fails in turn, so every out-of-memory path of the call runs once.
#pragma once

#include "driver/heap.h"

#include <gtest/gtest.h>

namespace testsupport {

// Runs `attempt(n)` with the n-th heap allocation from its start failing, for n = 0, 1, 2 ...
// until an attempt reports that it got through (returns true: the fault fell beyond the last
// allocation the call makes). The attempt checks what each failure left. Returns the number of
// failed attempts, which is the number of allocations on the call's path; a call that still
// fails after `limit` attempts fails the test.
template <typename Attempt>
int EachAllocationFailing(Attempt attempt, int limit = 64) {
    for (int n = 0; n < limit; ++n) {
        SetAllocFault(n);
        const bool through = attempt(n);
        SetAllocFault(-1);
        if (through) return n;
    }
    ADD_FAILURE() << "the call still failed with its allocation " << limit << " failing";
    return limit;
}

}  // namespace testsupport
