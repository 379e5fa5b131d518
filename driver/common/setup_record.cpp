/*
 * Maps keys to slots of the connection-attribute record by scanning the keyword table, copies
 * values into slots with truncation, and reads the HostLogging option from the driver's options
 * file.
 */
#include "driver/common/setup_record.h"

#include "driver/common/trace.h"
#include "platform/profile.h"

#include <cstring>

const AttributeKeyword AttributeKeywords[kAttributeCount + 1] = {
    {"DRIVER", kSlotDriver},
    {"DSN", kSlotDSN},
    {"Description", kSlotDescription},
    {"System", kSlotSystem},
    {"Account", kSlotAccount},
    {"AccPswd", kSlotAccPswd},
    {"UID", kSlotUID},
    {"PWD", kSlotPWD},
    {"Logfile", kSlotLogfile},
    {"Logitem", kSlotLogitem},
    {"Logoption", kSlotLogoption},
    {"ServerVer", kSlotServerVer},
    {"", 0},
};

int KeywordSlot(std::string_view key) {
    // Keywords fit szKey with their NUL, so they hold at most 11 characters; a key of 12 or more
    // cannot match.
    if (key.size() >= sizeof(AttributeKeyword::szKey)) return -1;
    for (const AttributeKeyword* row = AttributeKeywords; row->szKey[0]; ++row) {
        std::string_view keyword(row->szKey);
        // Comparing lengths first makes the match exact, so "DS" never matches "DSN".
        if (keyword.size() == key.size() &&
            strncasecmp(keyword.data(), key.data(), key.size()) == 0)
            return row->iSlot;
    }
    return -1;
}

void SetSlot(AttributeSlot& slot, std::string_view value) {
    // A 300-character value keeps its first 255 characters, with the NUL at index 255.
    size_t n = value.size() < kAttributeValueSize - 1 ? value.size() : kAttributeValueSize - 1;
    std::memcpy(slot.szValue, value.data(), n);
    slot.szValue[n] = '\0';
}

int HostLoggingAllowed() {
    return platform::GetPrivateProfileInt(kOptionsSection, "HostLogging", 0, kDriverIniFile);
}
