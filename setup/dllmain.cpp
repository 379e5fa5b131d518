#include "setup/dllmain.h"

#include "driver/common/process_state.h"
#include "driver/common/thread_block.h"

#include <cstdlib>

namespace {

void SetupThreadEvent(DWORD reason) { DllMain(hInst, reason, nullptr); }

// A new zero-filled block for the calling thread; false only when it was made but could not
// be stored. No memory for it is no failure: nothing of the setup needs it.
bool GiveThreadBlock() {
    ThreadTraceBlock* block = NewThreadBlock();
    if (!block || StoreThreadBlock(block)) return true;
    std::free(block);
    return false;
}

}  // namespace

BOOL DllMain(HINSTANCE hModule, DWORD reason, void* reserved) {
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        hInst = hModule;
        AttachCount = 1;
        if (!AllocThreadSlot(SetupThreadEvent)) return FALSE;
        return GiveThreadBlock() ? TRUE : FALSE;

    case DLL_THREAD_ATTACH:
        AttachCount += 1;
        GiveThreadBlock();
        return TRUE;

    case DLL_THREAD_DETACH:
        AttachCount -= 1;
        FreeThreadBlock();
        return TRUE;

    case DLL_PROCESS_DETACH:
        AttachCount -= 1;
        FreeThreadBlock();
        FreeThreadSlot();
        return TRUE;
    }
    return TRUE;
}
