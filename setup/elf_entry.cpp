// The loader's process attach and detach for the setup library. Only the library is built
// with this file: tests that link the setup's core call DllMain themselves.
#include "driver/common/process_state.h"
#include "setup/dllmain.h"

#include <dlfcn.h>

namespace {

__attribute__((constructor)) void LibraryLoad() {
    Dl_info info = {};
    HINSTANCE self =
        dladdr(reinterpret_cast<void*>(&LibraryLoad), &info) ? info.dli_fbase : nullptr;
    // A constructor cannot refuse the load; ConfigDSN refuses instead.
    if (!DllMain(self, DLL_PROCESS_ATTACH, nullptr)) StartupFailed = true;
}

__attribute__((destructor)) void LibraryUnload() { DllMain(hInst, DLL_PROCESS_DETACH, nullptr); }

}  // namespace
