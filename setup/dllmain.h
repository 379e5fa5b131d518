// The setup library's entry point, called with the loader's reasons like the driver's: it
// keeps the module handle and gives each thread the zero-filled per-thread block of the
// common modules. The setup never traces, so the blocks stay unused.
#pragma once

#include "platform/wintypes.h"

BOOL DllMain(HINSTANCE hModule, DWORD reason, void* reserved);
