// Names compared without regard to letter case (settings-file sections and keys, combo box
// entries, connection-string keywords) fold ASCII letters only, whatever locale the
// application set, so a name matches the same way in every process.
#pragma once

#include <cstddef>
#include <string_view>

namespace platform {

constexpr char AsciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr bool IEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    }
    return true;
}

}  // namespace platform
