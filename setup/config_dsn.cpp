#include "setup/config_dsn.h"

#include "driver/common/password_scrambler.h"
#include "driver/common/process_state.h"
#include "platform/dialog.h"
#include "platform/folder_lock.h"
#include "platform/odbc_files.h"
#include "resources/setup_dialogs.h"
#include "setup/config_dialog.h"

#include <strings.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr size_t kDsnMax = sizeof(SetupDlgRecord::szOldDSN) - 1;  // 32
// The stored form of a clear password of up to 255 characters: the marker, one character
// per clear character, the NUL.
constexpr size_t kStoredFormSize = kAttributeValueSize + 1;
// A box text: the longest string of the table with a 255-character name in place of its %s.
constexpr int kStringMax = 255;
constexpr size_t kBoxTextSize = kStringMax + kAttributeValueSize;

// Changes of data sources take turns in the folder where their odbc.ini really is: the
// installer library rewrites the whole file at every write without a lock of its own, so two
// processes that add or change data sources at once lose each other's sections, also when they
// reach the file by different names. A holder keeps the lock for a few writes of the file.
constexpr std::chrono::seconds kDataSourceLockLimit{10};

struct FreeRecord {
    void operator()(SetupDlgRecord* rec) const { std::free(rec); }
};

char* Slot(SetupDlgRecord& rec, int slot) { return rec.aSlot[slot].szValue; }
std::string_view SlotText(const SetupDlgRecord& rec, int slot) {
    return std::string_view(rec.aSlot[slot].szValue,
                            strnlen(rec.aSlot[slot].szValue, kAttributeValueSize - 1));
}
bool Given(const SetupDlgRecord& rec, int slot) { return rec.aSlot[slot].fGiven != 0; }

// The seed of a password: the last character of the account name or user id beside it.
char SeedOf(const SetupDlgRecord& rec, int slot) {
    std::string_view text = SlotText(rec, slot);
    return text.empty() ? '\0' : text.back();
}

// The installer's profile writer keeps CR and LF raw, so such a value would add keys or a
// section of its own; no control character of any kind, DEL included, goes into ODBC.INI.
bool HoldsControlChar(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == '\x7F') return true;
    return false;
}

// Tells the caller of the installer which keyword's value was refused; never the value, which
// may be a password.
void PostControlCharError(int slot) {
    const std::string message = std::string("Invalid value for keyword ") +
                                AttributeKeywords[slot].szKey + ": it holds a control character";
    SQLPostInstallerError(ODBC_ERROR_INVALID_KEYWORD_VALUE, message.c_str());
}

// The installer trims the edge blanks of every value it writes and of a new section's name.
// The account name and the user id seed the passwords, so the seeds must come from what the
// file will hold; the data-source name must be the one the section is written under.
void TrimBlanks(AttributeSlot& slot) {
    std::string_view text(slot.szValue, strnlen(slot.szValue, kAttributeValueSize - 1));
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    std::memmove(slot.szValue, text.data(), text.size());
    slot.szValue[text.size()] = '\0';
}

void ReadKey(const SetupDlgRecord& rec, int slot, char* target) {
    SQLGetPrivateProfileString(rec.szOldDSN, AttributeKeywords[slot].szKey, "", target,
                               kAttributeValueSize, kOdbcIniFile);
    target[kAttributeValueSize - 1] = '\0';
}

void ReadIfNotGiven(SetupDlgRecord& rec, int slot) {
    if (!Given(rec, slot)) ReadKey(rec, slot, Slot(rec, slot));
}

// A password not given takes the clear text of the stored one.
void ReadPasswordIfNotGiven(SetupDlgRecord& rec, int slot, int seedSlot) {
    if (Given(rec, slot)) return;
    char stored[kAttributeValueSize];
    ReadKey(rec, slot, stored);
    DecryptPassword(SeedOf(rec, seedSlot), static_cast<int32_t>(std::strlen(stored)), stored,
                    Slot(rec, slot));
}

// Everything the data source keeps, read from its old section for what the attribute list
// did not give. Only the section the caller named is read: an empty section name would
// match any section of the file.
void ReadOldSection(SetupDlgRecord& rec) {
    if (rec.szOldDSN[0] == '\0') return;
    ReadIfNotGiven(rec, kSlotDescription);
    ReadIfNotGiven(rec, kSlotSystem);
    ReadIfNotGiven(rec, kSlotAccount);
    ReadPasswordIfNotGiven(rec, kSlotAccPswd, kSlotAccount);
    ReadIfNotGiven(rec, kSlotUID);
    ReadPasswordIfNotGiven(rec, kSlotPWD, kSlotUID);
    ReadIfNotGiven(rec, kSlotLogfile);
    ReadIfNotGiven(rec, kSlotLogitem);
    ReadIfNotGiven(rec, kSlotLogoption);
    ReadIfNotGiven(rec, kSlotServerVer);
}

// The decimal value of Logoption: leading blanks, an optional sign, the digits.
uint16_t LogBits(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && text[i] == ' ') ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    uint32_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = (value * 10 + static_cast<uint32_t>(text[i] - '0')) & 0xFFFF;
    return static_cast<uint16_t>(negative ? (0x10000 - value) & 0xFFFF : value);
}

// The failure box: string `format` with the data source's name, captioned by string 500.
void ShowFailure(HWND hwndParent, UINT format, const char* dsn) {
    if (!hwndParent) return;
    char pattern[kStringMax + 1];
    char caption[kStringMax + 1];
    char text[kBoxTextSize];
    LoadString(hInst, format, pattern, sizeof(pattern));
    LoadString(hInst, IDS_SETUP_CAPTION, caption, sizeof(caption));
    std::snprintf(text, sizeof(text), pattern, dsn);
    MessageBox(hwndParent, text, caption, MB_ICONEXCLAMATION | MB_OK);
}

// The stored form of a password slot into `out` (kStoredFormSize bytes); false when the form
// would not read back from ODBC.INI as written.
bool StoredForm(const SetupDlgRecord& rec, int slot, int seedSlot, char* out) {
    int32_t count = 0;
    EncryptPassword(SeedOf(rec, seedSlot), rec.aSlot[slot].szValue, &count, out);
    out[count] = '\0';
    return StoredPasswordIsSafe(out, count);
}

const int kWrittenSlots[] = {kSlotDSN,     kSlotDescription, kSlotSystem,   kSlotAccount,
                             kSlotAccPswd, kSlotUID,         kSlotPWD,      kSlotLogfile,
                             kSlotLogitem, kSlotLogoption,   kSlotServerVer};

// The slot whose value holds a control character (the driver's name counts as DRIVER); -1
// when none does.
int SlotWithControlChar(const SetupDlgRecord& rec) {
    if (rec.lpszDriver && HoldsControlChar(rec.lpszDriver)) return kSlotDriver;
    for (int slot : kWrittenSlots)
        if (HoldsControlChar(SlotText(rec, slot))) return slot;
    return -1;
}

// True, with the installer error and the failure box, when a value holds a control character.
bool RefuseControlChars(const SetupDlgRecord& rec, HWND hwndParent, const char* dsn) {
    const int slot = SlotWithControlChar(rec);
    if (slot < 0) return false;
    PostControlCharError(slot);
    ShowFailure(hwndParent, IDS_CANNOT_WRITE_DSN, dsn);
    return true;
}

// Holds the lock on the folder where the odbc.ini that this process's writes change really is
// (links followed), from the first read of a data source to its last write. A folder that
// cannot be locked (missing, or on a file system without such locks) leaves the work to the
// installer library, which fails where it cannot write. False, with the installer error and
// the failure box, when another program kept the lock for the whole limit.
bool LockDataSources(std::optional<platform::FolderLock>& lock, HWND hwndParent, const char* dsn) {
    const std::string file = platform::DataSourceIniFile();
    if (file.empty()) return true;
    const std::string folder = platform::ResolvedFolderOf(file);
    lock.emplace(folder, kDataSourceLockLimit);
    if (lock->state() != platform::FolderLockState::kTimedOut) return true;
    const std::string message = "Timed out after " + std::to_string(kDataSourceLockLimit.count()) +
                                " seconds waiting for the lock on " + folder +
                                ": another program is changing its data sources";
    SQLPostInstallerError(ODBC_ERROR_REQUEST_FAILED, message.c_str());
    ShowFailure(hwndParent, IDS_CANNOT_WRITE_DSN, dsn);
    return false;
}

void WriteKey(const char* dsn, int slot, const char* value) {
    SQLWritePrivateProfileString(dsn, AttributeKeywords[slot].szKey, value, kOdbcIniFile);
}

void WriteNonEmptyOrRemove(const SetupDlgRecord& rec, const char* dsn, int slot) {
    const char* value = rec.aSlot[slot].szValue;
    WriteKey(dsn, slot, value[0] ? value : nullptr);
}

BOOL ConfigDataSource(HWND hwndParent, WORD fRequest, LPCSTR lpszDriver, LPCSTR lpszAttributes) {
    if (StartupFailed) return FALSE;
    RegisterSetupResources(hInst);
    std::unique_ptr<SetupDlgRecord, FreeRecord> owned(
        static_cast<SetupDlgRecord*>(std::calloc(1, sizeof(SetupDlgRecord))));
    if (!owned) return FALSE;
    SetupDlgRecord& rec = *owned;

    if (lpszAttributes) ParseAttributes(lpszAttributes, &rec);
    // The installer trims the name it writes a section under, but not the names it reads and
    // writes keys by: an untrimmed name would look like a rename of its own data source.
    TrimBlanks(rec.aSlot[kSlotDSN]);
    const bool dsnGiven = Given(rec, kSlotDSN);
    const std::string_view dsn = SlotText(rec, kSlotDSN);
    // A longer name is no data source's; its first 32 characters may well be another's.
    if (dsnGiven && dsn.size() <= kDsnMax) std::memcpy(rec.szOldDSN, dsn.data(), dsn.size());

    std::optional<platform::FolderLock> lock;
    if (fRequest == kRemoveDsn) {
        if (!dsnGiven) return FALSE;
        if (HoldsControlChar(dsn)) {
            PostControlCharError(kSlotDSN);
            return FALSE;
        }
        if (!LockDataSources(lock, hwndParent, Slot(rec, kSlotDSN))) return FALSE;
        return SQLRemoveDSNFromIni(Slot(rec, kSlotDSN));
    }

    rec.hwndParent = hwndParent;
    rec.lpszDriver = lpszDriver;
    rec.fNewDSN = fRequest == kAddDsn ? 1 : 0;
    rec.fDefaultDSN = strcasecmp(Slot(rec, kSlotDSN), "Default") == 0 ? 1 : 0;
    if (RefuseControlChars(rec, hwndParent, Slot(rec, kSlotDSN))) return FALSE;
    TrimBlanks(rec.aSlot[kSlotAccount]);
    TrimBlanks(rec.aSlot[kSlotUID]);
    // Without a window and a name there is nothing to read or write.
    if (!hwndParent && !dsnGiven) return FALSE;

    if (!LockDataSources(lock, hwndParent, Slot(rec, kSlotDSN))) return FALSE;
    ReadOldSection(rec);
    rec.wLogBits = LogBits(SlotText(rec, kSlotLogoption));
    if (!hwndParent) return SetDSNAttributes(nullptr, &rec);

    // The dialog waits for its user: nobody else waits with it, and the data source is written
    // under the lock taken anew.
    lock.reset();
    const INT_PTR ended = DialogBoxParam(hInst, MAKEINTRESOURCE(IDD_SETUP), hwndParent,
                                         ConfigDlgProc, reinterpret_cast<LPARAM>(&rec));
    if (ended != IDOK) return FALSE;
    if (!LockDataSources(lock, hwndParent, Slot(rec, kSlotDSN))) return FALSE;
    return SetDSNAttributes(hwndParent, &rec);
}

}  // namespace

void ParseAttributes(LPCSTR lpszAttributes, SetupDlgRecord* lpsetupdlg) {
    // The list is the installer's: its entries are read up to their NULs, the only bound
    // it has.
    for (const char* entry = lpszAttributes; *entry;) {
        const std::string_view text(entry);
        const size_t eq = text.find('=');
        if (eq == std::string_view::npos) return;
        const int slot = KeywordSlot(text.substr(0, eq));
        if (slot >= 0) {
            SetSlot(lpsetupdlg->aSlot[slot], text.substr(eq + 1));
            lpsetupdlg->aSlot[slot].fGiven = 1;
        }
        entry += text.size() + 1;
    }
}

BOOL SetDSNAttributes(HWND hwndParent, SetupDlgRecord* lpsetupdlg) {
    SetupDlgRecord& rec = *lpsetupdlg;
    TrimBlanks(rec.aSlot[kSlotDSN]);  // the dialog may have given it edge blanks
    char* dsn = Slot(rec, kSlotDSN);
    if (rec.fNewDSN && dsn[0] == '\0') return FALSE;

    // The dialog may have changed any of them.
    if (RefuseControlChars(rec, hwndParent, dsn)) return FALSE;
    TrimBlanks(rec.aSlot[kSlotAccount]);
    TrimBlanks(rec.aSlot[kSlotUID]);
    char accPswd[kStoredFormSize];
    char pwd[kStoredFormSize];
    if (!StoredForm(rec, kSlotAccPswd, kSlotAccount, accPswd) ||
        !StoredForm(rec, kSlotPWD, kSlotUID, pwd)) {
        ShowFailure(hwndParent, IDS_CANNOT_STORE_PASSWORD, dsn);
        return FALSE;
    }

    // From here the section is the installer's fresh one with only Driver= in it.
    if (!SQLWriteDSNToIni(dsn, rec.lpszDriver)) {
        ShowFailure(hwndParent, IDS_CANNOT_WRITE_DSN, dsn);
        return FALSE;
    }
    const char* description = Slot(rec, kSlotDescription);
    if (hwndParent || Given(rec, kSlotDescription) || description[0])
        WriteKey(dsn, kSlotDescription, description);
    WriteKey(dsn, kSlotSystem, Slot(rec, kSlotSystem));
    WriteKey(dsn, kSlotAccount, Slot(rec, kSlotAccount));
    WriteKey(dsn, kSlotAccPswd, accPswd);
    WriteKey(dsn, kSlotUID, Slot(rec, kSlotUID));
    WriteKey(dsn, kSlotPWD, pwd);
    WriteNonEmptyOrRemove(rec, dsn, kSlotLogfile);
    WriteNonEmptyOrRemove(rec, dsn, kSlotLogitem);
    WriteKey(dsn, kSlotLogoption, Slot(rec, kSlotLogoption));
    // The installer wiped an old ServerVer with the section; the one read back is kept.
    if (Given(rec, kSlotServerVer) || Slot(rec, kSlotServerVer)[0])
        WriteNonEmptyOrRemove(rec, dsn, kSlotServerVer);

    // A rename in the dialog: the data source moves.
    if (Given(rec, kSlotDSN) && rec.szOldDSN[0] && strcasecmp(rec.szOldDSN, dsn) != 0)
        SQLRemoveDSNFromIni(rec.szOldDSN);
    return TRUE;
}

extern "C" __attribute__((visibility("default"))) BOOL INSTAPI ConfigDSN(HWND hwndParent,
                                                                         WORD fRequest,
                                                                         LPCSTR lpszDriver,
                                                                         LPCSTR lpszAttributes) {
    try {
        return ConfigDataSource(hwndParent, fRequest, lpszDriver, lpszAttributes);
    } catch (...) {
        return FALSE;
    }
}
