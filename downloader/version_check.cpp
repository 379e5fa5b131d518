// The version check and image transfer are not built yet: the library answers that the host
// offers nothing, so the driver's update check never starts a transfer.
#include "downloader/downloader.h"

int32_t DLDVersionChk(uint16_t session, char* buffer, int32_t* length) {
    if (buffer && length && *length > 0) buffer[0] = '\0';
    if (length) *length = 0;
    return 0;
}

int32_t DLDTransfer(uint16_t session, const char* folder, const char* version, char* settings) {
    return -1;
}
