// The host systems of WINWKZ.INI: one section per system, with Host= and Port=. Read
// through the platform's one private-profile module, afresh on every call, so an edited file
// counts from the next connect on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace netlib {

constexpr const char* kSystemsFile = "WINWKZ.INI";

struct SystemAddress {
    std::string host;
    uint16_t port = 0;
};

// The address of `system` (its section found without regard to case); nothing when the
// section, its Host or a Port of 1 to 65535 is missing.
std::optional<SystemAddress> LookUpSystem(const std::string& system);

// The section names, each once, sorted by their bytes after ASCII upper-casing (ties, names
// that differ only in non-ASCII case, by their raw bytes), so "alpha" and "ALPHA2" sort as
// a user reading them expects.
std::vector<std::string> SystemNames();

}  // namespace netlib
