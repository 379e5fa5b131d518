// The downloader library's exports, called by the driver's update check.
#pragma once

#include <cstdint>

#define DLD_EXPORT extern "C" __attribute__((visibility("default")))

// Asks the host which driver version it offers: the text lands in `buffer` (capacity
// *length on entry) and *length becomes its length; an empty text means nothing is offered.
DLD_EXPORT int32_t DLDVersionChk(uint16_t session, char* buffer, int32_t* length);

// Fetches and unpacks the driver image of `version` under `folder`; `settings` is a
// 1024-byte buffer holding the settings-file name. 0 when the user dealt with the version.
DLD_EXPORT int32_t DLDTransfer(uint16_t session, const char* folder, const char* version,
                               char* settings);
