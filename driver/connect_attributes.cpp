#include "driver/connect_attributes.h"

#include "driver/common/password_mask.h"
#include "driver/common/password_scrambler.h"
#include "driver/common/trace.h"
#include "driver/wire_text.h"

#include <cstring>
#include <mutex>

namespace {

constexpr const char* kDefaultDSN = "Default";
constexpr size_t kConnStringMax = sizeof(DbcRecord::szConnString) - 1;

// A slot or profile buffer as text, never looking past its 256 bytes.
std::string_view BufferText(const char* buffer) {
    return std::string_view(buffer, strnlen(buffer, kAttributeValueSize));
}

std::string_view SlotText(const SetupDlgRecord* rec, int slot) {
    return BufferText(rec->aSlot[slot].szValue);
}

char SeedOf(const SetupDlgRecord* rec, int slot) {
    std::string_view name = SlotText(rec, slot);
    return name.empty() ? '\0' : name.back();
}

// The installer library reads profiles through static state of its own, so two threads
// inside its profile functions at once corrupt each other's answers. Every call the driver
// makes into it holds this one lock, whichever connection it works for.
std::mutex& InstallerLibraryLock() {
    static std::mutex lock;
    return lock;
}

// One key of the data source's section into a 256-byte target. The call's result says
// nothing useful (a missing key gives the empty default), so it is not looked at; the last
// byte is closed in case the library ever fills the buffer to the brim.
void ReadIniKey(const SetupDlgRecord* rec, int slot, char* target) {
    {
        std::lock_guard<std::mutex> lock(InstallerLibraryLock());
        SQLGetPrivateProfileString(rec->aSlot[kSlotDSN].szValue, AttributeKeywords[slot].szKey, "",
                                   target, kAttributeValueSize, kOdbcIniFile);
    }
    target[kAttributeValueSize - 1] = '\0';
}

void ReadIfEmpty(SetupDlgRecord* rec, int slot) {
    if (rec->aSlot[slot].szValue[0] == '\0') ReadIniKey(rec, slot, rec->aSlot[slot].szValue);
}

// A password slot left empty by the caller takes the stored value's clear text.
void ReadStoredPassword(SetupDlgRecord* rec, int slot, int seedSlot) {
    char stored[kAttributeValueSize];
    ReadIniKey(rec, slot, stored);
    std::string_view text = BufferText(stored);
    if (text.empty()) return;
    DecryptPassword(SeedOf(rec, seedSlot), static_cast<int32_t>(text.size()), stored,
                    rec->aSlot[slot].szValue);
}

// Appends to the connection's string until its 1023 characters are used up, even in the
// middle of a keyword or value.
class ConnStringWriter {
public:
    explicit ConnStringWriter(char* target) : target_(target) { target_[0] = '\0'; }
    void Append(std::string_view text) {
        size_t n = text.size() < kConnStringMax - length_ ? text.size() : kConnStringMax - length_;
        std::memcpy(target_ + length_, text.data(), n);
        length_ += n;
        target_[length_] = '\0';
    }
    size_t Length() const { return length_; }

private:
    char* target_;
    size_t length_ = 0;
};

}  // namespace

void ParseConnectString(std::string_view text, SetupDlgRecord* rec) {
    size_t nul = text.find('\0');
    if (nul != std::string_view::npos) text = text.substr(0, nul);
    ReplyReader in(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    for (;;) {
        unsigned char c;
        do {
            if (!in.Byte(&c)) return;
        } while (c == ';');
        in.Seek(in.Position() - 1);
        // The key runs to the next '=' across any ';', so a field without '=' swallows the
        // next field's key and neither matches.
        std::string_view key;
        if (!in.Field('=', &key)) return;
        std::string_view value = in.Until(";");
        int slot = KeywordSlot(key);
        if (slot >= 0) {
            SetSlot(rec->aSlot[slot], value);
            rec->aSlot[slot].fGiven = 1;
        }
        if (!in.Byte(&c)) return;
    }
}

int16_t GetIniInfo(SetupDlgRecord* rec) {
    // An empty section name would make the installer library match any section.
    if (rec->aSlot[kSlotDSN].szValue[0] == '\0') SetSlot(rec->aSlot[kSlotDSN], kDefaultDSN);

    ReadIfEmpty(rec, kSlotSystem);

    ReadIfEmpty(rec, kSlotUID);
    char stored[kAttributeValueSize];
    ReadIniKey(rec, kSlotUID, stored);
    // The stored password belongs to the stored user id; another user id never gets it.
    if (BufferText(stored) == SlotText(rec, kSlotUID) && rec->aSlot[kSlotPWD].szValue[0] == '\0')
        ReadStoredPassword(rec, kSlotPWD, kSlotUID);

    if (rec->aSlot[kSlotAccount].szValue[0] != '\0') {
        ReadIniKey(rec, kSlotAccount, stored);
        if (BufferText(stored) != SlotText(rec, kSlotAccount)) {
            if (IsTraceDetail())
                TraceMsg("GetIniInfo: Account differs from the one stored for DSN=%s",
                         rec->aSlot[kSlotDSN].szValue);
            return 0;
        }
    } else {
        ReadIniKey(rec, kSlotAccount, rec->aSlot[kSlotAccount].szValue);
    }
    if (rec->aSlot[kSlotAccPswd].szValue[0] == '\0')
        ReadStoredPassword(rec, kSlotAccPswd, kSlotAccount);

    ReadIfEmpty(rec, kSlotLogfile);
    ReadIfEmpty(rec, kSlotLogitem);
    ReadIfEmpty(rec, kSlotLogoption);
    rec->wLogBits =
        HostLoggingAllowed() ? static_cast<uint16_t>(LeadingInt(SlotText(rec, kSlotLogoption))) : 0;

    ReadIfEmpty(rec, kSlotServerVer);
    return 1;
}

void GenConnectString(DbcRecord* dbc, SetupDlgRecord* rec, char* szConnStrOut,
                      SQLSMALLINT cbConnStrOutMax, SQLSMALLINT* pcbConnStrOut) {
    ConnStringWriter out(dbc->szConnString);
    for (const AttributeKeyword* row = AttributeKeywords; row->szKey[0]; ++row) {
        std::string_view value = SlotText(rec, row->iSlot);
        if (row->iSlot == kSlotDescription || value.empty()) continue;
        out.Append(row->szKey);
        out.Append("=");
        out.Append(value);
        out.Append(";");
    }
    std::string_view full(dbc->szConnString, out.Length());
    if (IsTraceDetail()) TraceMsg("GenConnectString: %s", MaskConnectString(full).c_str());

    if (!szConnStrOut) return;
    // No room even for the NUL: the caller's buffer is left alone and learns the length.
    if (cbConnStrOutMax <= 0) {
        if (pcbConnStrOut) *pcbConnStrOut = static_cast<SQLSMALLINT>(full.size());
        if (IsTraceDetail()) TraceMsg("GenConnectString: no room, nothing copied");
        return;
    }
    bool cut = full.size() >= static_cast<size_t>(cbConnStrOutMax);
    std::string_view copied = cut ? full.substr(0, static_cast<size_t>(cbConnStrOutMax) - 1) : full;
    std::memcpy(szConnStrOut, copied.data(), copied.size());
    szConnStrOut[copied.size()] = '\0';
    if (pcbConnStrOut) *pcbConnStrOut = static_cast<SQLSMALLINT>(copied.size());
    if (IsTraceDetail())
        TraceMsg("GenConnectString: %s copy: %s", cut ? "cut" : "whole",
                 MaskConnectString(copied).c_str());
}
