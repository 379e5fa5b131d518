/*
 * Runs the library's setup and teardown for each loader reason. Process attach saves the instance,
 * creates the trace and allocates the thread slot, in that order, because the calling thread's
 * block is stored in that slot. Thread attach and detach give or free the calling thread's block
 * and adjust AttachCount. Process detach undoes the setup.
 */
#include "driver/dllmain.h"

#include "driver/common/process_state.h"
#include "driver/common/thread_block.h"
#include "driver/common/trace.h"

namespace {

// Indexed by the reason value, so the order follows the loader's numbering: detach 0, attach 1,
// thread attach 2, thread detach 3.
const char* const kReasonNames[] = {"Process_Detach", "Process_Attach", "Thread_Attach",
                                    "Thread_Detach"};

void TraceReason(DWORD reason) {
    if (TraceDetail)
        TraceMsg("DllMain: %s hInst=%p AttachCount=%d TlsIndex=%u", kReasonNames[reason], hInst,
                 static_cast<int>(AttachCount), ThreadSlotIndex());
}

// Passed to AllocThreadSlot, which routes thread events back into DllMain with the saved instance.
void DriverThreadEvent(DWORD reason) { DllMain(hInst, reason, nullptr); }

}  // namespace

BOOL DllMain(HINSTANCE hModule, DWORD reason, void* reserved) {
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        hInst = hModule;
        AttachCount = 1;
        XaConnection = 0;
        CreateTrace();
        // Either failure makes the load fail by returning FALSE.
        if (!AllocThreadSlot(DriverThreadEvent)) {
            if (TraceDetail) TraceMsg("ProcessAttach: TlsAlloc error");
            return FALSE;
        }
        if (!GiveThreadBlock()) {
            if (TraceDetail) TraceMsg("ProcessAttach: TlsSetValue error");
            return FALSE;
        }
        TraceReason(reason);
        return TRUE;

    case DLL_THREAD_ATTACH:
        AttachCount += 1;
        if (!GiveThreadBlock() && TraceDetail) TraceMsg("ThreadAttach: TlsSetValue error");
        TraceReason(reason);
        return TRUE;

    case DLL_THREAD_DETACH:
        AttachCount -= 1;
        TraceReason(reason);
        FreeThreadBlock();
        return TRUE;

    case DLL_PROCESS_DETACH:
        AttachCount -= 1;
        TraceReason(reason);
        DeleteTrace();
        FreeThreadBlock();
        FreeThreadSlot();
        return TRUE;
    }
    return TRUE;
}
