// What the system says about itself: GetVersionExA. The platform reported is the NT one (2);
// a test may have it report another, to reach the code paths of the older platform.
#pragma once

#include "platform/wintypes.h"

#ifndef VELM_WINTYPES_VERSION
#define VELM_WINTYPES_VERSION
struct OSVERSIONINFOA {
    DWORD dwOSVersionInfoSize;  // the caller sets it to sizeof(OSVERSIONINFOA)
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    char szCSDVersion[128];
};
typedef OSVERSIONINFOA* LPOSVERSIONINFOA;
#endif

constexpr DWORD VER_PLATFORM_WIN32_WINDOWS = 1;
constexpr DWORD VER_PLATFORM_WIN32_NT = 2;

// FALSE when the structure's size field is not its size.
BOOL GetVersionExA(LPOSVERSIONINFOA info);

namespace platform {
// The platform id GetVersionExA reports from now on; returns the previous one.
DWORD SetReportedPlatformId(DWORD id);
}  // namespace platform
