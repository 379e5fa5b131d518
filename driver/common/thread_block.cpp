#include "driver/common/thread_block.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>

namespace {

pthread_key_t TlsIndex;
bool TlsValid = false;
ThreadEventProc ThreadEvent = nullptr;
bool FailAlloc = false;
bool FailStore = false;

// Set while a thread runs its attach event, so that the event's own trace lines do not
// start another attach when the store failed.
thread_local bool InThreadAttach = false;

void ThreadExit(void* value) {
    // The key's value is already cleared here; put the block back so the detach event and
    // its trace line find it, and let the event free it.
    auto* block = static_cast<ThreadTraceBlock*>(value);
    if (!TlsValid || pthread_setspecific(TlsIndex, block) != 0) {
        std::free(block);
        return;
    }
    if (ThreadEvent)
        ThreadEvent(DLL_THREAD_DETACH);
    else
        FreeThreadBlock();
}

}  // namespace

bool AllocThreadSlot(ThreadEventProc onThreadEvent) {
    if (FailAlloc || pthread_key_create(&TlsIndex, ThreadExit) != 0) return false;
    ThreadEvent = onThreadEvent;
    TlsValid = true;
    return true;
}

void FreeThreadSlot() {
    if (!TlsValid) return;
    TlsValid = false;
    pthread_key_delete(TlsIndex);
}

bool HasThreadSlot() { return TlsValid; }

unsigned ThreadSlotIndex() { return TlsValid ? static_cast<unsigned>(TlsIndex) : 0; }

ThreadTraceBlock* NewThreadBlock() {
    return static_cast<ThreadTraceBlock*>(std::calloc(1, sizeof(ThreadTraceBlock)));
}

bool StoreThreadBlock(ThreadTraceBlock* block) {
    return TlsValid && !FailStore && pthread_setspecific(TlsIndex, block) == 0;
}

ThreadTraceBlock* LoadThreadBlock() {
    return TlsValid ? static_cast<ThreadTraceBlock*>(pthread_getspecific(TlsIndex)) : nullptr;
}

bool GiveThreadBlock() {
    ThreadTraceBlock* block = NewThreadBlock();
    if (!block || StoreThreadBlock(block)) return true;
    std::free(block);
    return false;
}

void FreeThreadBlock() {
    ThreadTraceBlock* block = LoadThreadBlock();
    if (!block) return;
    pthread_setspecific(TlsIndex, nullptr);
    std::free(block);
}

ThreadTraceBlock* GetThreadBlock() {
    ThreadTraceBlock* block = LoadThreadBlock();
    if (block || !TlsValid || InThreadAttach) return block;
    InThreadAttach = true;
    if (ThreadEvent) {
        ThreadEvent(DLL_THREAD_ATTACH);
    } else {
        GiveThreadBlock();
    }
    InThreadAttach = false;
    return LoadThreadBlock();
}

const char* TraceStr(const char* text, int32_t length) {
    static_assert(kTraceSlotSize == 256, "the cut below keeps 252 bytes and \"...\"");
    ThreadTraceBlock* block = GetThreadBlock();
    if (block)
        block->RingIndex = block->RingIndex >= kTraceRingSlots - 1 ? 0 : block->RingIndex + 1;

    if (length == SQL_NULL_DATA) return "<SQL_NULL_DATA>";
    if (!text) return "<null ptr>";
    if (length == SQL_NTS) return text;
    // Any other negative length says nothing about how many bytes are there.
    if (length < 0) return "<invalid length>";
    if (!block) return "<no trace block>";

    char* slot = block->RingSlots[block->RingIndex];
    if (length < kTraceSlotSize) {
        std::memcpy(slot, text, static_cast<size_t>(length));
        slot[length] = '\0';
    } else {
        std::memcpy(slot, text, kTraceSlotSize - 4);
        std::memcpy(slot + kTraceSlotSize - 4, "...", 4);
    }
    return slot;
}

void SetThreadSlotFaults(bool failAlloc, bool failStore) {
    FailAlloc = failAlloc;
    FailStore = failStore;
}
