/*
 * Reports version 4.0 with a platform id held atomically; SetReportedPlatformId swaps that id,
 * changing what later GetVersionExA calls report.
 */
#include "platform/system_info.h"

#include <atomic>

namespace {
std::atomic<DWORD> gPlatformId{VER_PLATFORM_WIN32_NT};
}  // namespace

BOOL GetVersionExA(LPOSVERSIONINFOA info) {
    if (!info || info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA)) return FALSE;
    *info = OSVERSIONINFOA{};
    info->dwOSVersionInfoSize = sizeof(OSVERSIONINFOA);
    info->dwMajorVersion = 4;
    info->dwMinorVersion = 0;
    info->dwPlatformId = gPlatformId.load();
    return TRUE;
}

namespace platform {
DWORD SetReportedPlatformId(DWORD id) { return gPlatformId.exchange(id); }
}  // namespace platform
