// qvlinstall: copies the driver's libraries from the program's own folder into the driver
// folder and registers the driver with the ODBC installer library; or removes them, queries
// or changes the registration alone, or starts an ODBC administrator. Messages go to standard
// output; a failure ends with its phase as the exit code.
#include "installer/library_files.h"
#include "platform/folder_lock.h"
#include "platform/odbc_files.h"

#include <fcntl.h>
#include <getopt.h>
#include <odbcinst.h>
#include <spawn.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace qvlinstall {
namespace {

constexpr char kDriverName[] = "VelmSQL Driver 64bit";
constexpr char kDriverLibrary[] = "libqvlsql64.so";
constexpr char kDownloaderLibrary[] = "libqvldld64.so";
constexpr char kSetupLibrary[] = "libqvlstp64.so";
constexpr char kNetworkLibrary[] = "libwinwkz64.so";

// The driver folder: this variable, else the system's ODBC driver folder.
constexpr char kDriverDirVariable[] = "VELMSQL_DRIVER_DIR";
// The ODBC administrator that -M starts: an absolute path.
constexpr char kAdminVariable[] = "VELMSQL_ODBC_ADMIN";

// The ODBC installer's answer to an inquiry names a folder in this many bytes.
constexpr WORD kInstallPathMax = 520;

// Runs that change odbcinst.ini take turns: the installer library rewrites the whole file
// without a lock of its own, so two runs at once lose each other's sections, also when they
// reach the file by different names. Another run holds the lock for well under a second.
constexpr std::chrono::seconds kRegistrationLockLimit{10};

enum InstallModes { kInstallOrUninstall = 0, kQuery, kRegister, kUnregister, kAdministrator };

struct OptionState {
    bool DebugFlg = false;
    bool UninstallFlg = false;
    int InstallMode = kInstallOrUninstall;
};

struct LibraryCopy {
    const char* name;
    bool replace;  // false: only when absent, and failures other than "absent" do not stop
    int phase;     // the exit code when the copy fails
};

// The copies of an install, in their order. The network library belongs to the host's maker:
// one already there is theirs and stays.
constexpr LibraryCopy kLibraryCopies[] = {
    {kDriverLibrary, true, 4},
    {kDownloaderLibrary, true, 5},
    {kSetupLibrary, true, 6},
    {kNetworkLibrary, false, 0},
};

constexpr size_t LongestLibraryName() {
    size_t longest = 0;
    for (const LibraryCopy& copy : kLibraryCopies)
        longest = std::max(longest, std::string_view(copy.name).size());
    return longest;
}

// A library's path in the driver folder (the folder, a slash, the name, the closing zero)
// stays within the installer's path buffer. A longer folder is refused before anything is
// copied or registered: the installer library cuts long values of a registration, which would
// then name other paths.
constexpr size_t kDriverFolderMax = kInstallPathMax - 1 - LongestLibraryName() - 1;

// The libraries an uninstall deletes, in their order.
constexpr const char* kInstalledLibraries[] = {kDriverLibrary, kDownloaderLibrary, kSetupLibrary};

constexpr int kPhaseCommandLine = 1;
constexpr int kPhaseInstallerPath = 2;
constexpr int kPhaseTargetPath = 3;
constexpr int kPhaseRegister = 8;

int Failed(int phase) {
    std::printf("DRIVER INSTALLATION FAILED (phase %d)\n", phase);
    return phase;
}

void PrintSystemError(int err) {
    std::printf("System Error code %d - %s\n", SystemErrorCode(err), std::strerror(err));
}

// Unknown options are counted; getopt itself tells the user which on standard error.
bool ReadOptions(int argc, char** argv, OptionState& options) {
    int unknown = 0;
    for (int option; (option = getopt(argc, argv, "duQIUM")) != -1;) {
        switch (option) {
        case 'd':
            options.DebugFlg = true;
            break;
        case 'u':
            options.UninstallFlg = true;
            break;
        case 'Q':
            options.InstallMode = kQuery;
            break;
        case 'I':
            options.InstallMode = kRegister;
            break;
        case 'U':
            options.InstallMode = kUnregister;
            break;
        case 'M':
            options.InstallMode = kAdministrator;
            break;
        default:
            ++unknown;
            break;
        }
    }
    return unknown == 0;
}

// The driver folder as the environment or the build names it.
std::string DriverFolderSetting() {
    const char* value = std::getenv(kDriverDirVariable);
    return value && *value ? value : VELM_DEFAULT_DRIVER_DIR;
}

std::string DriverFolder(const std::string& folder) {
    // The registration names the libraries by absolute paths: the driver manager loads them
    // from whatever folder its application runs in.
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(folder, ec);
    return ec ? folder : absolute.string();
}

// The folder becomes part of the registration's values, which the installer library writes as
// they stand: a line break would add keys or sections of its own, and edge blanks are trimmed
// away from the value (the registration would name another path).
bool PlainFolderText(const std::string& folder) {
    if (folder.empty() || folder.front() == ' ' || folder.back() == ' ') return false;
    for (unsigned char c : folder)
        if (c < 0x20 || c == 0x7F) return false;
    return true;
}

// Refuses, with its message, a folder that the registration cannot name: `setting` as the
// environment gives it, `folder` as the registration would name it. Only the runs that copy
// into the folder, delete from it or register it ask.
bool UsableFolder(const std::string& setting, const std::string& folder) {
    if (!PlainFolderText(setting)) {
        std::printf("Invalid driver folder - %s holds a control character or an edge blank\n",
                    kDriverDirVariable);
        return false;
    }
    if (folder.size() > kDriverFolderMax) {
        std::printf("Invalid driver folder - %s names a folder longer than %zu bytes\n",
                    kDriverDirVariable, kDriverFolderMax);
        return false;
    }
    return true;
}

// Holds the lock on the folder where odbcinst.ini really is (links followed) for the rest of
// the run. A folder that cannot be locked (missing, or on a file system without such locks)
// leaves the run to the installer library, which reports what it cannot do there; false only
// when another run kept the lock for the whole limit.
bool LockRegistration(std::optional<platform::FolderLock>& lock) {
    const std::string file = platform::DriverIniFile();
    if (file.empty()) return true;
    const std::string folder = platform::ResolvedFolderOf(file);
    lock.emplace(folder, kRegistrationLockLimit);
    if (lock->state() != platform::FolderLockState::kTimedOut) return true;
    std::printf("Failed to lock %s - another program held it for %lld seconds\n", folder.c_str(),
                static_cast<long long>(kRegistrationLockLimit.count()));
    return false;
}

// The driver's attribute list for the ODBC installer: its parts, each to be closed by a zero
// byte. ExFetchMapping=0 makes the driver manager call the driver's own SQLFetch instead of
// mapping every fetch onto SQLExtendedFetch.
std::vector<std::string> DriverDescParts(const std::string& folder) {
    return {kDriverName, std::string("Driver=") + folder + "/" + kDriverLibrary,
            std::string("Setup=") + folder + "/" + kSetupLibrary, "ExFetchMapping=0"};
}

std::string DriverDesc(const std::vector<std::string>& parts) {
    std::string desc;
    for (const std::string& part : parts) {
        desc += part;
        desc += '\0';
    }
    desc += '\0';
    return desc;
}

// The installer is asked without an input path: with one, unixODBC would write an
// odbcinst.ini into that folder. Its answer, the folder of odbcinst.ini, is no library folder;
// the call tells that the installer works, and gives a usage count (see InquireUsageCount).
bool InstallDriver(const std::string& desc, WORD request, DWORD& usageCount) {
    char path[kInstallPathMax] = {};
    WORD pathLength = 0;
    return SQLInstallDriverEx(desc.c_str(), nullptr, path, kInstallPathMax, &pathLength, request,
                              &usageCount) != 0;
}

// The count the registration holds: 0 when the driver is not registered. The installer
// library answers an inquiry with the count the registration would have after one more
// install, the stored count plus one; it counts a section without a count (or with 0) as one
// use, which one removal takes away.
bool InquireUsageCount(const std::string& desc, DWORD& usageCount) {
    DWORD afterInstall = 0;
    if (!InstallDriver(desc, ODBC_INSTALL_INQUIRY, afterInstall)) return false;
    usageCount = afterInstall - 1;
    return true;
}

// The data sources of the driver stay when its registration goes.
constexpr BOOL kKeepDataSources = 0;

// Usage counts are small. A stored count that is negative (it arrives as a number above 2^31)
// or absurdly large never reaches 0 one removal at a time: the installer library would rewrite
// odbcinst.ini for ever.
constexpr DWORD kMaxUsageCount = 65535;

// Whether the odbcinst.ini the removals change still has a section of the driver's name, in
// any letter case as the installer library matches it. The library answers with the section
// names, each closed by a zero byte and the list by one more; a list that fills the buffer may
// have been cut, and is asked for again in a larger one. A file named odbcinst.ini is read
// together with the user's own ~/.odbcinst.ini, whose sections no removal touches; so the
// library reads the system file through its descriptor, a path of another name.
bool StillRegistered() {
    const std::string folder = platform::DriverIniFolder();
    if (folder.empty()) return false;
    const std::string file = folder + "/odbcinst.ini";
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const std::string byDescriptor = "/proc/self/fd/" + std::to_string(fd);
    constexpr size_t kFirstListSize = 4096;
    constexpr size_t kLargestListSize = 16 * 1024 * 1024;
    bool found = true;  // a list that cannot be read whole may hold it
    for (size_t size = kFirstListSize; size <= kLargestListSize; size *= 2) {
        std::vector<char> list(size, '\0');
        const int length = SQLGetPrivateProfileString(nullptr, nullptr, "", list.data(),
                                                      static_cast<int>(size), byDescriptor.c_str());
        if (length < 0) {
            found = false;
            break;
        }
        if (static_cast<size_t>(length) + 2 >= size) continue;
        found = false;
        for (const char* name = list.data(); *name; name += std::strlen(name) + 1)
            if (strcasecmp(name, kDriverName) == 0) found = true;
        break;
    }
    ::close(fd);
    return found;
}

// Removes the registration until its count is 0 and its section is gone; false when a removal
// failed or stopped short: a count that one removal at a time cannot bring to 0, or a second
// section of the same name (hand-made) that is left when the first one's count reached 0.
bool RemoveDriver(DWORD& usageCount) {
    while (usageCount != 0) {
        if (usageCount > kMaxUsageCount) return false;
        const DWORD before = usageCount;
        if (!SQLRemoveDriver(kDriverName, kKeepDataSources, &usageCount)) return false;
        if (usageCount >= before) return false;
    }
    return !StillRegistered();
}

// Runs the removals with their one message for a removal that stopped short; false then.
bool Unregister(DWORD& usageCount) {
    if (RemoveDriver(usageCount)) return true;
    std::printf("Failed to unregister driver - SQLRemoveDriver failed\n");
    return false;
}

// Counts are shown signed, as the installer library keeps them: a stored -5 is -5, not a
// number near 2^32.
int Count(DWORD usageCount) { return static_cast<int>(usageCount); }

void StartAdministrator() {
    const char* admin = std::getenv(kAdminVariable);
    if (!admin || !*admin) {
        std::printf("No ODBC administrator configured (set %s)\n", kAdminVariable);
        return;
    }
    if (admin[0] != '/') {
        std::printf("Failed to start the ODBC administrator %s - %s is not an absolute path\n",
                    admin, kAdminVariable);
        return;
    }
    // The administrator shares the output: what was printed so far goes first.
    std::fflush(stdout);
    char* argv[] = {const_cast<char*>(admin), nullptr};
    pid_t pid = 0;
    if (int err = posix_spawn(&pid, admin, nullptr, nullptr, argv, environ)) {
        std::printf("Failed to start the ODBC administrator %s\n", admin);
        PrintSystemError(err);
        return;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Modes 1 to 4: each ends with exit code 0, whatever happened. Only -I, which writes the
// folder into the registration, refuses a folder that it cannot name.
int RunMode(int mode, const std::string& setting, const std::string& folder,
            const std::string& desc) {
    if (mode == kRegister && !UsableFolder(setting, folder)) return Failed(kPhaseTargetPath);
    // The administrator may change the files itself, so it is started without the lock.
    std::optional<platform::FolderLock> lock;
    if (mode != kAdministrator && !LockRegistration(lock)) return 0;
    DWORD usageCount = 0;
    if (!InquireUsageCount(desc, usageCount)) {
        std::printf("Failed to locate install path!\n");
        return 0;
    }
    switch (mode) {
    case kQuery:
        std::printf("DestPath=%s\n", folder.c_str());
        std::printf("UsageCount=%d\n", Count(usageCount));
        break;
    case kRegister:
        if (!InstallDriver(desc, ODBC_INSTALL_COMPLETE, usageCount))
            std::printf("Failed to register driver - SQLInstallDriverEx(COMPLETE) failed\n");
        break;
    case kUnregister:
        Unregister(usageCount);
        break;
    case kAdministrator:
        StartAdministrator();
        break;
    }
    return 0;
}

// `errors` counts a removal of the registration that stopped short.
int Uninstall(const OptionState& options, const std::string& folder, int errors) {
    for (const char* name : kInstalledLibraries) {
        std::string target = folder + "/" + name;
        int err = DeleteLibrary(target);
        if (err == 0) {
            if (options.DebugFlg) std::printf("Deleted %s\n", target.c_str());
        } else if (SystemErrorCode(err) != kErrorFileNotFound) {
            std::printf("Failed to delete %s from %s\n", name, folder.c_str());
            PrintSystemError(err);
            ++errors;
        }
    }
    std::printf("%s uninstalled with %d error%c\n", kDriverName, errors, errors == 1 ? '.' : 's');
    return errors;
}

int Install(const OptionState& options, const std::string& sourceFolder, const std::string& folder,
            const std::string& desc) {
    for (const LibraryCopy& copy : kLibraryCopies) {
        std::string source = sourceFolder + "/" + copy.name;
        std::string target = folder + "/" + copy.name;
        int err = copy.replace ? ReplaceLibrary(source, target) : AddLibrary(source, target);
        if (err == 0) {
            if (options.DebugFlg) std::printf("%s ==> %s\n", source.c_str(), target.c_str());
            continue;
        }
        if (!copy.replace) {
            int code = SystemErrorCode(err);
            if (code == kErrorFileNotFound || code == kErrorAlreadyExists) continue;
        }
        std::printf("Failed to copy %s to %s\n", copy.name, folder.c_str());
        PrintSystemError(err);
        if (copy.replace) return Failed(copy.phase);
    }
    DWORD usageCount = 0;
    if (!InstallDriver(desc, ODBC_INSTALL_COMPLETE, usageCount)) {
        std::printf("Failed to register driver - SQLInstallDriverEx(COMPLETE) failed\n");
        return Failed(kPhaseRegister);
    }
    std::printf("%s successfully installed (use count %d)\n", kDriverName, Count(usageCount));
    return 0;
}

int RunInstaller(int argc, char** argv) {
    OptionState options;
    if (!ReadOptions(argc, argv, options)) {
        std::printf("Failed to understand command line\n");
        return Failed(kPhaseCommandLine);
    }
    const std::string setting = DriverFolderSetting();
    const std::string folder = DriverFolder(setting);
    std::vector<std::string> descParts = DriverDescParts(folder);
    std::string desc = DriverDesc(descParts);
    if (options.InstallMode != kInstallOrUninstall)
        return RunMode(options.InstallMode, setting, folder, desc);

    if (!UsableFolder(setting, folder)) return Failed(kPhaseTargetPath);
    std::optional<platform::FolderLock> lock;
    if (!LockRegistration(lock)) return Failed(kPhaseTargetPath);

    if (options.DebugFlg)
        std::printf("%d) DebugFlg=%d, UninstallFlg=%d\n", 1, options.DebugFlg,
                    options.UninstallFlg);

    char appPath[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", appPath, sizeof appPath);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof appPath) {
        std::printf("Failed to discover installer path - readlink(/proc/self/exe) failed\n");
        return Failed(kPhaseInstallerPath);
    }
    appPath[length] = '\0';
    if (options.DebugFlg) std::printf("%d) AppPath = %s\n", 2, appPath);
    std::string sourceFolder = std::filesystem::path(appPath).parent_path().string();

    if (options.DebugFlg) {
        std::printf("%d) DriverDesc=", 3);
        for (const std::string& part : descParts) std::printf("%s\\0", part.c_str());
        std::printf("\n");
    }

    DWORD usageCount = 0;
    if (!InquireUsageCount(desc, usageCount)) {
        std::printf("Failed to discover target path - SQLInstallDriverEx(INQUIRY) failed\n");
        return Failed(kPhaseTargetPath);
    }
    if (options.DebugFlg)
        std::printf("%d) Install Path=%s, Usage Count=%d\n", 3, folder.c_str(), Count(usageCount));

    // The removal runs at a count of 0 too, and says so when a section of the driver's name is
    // still there.
    const bool counted = usageCount != 0;
    const bool removed = Unregister(usageCount);
    if (options.DebugFlg && counted)
        std::printf("%d) Old Driver unregistered - UsageCount=%d\n", 3, Count(usageCount));

    // A run killed while copying, on a file system that gives a copy no unnamed start, left it
    // under its temporary name. Runs take turns by the registration lock, so none of these is
    // being written now.
    std::vector<std::string> copied;
    for (const LibraryCopy& copy : kLibraryCopies) copied.push_back(copy.name);
    RemoveTemporaryCopies(folder, copied);

    if (options.UninstallFlg) return Uninstall(options, folder, removed ? 0 : 1);
    return Install(options, sourceFolder, folder, desc);
}

}  // namespace
}  // namespace qvlinstall

int main(int argc, char** argv) { return qvlinstall::RunInstaller(argc, argv); }
