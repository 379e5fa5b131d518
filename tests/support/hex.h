// Bytes as uppercase hexadecimal text, the form the emulator's controls and record use.
#pragma once

#include <string>

namespace testsupport {

inline std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

}  // namespace testsupport
