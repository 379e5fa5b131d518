// ODBC.INI as the setup tests see it: the file's sections read straight from disk (the
// installer library caches its own reads), and attribute lists built from entries.
#pragma once

#include "tests/support/temp_dir.h"

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

// The lines of each section, in file order, without blank lines.
inline std::map<std::string, std::vector<std::string>> IniSections(const std::string& path) {
    std::map<std::string, std::vector<std::string>> sections;
    std::istringstream in(ReadFile(path));
    std::string line;
    std::vector<std::string>* current = nullptr;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        if (line.front() == '[' && line.back() == ']') {
            current = &sections[line.substr(1, line.size() - 2)];
            continue;
        }
        if (current) current->push_back(line);
    }
    return sections;
}

// The value of `key` in a section's lines; nullopt when the key is missing.
inline std::optional<std::string> IniValue(const std::vector<std::string>& lines,
                                           const std::string& key) {
    for (const std::string& line : lines)
        if (line.compare(0, key.size() + 1, key + "=") == 0) return line.substr(key.size() + 1);
    return std::nullopt;
}

// An installer attribute list: each entry closed by a NUL, the list by one more.
inline std::string Attributes(const std::vector<std::string>& entries) {
    std::string list;
    for (const std::string& e : entries) list += e + '\0';
    return list + '\0';
}

}  // namespace testsupport
