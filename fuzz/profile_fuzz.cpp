// A settings file (velmsql.ini, WINWKZ.INI) as whoever can write the settings folder leaves
// it: any bytes. Each run writes the input as the file, reads it back the ways the readers do
// (section list, key lists, values, numbers, into small and large buffers), then makes one
// edit the way the writer does and checks that the edit reads back.
#include "fuzz/fuzz_support.h"
#include "platform/profile.h"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr size_t kMaxInput = 4096;
constexpr const char* kFile = "fuzz.ini";
constexpr const char* kWritten = "written value";

// The NUL-separated list the profile module returned, as names.
std::vector<std::string> Names(const char* list, DWORD n, DWORD size) {
    if (n >= size) fuzzsupport::Broken("list result not below its buffer size");
    std::vector<std::string> names;
    for (DWORD at = 0; at < n;) {
        const size_t length = strnlen(list + at, n - at);
        if (length == 0) break;
        names.emplace_back(list + at, length);
        at += static_cast<DWORD>(length) + 1;
    }
    return names;
}

void CheckValue(const char* out, DWORD n, DWORD size) {
    if (size == 0) return;
    if (n >= size || out[n] != '\0') fuzzsupport::Broken("value not closed within its buffer");
}

std::string ValueOr(const std::string& section, const std::string& key, const char* def) {
    char out[512];
    const DWORD n = platform::GetPrivateProfileString(section.c_str(), key.c_str(), def, out,
                                                      sizeof out, kFile);
    CheckValue(out, n, sizeof out);
    return std::string(out, n);
}

// The key's value; nothing when the key is missing (two defaults tell a value that happens to
// equal one of them from a missing key).
std::optional<std::string> Value(const std::string& section, const std::string& key) {
    std::string value = ValueOr(section, key, "\x01");
    if (value == "\x01" && ValueOr(section, key, "\x02") == "\x02") return std::nullopt;
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& folder = fuzzsupport::ConfigFolder();
    if (size < 1 || size > kMaxInput) return 0;
    const uint8_t choice = data[0];
    fuzzsupport::WriteWhole(folder + "/" + kFile, fuzzsupport::AsText(data + 1, size - 1));

    // Small buffers cut lists and values: 1 to 8 bytes, chosen by the input.
    const DWORD small = 1u + (choice & 7u);
    std::vector<char> cut(small);
    CheckValue(cut.data(),
               platform::GetPrivateProfileString(nullptr, nullptr, "", cut.data(), small, kFile),
               small);

    std::vector<char> list(8192);
    DWORD n = platform::GetPrivateProfileString(nullptr, nullptr, "", list.data(),
                                                static_cast<DWORD>(list.size()), kFile);
    const std::vector<std::string> sections =
        Names(list.data(), n, static_cast<DWORD>(list.size()));
    std::string firstSection, firstKey;
    for (size_t s = 0; s < sections.size() && s < 3; ++s) {
        n = platform::GetPrivateProfileString(sections[s].c_str(), nullptr, "", list.data(),
                                              static_cast<DWORD>(list.size()), kFile);
        const std::vector<std::string> keys =
            Names(list.data(), n, static_cast<DWORD>(list.size()));
        for (size_t k = 0; k < keys.size() && k < 3; ++k) {
            if (!Value(sections[s], keys[k])) fuzzsupport::Broken("a listed key reads as missing");
            platform::GetPrivateProfileInt(sections[s].c_str(), keys[k].c_str(), -7, kFile);
            const DWORD got = platform::GetPrivateProfileString(
                sections[s].c_str(), keys[k].c_str(), "", cut.data(), small, kFile);
            CheckValue(cut.data(), got, small);
        }
        if (s == 0) {
            firstSection = sections[0];
            if (!keys.empty()) firstKey = keys[0];
        }
    }

    // One edit of the file as it stands, checked by reading it back.
    if (firstSection.empty()) firstSection = "Fuzz";
    if (firstKey.empty()) firstKey = "Key";
    switch ((choice >> 3) % 4) {
    case 0:
        if (platform::WritePrivateProfileString(firstSection.c_str(), firstKey.c_str(), kWritten,
                                                kFile) &&
            Value(firstSection, firstKey) != kWritten)
            fuzzsupport::Broken("a written value does not read back");
        break;
    case 1:
        if (platform::WritePrivateProfileString(firstSection.c_str(), "NewKey", kWritten, kFile) &&
            Value(firstSection, "NewKey") != kWritten)
            fuzzsupport::Broken("an added key does not read back");
        break;
    case 2:
        if (platform::WritePrivateProfileString(firstSection.c_str(), firstKey.c_str(), nullptr,
                                                kFile) &&
            Value(firstSection, firstKey))
            fuzzsupport::Broken("a deleted key still reads");
        break;
    case 3:
        if (platform::WritePrivateProfileString(firstSection.c_str(), nullptr, nullptr, kFile) &&
            Value(firstSection, firstKey))
            fuzzsupport::Broken("a key of a deleted section still reads");
        break;
    }
    return 0;
}
