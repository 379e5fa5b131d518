/*
 * Zero-filled allocation and freeing over calloc and free, with a count of live blocks and two
 * ways to make a chosen allocation fail.
 */
#include "driver/heap.h"

#include <atomic>
#include <cstdlib>

namespace {
std::atomic<int> AllocFault{-1};
std::atomic<long> BlocksInUse{0};
std::atomic<AllocFaultHook> FaultHook{nullptr};
}  // namespace

void* GlobalAllocZero(size_t size) {
    int fault = AllocFault.load(std::memory_order_relaxed);
    // SetAllocFault(2): calls see 2, 1, 0, so the third fails and the countdown ends at -1, off.
    if (fault >= 0) {
        AllocFault.store(fault - 1, std::memory_order_relaxed);
        if (fault == 0) return nullptr;
    }
    AllocFaultHook hook = FaultHook.load(std::memory_order_relaxed);
    if (hook && hook(__builtin_return_address(0))) return nullptr;
    // Size 0 still gets a real, counted block.
    void* block = std::calloc(1, size ? size : 1);
    if (block) BlocksInUse.fetch_add(1, std::memory_order_relaxed);
    return block;
}

void GlobalFreeMem(void* block) {
    if (!block) return;
    BlocksInUse.fetch_sub(1, std::memory_order_relaxed);
    std::free(block);
}

void SetAllocFault(int countdown) { AllocFault.store(countdown, std::memory_order_relaxed); }

long HeapBlocksInUse() { return BlocksInUse.load(std::memory_order_relaxed); }

void SetAllocFaultHook(AllocFaultHook hook) { FaultHook.store(hook, std::memory_order_relaxed); }
