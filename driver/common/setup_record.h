// The connection-attribute record: the twelve attributes of a connection, one slot each in
// the order of the keyword table, as connection-string keywords, data-source keys of
// ODBC.INI and keys of the setup library's attribute list all name them.
#pragma once

#include "platform/wintypes.h"

#include <cstdint>
#include <string_view>

constexpr int kAttributeValueSize = 256;  // 255 characters and a NUL
// The data-source store's name for the installer library's profile calls.
constexpr const char* kOdbcIniFile = "ODBC.INI";

enum AttributeSlotIndex : int {
    kSlotDriver = 0,
    kSlotDSN = 1,
    kSlotDescription = 2,
    kSlotSystem = 3,
    kSlotAccount = 4,
    kSlotAccPswd = 5,
    kSlotUID = 6,
    kSlotPWD = 7,
    kSlotLogfile = 8,
    kSlotLogitem = 9,
    kSlotLogoption = 10,
    kSlotServerVer = 11,
    kAttributeCount = 12,
};

struct AttributeSlot {
    int32_t fGiven;  // came from a connection string or a setup attribute list
    char szValue[kAttributeValueSize];
};

struct SetupDlgRecord {
    HWND hwndParent;
    const char* lpszDriver;
    AttributeSlot aSlot[kAttributeCount];
    char szOldDSN[33];
    int32_t fNewDSN;
    int32_t fDefaultDSN;
    uint16_t wLogBits;  // bit 0 log input, bit 1 log output
};

struct AttributeKeyword {
    char szKey[12];
    int32_t iSlot;
};

// The twelve keywords in slot order, closed by a row with an empty keyword.
extern const AttributeKeyword AttributeKeywords[kAttributeCount + 1];

// The slot a key names: equal to a keyword in any letter case, first match in table order;
// a key of 12 or more characters names none. -1 when it names none.
int KeywordSlot(std::string_view key);

// Copies `value` into a slot, cut to 255 characters.
void SetSlot(AttributeSlot& slot, std::string_view value);

// velmsql.ini [Options] HostLogging, read again at every use: non-zero lets a data source's
// log option count and shows the dialogs' Logging button.
int HostLoggingAllowed();
