// Process-wide values of a library that compiles in the common modules. Each library
// (driver, setup) has its own copy, since the symbols are hidden.
#pragma once

#include "driver/common/relaxed.h"
#include "platform/wintypes.h"

#include <cstdint>

// The library's own module handle (its load address), kept at process attach.
extern HINSTANCE hInst;
// 1 at process attach, one more per thread that got a trace block, one less per thread
// detach and at process detach. Reported in detail trace lines only.
extern Relaxed<int32_t> AttachCount;
// Set once by GetXaSwitch and never cleared: connections go to the XA server process and
// trace lines begin with '#'.
extern Relaxed<int32_t> XaConnection;
// SQL_API number of the ODBC function last entered by any thread; shown in trace lines.
extern Relaxed<int32_t> LastAPI;
// The loader cannot refuse a library on Linux: a failed process attach sets this instead,
// and SQLAllocEnv then fails.
extern Relaxed<bool> StartupFailed;
