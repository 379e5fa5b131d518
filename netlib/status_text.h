// The library's English text for each status, for MqcError.
#pragma once

#include <cstdint>
#include <string>

namespace netlib {

// The text of a known status, or "Unknown network status 0xNNNN".
std::string StatusText(uint16_t status);

}  // namespace netlib
