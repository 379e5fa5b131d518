// WINWKZ.INI, the network library's list of host systems, as any bytes: the sorted names, each
// system's address (Host= and a Port= of 1 to 65535), and the list as WkzGetSystemNames hands
// it out, asked with a buffer too small and then with the size it said.
#include "fuzz/fuzz_support.h"
#include "netlib/operations.h"
#include "netlib/system_list.h"

#include <cstring>
#include <string>
#include <vector>

namespace {
constexpr size_t kMaxInput = 4096;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& folder = fuzzsupport::ConfigFolder();
    if (size > kMaxInput) return 0;
    fuzzsupport::WriteWhole(folder + "/" + netlib::kSystemsFile, fuzzsupport::AsText(data, size));

    const std::vector<std::string> names = netlib::SystemNames();
    for (size_t i = 0; i < names.size() && i < 4; ++i) {
        if (names[i].empty()) fuzzsupport::Broken("an empty system name");
        if (const auto address = netlib::LookUpSystem(names[i])) {
            if (address->host.empty() || address->port == 0)
                fuzzsupport::Broken("an address without host or port");
        }
    }

    uint16_t needed = 1;
    if (netlib::CopySystemNames(nullptr, &needed) != 0) fuzzsupport::Broken("names without room");
    if (needed == 0) return 0;
    std::vector<char> buffer(needed);
    uint16_t size16 = needed;
    const uint16_t count = netlib::CopySystemNames(buffer.data(), &size16);
    if (count == 0 || size16 != needed) fuzzsupport::Broken("the size asked for did not do");
    // Exactly `count` names, each closed by a NUL, and the empty name that ends the list.
    size_t at = 0;
    for (uint16_t i = 0; i < count; ++i) {
        const size_t length = strnlen(buffer.data() + at, needed - at);
        if (length == 0 || at + length >= needed) fuzzsupport::Broken("a name out of place");
        at += length + 1;
    }
    if (at + 1 != needed || buffer[at] != '\0') fuzzsupport::Broken("the list's end");
    return 0;
}
