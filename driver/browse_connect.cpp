/*
 * Runs SQLBrowseConnect over several calls on one connection. Each call parses the application's
 * key=value pairs into browse slots kept on the DbcRecord: first DSN or DRIVER, then UID, PWD,
 * Account, AccPswd and System. Because the slots persist between calls, each call builds on the
 * last. From what is known it picks a stage and answers with an empty string, a browse string
 * naming what is still needed, or the final connect string. Once every required attribute is
 * present, the final string goes to DriverConnect without a prompt and the slots are cleared. The
 * host system choices come from the network library's names, filtered by WINWKZ.INI.
 */
#include "driver/browse_connect.h"

#include "driver/arg_string.h"
#include "driver/common/password_mask.h"
#include "driver/common/trace.h"
#include "driver/connect.h"
#include "driver/diagnostics.h"
#include "platform/profile.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t kBrowseStringSize = 1024;
// FinalString uses this fixed name after DRIVER= whenever no DSN was browsed; the value stored in
// szBrowseDriver is not used there.
constexpr const char* kBrowseDriverName = "VelmSQL Driver 32bit";

// One accessor per slot, so that the lookup table in AttributeSlotFor can hold plain function
// pointers in a static constexpr array.
char* UidSlot(DbcRecord* dbc) { return dbc->szBrowseUID; }
char* PwdSlot(DbcRecord* dbc) { return dbc->szBrowsePWD; }
char* AccountSlot(DbcRecord* dbc) { return dbc->szBrowseAccount; }
char* AccPswdSlot(DbcRecord* dbc) { return dbc->szBrowseAccPswd; }
char* SystemSlot(DbcRecord* dbc) { return dbc->szBrowseSystem; }

void Store(char* field, size_t size, std::string_view value) {
    // Leaves room for the NUL. For example, with a field size of 8, a 10-byte value keeps its
    // first 7 bytes.
    size_t n = value.size() < size - 1 ? value.size() : size - 1;
    // A key without '=' has no value at all: an empty view whose data is null.
    if (n > 0) std::memcpy(field, value.data(), n);
    field[n] = '\0';
}

bool EqualsNoCase(std::string_view a, const char* b) {
    // The lengths must match first, so "UIDX" does not match "UID". strncasecmp then compares
    // exactly a.size() bytes, ignoring ASCII case.
    return a.size() == std::strlen(b) && strncasecmp(a.data(), b, a.size()) == 0;
}

// The slot of an attribute key after DSN or DRIVER: UID, PWD, Account, AccPswd, System.
char* AttributeSlotFor(DbcRecord* dbc, std::string_view key) {
    struct Row {
        const char* key;
        char* (*field)(DbcRecord*);
    };
    static constexpr Row kRows[] = {{"UID", UidSlot},
                                    {"PWD", PwdSlot},
                                    {"Account", AccountSlot},
                                    {"AccPswd", AccPswdSlot},
                                    {"System", SystemSlot}};
    // The first row that matches wins, and the comparison ignores case, so "uid=" fills the same
    // slot as "UID=".
    for (const Row& row : kRows)
        if (EqualsNoCase(key, row.key)) return row.field(dbc);
    return nullptr;
}

// The browse string of stages 1 and 2; a password shows "?" when empty in stage 1 only.
std::string BrowseString(DbcRecord* dbc, int stage) {
    // Without a chosen system, the choices are offered in braces, for example "System
    // Name={SYS1,SYS2}". An empty list gives "{}".
    std::string out = "System:PCWKZ System Name=";
    if (dbc->szBrowseSystem[0])
        out += dbc->szBrowseSystem;
    else
        out += "{" + BrowseSystemList() + "}";
    auto add = [&](const char* key, const char* label, const char* value, bool isPassword) {
        out += ';';
        out += key;
        out += label;
        out += '=';
        // An empty value shows '?'. An empty password shows '?' only in stage 1; in stage 2
        // nothing follows its '=', so an empty password is accepted there.
        if (value[0])
            out += value;
        else if (!isPassword || stage == 1)
            out += '?';
    };
    add("UID", ":User ID", dbc->szBrowseUID, false);
    add("PWD", ":User Password", dbc->szBrowsePWD, true);
    add("Account", ":Account Name", dbc->szBrowseAccount, false);
    add("AccPswd", ":Account Password", dbc->szBrowseAccPswd, true);
    return out;
}

// The string of the final connect: this browse's data source, or the driver.
std::string FinalString(DbcRecord* dbc) {
    // A browsed DSN takes precedence; otherwise the connect names the driver.
    std::string out = dbc->szBrowseDSN[0] ? std::string("DSN=") + dbc->szBrowseDSN
                                          : std::string("DRIVER=") + kBrowseDriverName;
    const std::pair<const char*, const char*> attributes[] = {{"UID", dbc->szBrowseUID},
                                                              {"PWD", dbc->szBrowsePWD},
                                                              {"Account", dbc->szBrowseAccount},
                                                              {"AccPswd", dbc->szBrowseAccPswd},
                                                              {"System", dbc->szBrowseSystem}};
    for (const auto& [key, value] : attributes) {
        // Empty attributes are left out of the connect string. An empty PWD or AccPswd can reach
        // this point, because Complete allows them.
        if (!value[0]) continue;
        out += ';';
        out += key;
        out += '=';
        out += value;
    }
    return out;
}

bool Complete(const DbcRecord* dbc) {
    // UID and Account must be non-empty and not '?', PWD and AccPswd may be empty but not '?', and
    // System must be non-empty.
    return dbc->szBrowseUID[0] && dbc->szBrowseUID[0] != '?' && dbc->szBrowsePWD[0] != '?' &&
           dbc->szBrowseAccount[0] && dbc->szBrowseAccount[0] != '?' &&
           dbc->szBrowseAccPswd[0] != '?' && dbc->szBrowseSystem[0];
}

}  // namespace

std::string BrowseSystemList() {
    // Starts with a 10-byte buffer. A count of 0 together with a larger reported size means the
    // buffer was too small, so the call is repeated with the reported size until the names fit or
    // the count is non-zero.
    std::vector<char> names(10);
    uint16_t size = static_cast<uint16_t>(names.size());
    uint16_t count = WkzGetSystemNames(names.data(), &size);
    while (count == 0 && size > names.size()) {
        names.resize(size);
        count = WkzGetSystemNames(names.data(), &size);
    }
    std::string list;
    if (count == 0) return list;
    // The names are NUL-separated. The loop stops at an empty name, meaning a double NUL, or at
    // the end of the buffer.
    for (size_t at = 0; at < names.size() && names[at];) {
        size_t end = at;
        while (end < names.size() && names[end]) ++end;
        std::string name(names.data() + at, end - at);
        char database[64] = {};
        platform::GetPrivateProfileString(name.c_str(), "Dbase", "", database, sizeof database,
                                          "WINWKZ.INI");
        // Only systems that have a non-empty Dbase entry in WINWKZ.INI are offered.
        if (database[0]) {
            if (!list.empty()) list += ',';
            list += name;
        }
        at = end + 1;
    }
    return list;
}

SQLRETURN BrowseConnect(DbcRecord* dbc, const SQLCHAR* szConnStrIn, SQLSMALLINT cbConnStrIn,
                        SQLCHAR* szConnStrOut, SQLSMALLINT cbConnStrOutMax,
                        SQLSMALLINT* pcbConnStrOut) {
    // A non-zero Session means the connection is already open, so browsing is refused with 08002.
    if (dbc->Session != 0)
        return FailDbc(dbc, ErrState::k08002, "SQLBrowseConnect: State=08002, connection open");
    std::string_view input;
    if (!ArgString(szConnStrIn, cbConnStrIn, &input))
        return FailDbc(dbc, ErrState::kS1090, "SQLBrowseConnect: State=S1090, invalid length");

    // DSN or DRIVER stored by an earlier call. Stage 0 means neither is known yet, and that call
    // answers with an empty string.
    bool known = dbc->szBrowseDSN[0] || dbc->szBrowseDriver[0];
    int stage = known ? 1 : 0;
    size_t pos = 0;
    while (pos < input.size()) {
        while (pos < input.size() && (input[pos] == ' ' || input[pos] == '*')) ++pos;
        if (pos >= input.size()) break;
        size_t keyEnd = input.find_first_of("=;", pos);
        std::string_view key = input.substr(
            pos, keyEnd == std::string_view::npos ? std::string_view::npos : keyEnd - pos);
        std::string_view value;
        pos = keyEnd == std::string_view::npos ? input.size() : keyEnd + 1;
        if (keyEnd != std::string_view::npos && input[keyEnd] == '=') {
            size_t valueEnd = input.find(';', pos);
            value = input.substr(
                pos, valueEnd == std::string_view::npos ? std::string_view::npos : valueEnd - pos);
            pos = valueEnd == std::string_view::npos ? input.size() : valueEnd + 1;
        }
        // Keys and values are each cut to 255 bytes before any comparison or store.
        if (key.size() > 255) key = key.substr(0, 255);
        if (value.size() > 255) value = value.substr(0, 255);

        if (EqualsNoCase(key, "DSN") || EqualsNoCase(key, "DRIVER")) {
            bool isDsn = EqualsNoCase(key, "DSN");
            // Naming one of DSN or DRIVER when the other was stored earlier is refused. For
            // example, DRIVER=x on the first call followed by DSN=y on the next returns 01S00.
            if (isDsn ? dbc->szBrowseDriver[0] : dbc->szBrowseDSN[0])
                return FailDbc(dbc, ErrState::k01S00,
                               "SQLBrowseConnect: State=01S00, DSN and DRIVER both given");
            if (isDsn)
                Store(dbc->szBrowseDSN, sizeof dbc->szBrowseDSN, value);
            else
                Store(dbc->szBrowseDriver, sizeof dbc->szBrowseDriver, value);
            stage = 1;
            pos = input.size();  // a call that names the data source gives nothing else
            break;
        }
        char* slot = AttributeSlotFor(dbc, key);
        // An unknown key, or any attribute given before a data source is known, is refused with
        // 01S00. Attributes stored earlier in the same call are kept.
        if (!slot || !known)
            return FailDbc(dbc, ErrState::k01S00,
                           "SQLBrowseConnect: State=01S00, attribute refused");
        // A System value starting with '{', the form in which BrowseString offers the list, clears
        // the slot, so the next browse string offers the list again.
        if (slot == dbc->szBrowseSystem && !value.empty() && value[0] == '{')
            dbc->szBrowseSystem[0] = '\0';
        else
            Store(slot, kAttributeValueSize, value);
        stage = 2;
        known = true;
    }
    // Stage 3 is reached only by a call that sets an attribute. A call with empty input, or one
    // that names only the data source, stays at stage 1 even if every slot is filled.
    if (stage == 2 && Complete(dbc)) stage = 3;

    // Without an output buffer the call fails with 01004, but the values parsed above stay stored.
    if (!szConnStrOut || cbConnStrOutMax < 1)
        return FailDbc(dbc, ErrState::k01004, "SQLBrowseConnect: State=01004, no output buffer");
    std::string out = stage == 0   ? std::string()
                      : stage == 3 ? FinalString(dbc)
                                   : BrowseString(dbc, stage);
    // Whatever the stage, the answer is capped at 1023 bytes before tracing and copying.
    if (out.size() >= kBrowseStringSize) out.resize(kBrowseStringSize - 1);
    if (TraceLevel >= 3)
        TraceMsg("SQLBrowseConnect: out=%s, length=%d", MaskConnectString(out).c_str(),
                 static_cast<int>(out.size()));

    size_t max = static_cast<size_t>(cbConnStrOutMax);
    // For example, a 20-byte answer with cbConnStrOutMax 16 copies 15 bytes and a NUL, reports 20,
    // and returns an error. Even at stage 3, no connect follows.
    if (out.size() >= max) {
        if (pcbConnStrOut) *pcbConnStrOut = static_cast<SQLSMALLINT>(out.size());
        std::memcpy(szConnStrOut, out.data(), max - 1);
        szConnStrOut[max - 1] = '\0';
        return FailDbc(dbc, ErrState::k01004, "SQLBrowseConnect: State=01004, output cut");
    }
    // The whole buffer is zero-filled, so the bytes after the answer are NULs too.
    std::memset(szConnStrOut, 0, max);
    std::memcpy(szConnStrOut, out.data(), out.size());
    if (pcbConnStrOut) *pcbConnStrOut = static_cast<SQLSMALLINT>(out.size());
    // Stages 0 to 2 return SQL_NEED_DATA, so the application calls again with the missing values.
    if (stage != 3) return SQL_NEED_DATA;

    // The gathered values go into the connect; they are not kept for a later browse.
    ClearBrowseSlots(dbc);
    std::string connect(out);
    // SQL_DRIVER_NOPROMPT means the driver shows no dialog. The application's output buffer and
    // length are handed on to DriverConnect.
    return DriverConnect(dbc, nullptr, reinterpret_cast<const SQLCHAR*>(connect.c_str()),
                         static_cast<SQLSMALLINT>(connect.size()), szConnStrOut, cbConnStrOutMax,
                         pcbConnStrOut, SQL_DRIVER_NOPROMPT);
}
