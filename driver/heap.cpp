#include "driver/heap.h"

#include <atomic>
#include <cstdlib>

namespace {
std::atomic<int> AllocFault{-1};
}

void* GlobalAllocZero(size_t size) {
    int fault = AllocFault.load(std::memory_order_relaxed);
    if (fault >= 0) {
        AllocFault.store(fault - 1, std::memory_order_relaxed);
        if (fault == 0) return nullptr;
    }
    return std::calloc(1, size ? size : 1);
}

void GlobalFreeMem(void* block) { std::free(block); }

void SetAllocFault(int countdown) { AllocFault.store(countdown, std::memory_order_relaxed); }
