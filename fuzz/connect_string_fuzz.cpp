// A connection string as an application passes it to SQLDriverConnect: any bytes, any length.
#include "driver/common/setup_record.h"
#include "driver/connect_attributes.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SetupDlgRecord rec{};
    ParseConnectString(std::string_view(reinterpret_cast<const char*>(data), size), &rec);
    return 0;
}
