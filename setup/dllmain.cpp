/*
 * The setup library's loader callback: process attach stores the module handle, sets the attach
 * count to one and allocates a per-thread block; each later attach or detach adjusts the count and
 * gives or frees a block.
 */
#include "setup/dllmain.h"

#include "driver/common/process_state.h"
#include "driver/common/thread_block.h"

namespace {

void SetupThreadEvent(DWORD reason) { DllMain(hInst, reason, nullptr); }

}  // namespace

BOOL DllMain(HINSTANCE hModule, DWORD reason, void* reserved) {
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        hInst = hModule;
        AttachCount = 1;
        // A failed slot or block refuses the process attach with FALSE.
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
    // Any other reason is accepted without changing state.
    return TRUE;
}
