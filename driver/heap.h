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
