// The driver's heap for handle records and the buffers they own: zero-filled blocks, with
// a test seam that makes a chosen allocation fail.
#pragma once

#include <cstddef>
#include <new>
#include <utility>

void* GlobalAllocZero(size_t size);
void GlobalFreeMem(void* block);

// Test seam: the allocation `countdown` allocations from now fails (0: the next one);
// -1 turns failures off.
void SetAllocFault(int countdown);
// Test seam: the blocks taken from the heap and not yet given back.
long HeapBlocksInUse();
// Test seam: when set, asked before each allocation whether it fails, with the address the
// allocation is made from; nullptr removes it.
using AllocFaultHook = bool (*)(const void* site);
void SetAllocFaultHook(AllocFaultHook hook);

template <typename T>
T* NewRecord() {
    void* block = GlobalAllocZero(sizeof(T));
    return block ? new (block) T() : nullptr;
}

template <typename T>
void DeleteRecord(T* record) {
    if (!record) return;
    record->~T();
    GlobalFreeMem(record);
}

// A zero-filled block from the driver's heap for the length of a call, freed on every path out.
class HeapBlock {
public:
    // Size 0 takes nothing from the heap.
    explicit HeapBlock(size_t size)
        : data_(size ? static_cast<unsigned char*>(GlobalAllocZero(size)) : nullptr) {}
    ~HeapBlock() { GlobalFreeMem(data_); }
    HeapBlock(const HeapBlock&) = delete;
    HeapBlock& operator=(const HeapBlock&) = delete;
    unsigned char* get() const { return data_; }

private:
    unsigned char* data_;
};
