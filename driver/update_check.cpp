/*
 * Runs the connect-time update check, one at a time per process under UpdateCheckLock. The check
 * runs only when AllowDownload in VELMSQL.INI is nonzero. It asks the downloader which version the
 * host offers and compares the offer with LastKnownVersion, which defaults to the driver's own
 * version. An offer that is new and usable is handed to DLDTransfer with a platform suffix, and a
 * transfer result of 0 records it as the new LastKnownVersion.
 */
#include "driver/update_check.h"

#include "downloader/downloader.h"
#include "driver/common/trace.h"
#include "driver/connect.h"
#include "platform/profile.h"
#include "platform/system_info.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr char kIniFile[] = "VELMSQL.INI";
constexpr char kSection[] = "QVLSQL32.DLL";
constexpr size_t kOfferBuffer = 1024;
constexpr size_t kSettingsBuffer = 1024;
constexpr size_t kLastKnownBuffer = 16;
constexpr size_t kSuffixLength = 3;  // ".NT" or ".95"
// The downloader keeps the version identifier, suffix included, in 31 characters.
constexpr size_t kMaxOffer = 31 - kSuffixLength;

// An offer goes into velmsql.ini and back to the host: one that could not (a control
// character, the host's separators 0xFE and 0xFF, or too long for the downloader) counts as
// nothing offered.
bool UsableOffer(const std::string& offer) {
    // With kMaxOffer at 28, an offer of 28 characters passes and one of 29 is refused.
    if (offer.empty() || offer.size() > kMaxOffer) return false;
    for (unsigned char c : offer)
        if (c < 0x20 || c == 0xFE || c == 0xFF) return false;
    return true;
}

}  // namespace

std::mutex& UpdateCheckLock() {
    static std::mutex lock;
    return lock;
}

std::string DefaultLastKnownVersion() {
    int major = 0, minor = 0, build = 0;
    // A field that sscanf cannot parse stays 0, so a partial version still gives a value.
    std::sscanf(kDriverVersion, "%d.%d.%d", &major, &minor, &build);
    char text[kLastKnownBuffer];
    // A version of 3.5.12 gives "03050012": eight digits and the NUL within the 16-byte buffer.
    std::snprintf(text, sizeof text, "%02d%02d%04d", major, minor, build);
    return text;
}

void CheckDriverUpdate(DbcRecord* dbc) {
    // try_to_lock returns at once, so a second connect does not wait behind a running transfer.
    std::unique_lock<std::mutex> hold(UpdateCheckLock(), std::try_to_lock);
    if (!hold.owns_lock()) {
        if (IsTraceDetail()) TraceMsg("CheckDriverUpdate: another check runs; skipped");
        return;
    }
    if (platform::GetPrivateProfileInt(kSection, "AllowDownload", 0, kIniFile) == 0) return;
    char lastKnown[kLastKnownBuffer] = {};
    platform::GetPrivateProfileString(kSection, "LastKnownVersion",
                                      DefaultLastKnownVersion().c_str(), lastKnown,
                                      sizeof lastKnown, kIniFile);
    try {
        std::vector<char> offered(kOfferBuffer, '\0');
        int32_t length = static_cast<int32_t>(offered.size());
        // length goes in as the buffer's capacity.
        const int32_t rc = DLDVersionChk(dbc->Session, offered.data(), &length);
        // strnlen stays within the buffer even when the downloader leaves no NUL.
        const std::string offer(offered.data(), strnlen(offered.data(), offered.size()));
        if (IsTraceDetail()) TraceMsg("CheckDriverUpdate: DLDVersionChk=%d", rc);
        // A DLDVersionChk result of 2 ends the check. An offer equal to the stored
        // LastKnownVersion ends it too, so that version is not handed over again.
        if (rc == 2 || !UsableOffer(offer) || offer == lastKnown) return;

        OSVERSIONINFOA info{};
        info.dwOSVersionInfoSize = sizeof info;
        // When GetVersionExA fails, the platform counts as not NT and the ".95" names are used.
        const bool nt = GetVersionExA(&info) && info.dwPlatformId == VER_PLATFORM_WIN32_NT;
        const std::string version = offer + (nt ? ".NT" : ".95");
        std::vector<char> settings(kSettingsBuffer, '\0');
        // sizeof copies the file name's NUL; the rest of the 1024 bytes stay zero.
        std::memcpy(settings.data(), kIniFile, sizeof kIniFile);
        const int32_t result =
            DLDTransfer(dbc->Session, nt ? "setupNT" : "setup95", version.c_str(), settings.data());
        if (IsTraceDetail()) TraceMsg("CheckDriverUpdate: DLDTransfer=%d", result);
        // Only a transfer result of 0 records the offer, so after any other result the same offer
        // is checked again at the next connect.
        if (result == 0 && !platform::WritePrivateProfileString(kSection, "LastKnownVersion",
                                                                offer.c_str(), kIniFile)) {
            if (IsTraceDetail()) TraceMsg("CheckDriverUpdate: LastKnownVersion not written");
        }
    } catch (...) {
        // The check is silent to the connect: a missing buffer ends it.
    }
}
