#include "netlib/system_list.h"

#include "platform/profile.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace netlib {

namespace {

// WINWKZ.INI values are short; a Host= longer than this is no host name (DNS allows 253).
constexpr DWORD kValueCapacity = 1024;
// The profile module refuses files over 4 MiB, so the section list never exceeds that.
constexpr size_t kListLimit = (4u << 20) + 2;

std::string ReadValue(const std::string& section, const char* key) {
    std::string value(kValueCapacity, '\0');
    const DWORD n = platform::GetPrivateProfileString(section.c_str(), key, "", value.data(),
                                                      kValueCapacity, kSystemsFile);
    value.resize(n);
    return value;
}

// The whole port value must be a decimal number from 1 to 65535: "80x" or "0" are typing
// mistakes better reported as an unknown system than dialled.
std::optional<uint16_t> ParsePort(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 0xFFFF) return std::nullopt;
    return static_cast<uint16_t>(value);
}

char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool SortsBefore(const std::string& a, const std::string& b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const auto ua = static_cast<unsigned char>(AsciiUpper(a[i]));
        const auto ub = static_cast<unsigned char>(AsciiUpper(b[i]));
        if (ua != ub) return ua < ub;
    }
    if (a.size() != b.size()) return a.size() < b.size();
    return a < b;
}

}  // namespace

std::optional<SystemAddress> LookUpSystem(const std::string& system) {
    if (system.empty()) return std::nullopt;
    SystemAddress address;
    address.host = ReadValue(system, "Host");
    const std::optional<uint16_t> port = ParsePort(ReadValue(system, "Port"));
    if (address.host.empty() || !port) return std::nullopt;
    address.port = *port;
    return address;
}

std::vector<std::string> SystemNames() {
    // The profile module cuts a list that does not fit and then returns size - 2; a result
    // with room to spare is the whole list.
    std::string list(4096, '\0');
    DWORD n = 0;
    for (;;) {
        n = platform::GetPrivateProfileString(nullptr, nullptr, "", list.data(),
                                              static_cast<DWORD>(list.size()), kSystemsFile);
        if (n + 2 < list.size() || list.size() >= kListLimit) break;
        list.resize(std::min(list.size() * 2, kListLimit));
    }
    // The list is ours now, but still read within its length: entries end at a NUL.
    std::vector<std::string> names;
    std::string_view rest(list.data(), n);
    while (!rest.empty()) {
        const size_t end = rest.find('\0');
        const std::string_view name = rest.substr(0, end);
        if (!name.empty()) names.emplace_back(name);
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    std::sort(names.begin(), names.end(), SortsBefore);
    return names;
}

}  // namespace netlib
