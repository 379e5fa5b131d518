/*
 * Definitions of the process-wide values, each starting null, zero or false.
 */
#include "driver/common/process_state.h"

HINSTANCE hInst = nullptr;
Relaxed<int32_t> AttachCount{0};
Relaxed<int32_t> XaConnection{0};
Relaxed<int32_t> LastAPI{0};
Relaxed<bool> StartupFailed{false};
