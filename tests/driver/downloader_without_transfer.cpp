// A downloader library that lost the definition of DLDTransfer: it offers the version check
// alone. Test-only: the driver must refuse to load beside it.
#include "downloader/downloader.h"

int32_t DLDVersionChk(uint16_t, char* buffer, int32_t* length) {
    if (buffer && length && *length > 0) buffer[0] = '\0';
    if (length) *length = 0;
    return 0;
}
