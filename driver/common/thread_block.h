// The per-thread trace block: the thread's trace indentation and the ring of buffers in
// which TraceStr cuts string arguments. Kept in a thread-local slot (a pthread key) that
// the library allocates at process attach.
#pragma once

#include "platform/wintypes.h"

#include <cstdint>

constexpr int kTraceRingSlots = 8;
constexpr int kTraceSlotSize = 256;
constexpr int16_t kMaxTraceDepth = 10;

struct ThreadTraceBlock {
    int16_t Depth;      // 0 to kMaxTraceDepth
    int32_t RingIndex;  // ring slot TraceStr used last
    char RingSlots[kTraceRingSlots][kTraceSlotSize];
};

// The library's thread events. There is no thread-attach event on Linux: a thread "attaches"
// when it first needs its block, and "detaches" when it exits holding one (the key's
// destructor). The callback allocates and stores the block on attach, and frees it on detach.
using ThreadEventProc = void (*)(DWORD reason);

// TlsAlloc: make the slot. False when no slot can be had.
bool AllocThreadSlot(ThreadEventProc onThreadEvent);
// TlsFree: forget the slot. Threads still holding a block keep it; their exit runs nothing of
// this library any more, which matters once the library is unloaded.
void FreeThreadSlot();
bool HasThreadSlot();
// The slot's number, for detail trace lines.
unsigned ThreadSlotIndex();

// A zero-filled block, or nullptr when there is no memory.
ThreadTraceBlock* NewThreadBlock();
// TlsSetValue / TlsGetValue for the calling thread.
bool StoreThreadBlock(ThreadTraceBlock* block);
ThreadTraceBlock* LoadThreadBlock();
// Gives the calling thread a new zero-filled block; false only when it was made but could
// not be stored. No memory for it is no failure: the block is then made on first use.
bool GiveThreadBlock();
// Frees the calling thread's block and empties its slot.
void FreeThreadBlock();

// The calling thread's block, made on first use through the thread-attach event; nullptr
// when it can neither be found nor made (callers then trace unindented).
ThreadTraceBlock* GetThreadBlock();

// The printable form of an ODBC (pointer, length) string argument for a trace line:
// "<SQL_NULL_DATA>" for SQL_NULL_DATA, "<null ptr>" for a null pointer, the caller's own
// pointer for SQL_NTS, else a copy of at most 255 bytes in the thread's ring (longer texts
// are cut to 252 bytes and "..."). Valid until the thread has called it eight more times.
const char* TraceStr(const char* text, int32_t length);

// Test seam: make the next slot allocations or stores fail.
void SetThreadSlotFaults(bool failAlloc, bool failStore);
