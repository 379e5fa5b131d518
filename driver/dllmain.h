// The driver library's entry point, called with the loader's reasons: process attach and
// detach from the library's constructor and destructor, thread attach when a thread first
// needs its trace block, thread detach when a thread holding one exits.
#pragma once

#include "platform/wintypes.h"

BOOL DllMain(HINSTANCE hModule, DWORD reason, void* reserved);
