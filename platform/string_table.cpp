/*
 * Keeps one process-wide list of string entries, each paired with its instance, guarded by one
 * mutex. RegisterStringTable adds a table's entries and skips any it already holds, and LoadString
 * searches that list and copies the first matching entry's text.
 */
#include "platform/dialog.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace {

struct StringRegistry {
    std::mutex lock;
    std::vector<std::pair<HINSTANCE, const platform::StringResource*>> strings;
};

StringRegistry& Strings() {
    static StringRegistry registry;
    return registry;
}

}  // namespace

namespace platform {

void RegisterStringTable(HINSTANCE instance, const StringResource* strings, size_t count) {
    StringRegistry& registry = Strings();
    std::lock_guard<std::mutex> hold(registry.lock);
    for (size_t i = 0; i < count; ++i) {
        // Entries are compared by instance and element address, so registering the same table
        // again adds nothing. Two entries with one id both stay, and the earlier one wins.
        const auto entry = std::make_pair(instance, &strings[i]);
        if (std::find(registry.strings.begin(), registry.strings.end(), entry) ==
            registry.strings.end())
            registry.strings.push_back(entry);
    }
}

}  // namespace platform

int LoadString(HINSTANCE instance, UINT id, LPSTR buffer, int capacity) {
    if (!buffer || capacity <= 0) return 0;
    buffer[0] = '\0';
    StringRegistry& registry = Strings();
    std::lock_guard<std::mutex> hold(registry.lock);
    for (const auto& [owner, string] : registry.strings) {
        if (owner != instance || string->id != id) continue;
        // Capacity 4 with text "Hello" gives room 3, so "Hel" is copied and 3 is returned.
        const size_t room = static_cast<size_t>(capacity) - 1;
        const size_t length = std::min(std::strlen(string->text), room);
        std::memcpy(buffer, string->text, length);
        buffer[length] = '\0';
        return static_cast<int>(length);
    }
    // No match leaves an empty string in the buffer.
    return 0;
}
