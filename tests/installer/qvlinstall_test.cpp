// qvlinstall as a user runs it: from a copy of the package folder dist/, against the real
// ODBC installer library, with ODBCSYSINI (where odbcinst.ini lives) and VELMSQL_DRIVER_DIR
// (where the libraries go) at private folders. Its whole standard output is compared: the
// messages and the exit code are all it reports. Failures are made with directories in the
// place of files, since the tests may run as root, whom permissions do not stop.
#include "platform/folder_lock.h"
#include "tests/support/bounded_call.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thread_work.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;
using namespace std::chrono_literals;
using testsupport::Eventually;
using testsupport::FileExists;
using testsupport::OnThreads;
using testsupport::ReadFile;
using testsupport::RunProgram;
using testsupport::RunResult;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WriteFile;

const std::string kDriverLibrary = "libqvlsql64.so";
const std::string kDownloaderLibrary = "libqvldld64.so";
const std::string kSetupLibrary = "libqvlstp64.so";
const std::string kNetworkLibrary = "libwinwkz64.so";
const std::vector<std::string> kInstalledLibraries = {kDriverLibrary, kDownloaderLibrary,
                                                      kSetupLibrary};

const std::string kInstalled = "VelmSQL Driver 64bit successfully installed (use count 1)\n";

// A registration as an earlier install left it, with the given usage count.
std::string StoredRegistration(unsigned count) {
    return "[VelmSQL Driver 64bit]\nDriver=/old/libqvlsql64.so\nSetup=/old/libqvlstp64.so\n"
           "UsageCount=" +
           std::to_string(count) + "\n";
}

// The longest driver folder whose libraries' paths fit the installer's 520-byte path buffer:
// 520 less a slash, the longest library name (14 bytes) and the closing zero.
constexpr size_t kLongestDriverFolder = 504;
const std::string kFolderTooLong =
    "Invalid driver folder - VELMSQL_DRIVER_DIR names a folder longer than 504 bytes\n"
    "DRIVER INSTALLATION FAILED (phase 3)\n";

// A path of exactly `length` bytes below `base` (shorter by 2 at least), made of folder names
// within the file system's limit for one name.
std::string PathOfLength(std::string path, size_t length) {
    constexpr size_t kNameLength = 200;
    while (path.size() < length) {
        const size_t left = length - path.size() - 1;
        size_t name = std::min(kNameLength, left);
        if (left - name == 1) --name;  // a last name of 0 bytes cannot be
        path += "/" + std::string(name, 'd');
    }
    return path;
}

// How often the driver's section stands in the registration file.
size_t Sections(const std::string& registration) {
    size_t count = 0;
    for (size_t at = registration.find("[VelmSQL Driver 64bit]"); at != std::string::npos;
         at = registration.find("[VelmSQL Driver 64bit]", at + 1))
        ++count;
    return count;
}

// Starts `program` with its output discarded; its process id, or -1.
pid_t StartProgram(const std::string& program) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// The bytes of a file in `folder` that process `pid` has open, named or not (an unnamed one
// shows as "folder/#inode (deleted)"); 0 while it has none there.
std::uintmax_t BytesOpenIn(pid_t pid, const std::string& folder) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ec;
    for (fs::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string target = fs::read_symlink(it->path(), ec).string();
        struct stat st;
        if (!ec && target.rfind(folder + "/", 0) == 0 && stat(it->path().c_str(), &st) == 0)
            return static_cast<std::uintmax_t>(st.st_size);
    }
    return 0;
}

class InstallerTest : public testing::Test {
protected:
    InstallerTest() {
        fs::copy(VELM_DIST_DIR, package_);
        fs::create_directory(sys_);
        fs::create_directory(drivers_);
    }

    RunResult Run(const std::vector<std::string>& args) {
        return RunProgram(package_ + "/qvlinstall", args);
    }

    std::string Registration() const { return ReadFile(sys_ + "/odbcinst.ini"); }
    bool Registered() const {
        return Registration().find("[VelmSQL Driver 64bit]") != std::string::npos;
    }
    void Register(unsigned count) { WriteFile(sys_ + "/odbcinst.ini", StoredRegistration(count)); }

    std::string Driver(const std::string& name) const { return drivers_ + "/" + name; }
    std::string Packaged(const std::string& name) const { return package_ + "/" + name; }
    bool SameContent(const std::string& name) const {
        return ReadFile(Driver(name)) == ReadFile(Packaged(name));
    }
    // A shell script `dir_/admin` running `commands`, for VELMSQL_ODBC_ADMIN: its path.
    std::string AdministratorScript(const std::string& commands) const {
        const std::string admin = dir_ / "admin";
        WriteFile(admin, "#!/bin/sh\n" + commands + "\n");
        fs::permissions(admin, fs::perms::owner_all);
        return admin;
    }
    // What is in the driver folder, temporary copies included.
    std::vector<std::string> DriverFolder() const {
        std::vector<std::string> names;
        for (const fs::directory_entry& entry : fs::directory_iterator(drivers_))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    TempDir dir_;
    const std::string package_ = dir_ / "package";
    const std::string sys_ = dir_ / "sys";
    const std::string drivers_ = dir_ / "drivers";
    ScopedEnv sysIni_{"ODBCSYSINI", sys_};
    ScopedEnv driverDir_{"VELMSQL_DRIVER_DIR", drivers_};
};

// ---- The command line ---------------------------------------------------------------------

TEST_F(InstallerTest, AnUnknownOptionStopsBeforeAnythingIsTouched) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"-x"}, {"-Q", "-x"}, {"-I", "-x"}, {"-u", "-x"}, {"-d", "-M", "-y"}}) {
        SCOPED_TRACE(args[0] + " " + args.back());
        RunResult r = Run(args);
        EXPECT_EQ(r.out,
                  "Failed to understand command line\nDRIVER INSTALLATION FAILED (phase 1)\n");
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_THAT(r.err, HasSubstr("invalid option"));
        // Not even the inquiry ran: it would have created odbcinst.ini.
        EXPECT_FALSE(FileExists(sys_ + "/odbcinst.ini"));
        EXPECT_TRUE(DriverFolder().empty());
    }
}

TEST_F(InstallerTest, TheLastModeWins) {
    RunResult r = Run({"-Q", "-I"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(Registered());
    EXPECT_TRUE(DriverFolder().empty()) << "registering alone copies nothing";

    r = Run({"-I", "-Q"});
    EXPECT_EQ(r.out, "DestPath=" + drivers_ + "\nUsageCount=1\n");
    EXPECT_EQ(r.exitCode, 0);
}

TEST_F(InstallerTest, UninstallWithAModeOnlyRunsTheMode) {
    WriteFile(Driver(kDriverLibrary), "installed");
    RunResult r = Run({"-u", "-Q"});
    EXPECT_EQ(r.out, "DestPath=" + drivers_ + "\nUsageCount=0\n");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(ReadFile(Driver(kDriverLibrary)), "installed");
    EXPECT_FALSE(Registered());
}

// ---- Install ----------------------------------------------------------------------------------

TEST_F(InstallerTest, InstallCopiesTheFourLibrariesAndRegistersTheCopies) {
    RunResult r = Run({});
    EXPECT_EQ(r.out, kInstalled);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(DriverFolder(), (std::vector<std::string>{kDownloaderLibrary, kDriverLibrary,
                                                        kSetupLibrary, kNetworkLibrary}));
    for (const std::string& name : DriverFolder()) EXPECT_TRUE(SameContent(name)) << name;
    std::string registration = Registration();
    EXPECT_THAT(registration, HasSubstr("[VelmSQL Driver 64bit]\n"));
    EXPECT_THAT(registration, HasSubstr("\nDriver=" + Driver(kDriverLibrary) + "\n"));
    EXPECT_THAT(registration, HasSubstr("\nSetup=" + Driver(kSetupLibrary) + "\n"));
    EXPECT_THAT(registration, HasSubstr("\nExFetchMapping=0\n"));
    EXPECT_THAT(registration, HasSubstr("\nUsageCount=1\n"));
    EXPECT_THAT(registration, Not(HasSubstr("32bit")));
}

TEST_F(InstallerTest, DebugLinesNumberTheStepsAndShowTheCopiesInOrder) {
    Register(3);
    RunResult r = Run({"-d"});
    std::string desc = "VelmSQL Driver 64bit\\0Driver=" + Driver(kDriverLibrary) +
                       "\\0Setup=" + Driver(kSetupLibrary) + "\\0ExFetchMapping=0\\0";
    std::string copies;
    for (const std::string& name :
         {kDriverLibrary, kDownloaderLibrary, kSetupLibrary, kNetworkLibrary})
        copies += Packaged(name) + " ==> " + Driver(name) + "\n";
    // Three removals bring the stored count of 3 to 0, so the new registration starts again
    // at 1.
    EXPECT_EQ(r.out,
              "1) DebugFlg=1, UninstallFlg=0\n"
              "2) AppPath = " +
                  Packaged("qvlinstall") +
                  "\n"
                  "3) DriverDesc=" +
                  desc +
                  "\n"
                  "3) Install Path=" +
                  drivers_ +
                  ", Usage Count=3\n"
                  "3) Old Driver unregistered - UsageCount=0\n" +
                  copies + kInstalled);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_THAT(Registration(), HasSubstr("\nUsageCount=1\n"));
    EXPECT_THAT(Registration(), Not(HasSubstr("/old/")));
}

TEST_F(InstallerTest, AnInstalledLibraryIsReplacedByANewFileNotOverwritten) {
    // A running application has the old driver mapped: its pages must keep their bytes. A
    // second name of the old file shows whether the old file itself was written.
    WriteFile(Driver(kDriverLibrary), "old driver");
    fs::create_hard_link(Driver(kDriverLibrary), drivers_ + "/mapped-by-a-process");
    RunResult r = Run({});
    EXPECT_EQ(r.out, kInstalled);
    EXPECT_TRUE(SameContent(kDriverLibrary));
    EXPECT_EQ(ReadFile(drivers_ + "/mapped-by-a-process"), "old driver");
    EXPECT_EQ(fs::status(Driver(kDriverLibrary)).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read);
    EXPECT_EQ(DriverFolder().size(), 5u) << "no temporary copy is left behind";
}

// A run killed while it copies a large library leaves no part of it in the driver folder, and
// the next run installs as ever.
TEST_F(InstallerTest, AnInstallKilledWhileCopyingLeavesNoPartialCopy) {
    // The packaged driver with a hole behind it, which costs no disk to read: its copy is still
    // being written long after its first bytes are.
    constexpr std::uintmax_t kLargeLibrary = std::uintmax_t{512} << 20;
    fs::resize_file(Packaged(kDriverLibrary), kLargeLibrary);
    const pid_t pid = StartProgram(Packaged("qvlinstall"));
    ASSERT_GT(pid, 0);
    int status = 0;
    bool ended = false;
    const bool copying = Eventually([&] {
        ended = waitpid(pid, &status, WNOHANG) == pid;
        return ended || BytesOpenIn(pid, drivers_) > 0;
    });
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(copying && !ended) << "the copy was never seen under way";
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_FALSE(FileExists(Driver(kDriverLibrary))) << "the kill came after the copy";
    EXPECT_EQ(DriverFolder(), std::vector<std::string>{});

    fs::copy_file(std::string(VELM_DIST_DIR) + "/" + kDriverLibrary, Packaged(kDriverLibrary),
                  fs::copy_options::overwrite_existing);
    RunResult r = Run({});
    EXPECT_EQ(r.out, kInstalled);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(DriverFolder(), (std::vector<std::string>{kDownloaderLibrary, kDriverLibrary,
                                                        kSetupLibrary, kNetworkLibrary}));
}

// Where the file system gives a copy no unnamed start, a run killed while copying leaves it
// under its temporary name: the next install or uninstall removes such copies of its own
// libraries, and nothing that only looks like one.
TEST_F(InstallerTest, TemporaryCopiesAKilledRunLeftAreRemovedByTheNextRun) {
    const std::vector<std::string> left = {".libqvlsql64.so.a1B2c3", ".libqvldld64.so.XXXXXX",
                                           ".libqvlstp64.so.zzzzzz", ".libwinwkz64.so.Q9q9Q9"};
    const std::vector<std::string> kept = {".libqvlsql64.so.a1B2c",  ".libqvlsql64.so.a1B2c3d",
                                           ".libqvlsql64.so.a1B2c!", ".libqvlsql64.so-a1B2c3",
                                           "libqvlsql64.so.a1B2c3",  ".libother.so.a1B2c3",
                                           ".libqvlsql64.a1B2c3",    "notes.txt"};
    const std::string directory = ".libqvlstp64.so.Dir123";  // not a file: not a copy
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{}, {"-u"}}) {
        SCOPED_TRACE(args.empty() ? "install" : args[0]);
        for (const std::string& name : left) WriteFile(drivers_ + "/" + name, "part of a copy");
        for (const std::string& name : kept) WriteFile(drivers_ + "/" + name, "someone's");
        fs::create_directories(drivers_ + "/" + directory);
        RunResult r = Run(args);
        EXPECT_EQ(r.exitCode, 0) << r.out;
        for (const std::string& name : left)
            EXPECT_FALSE(FileExists(drivers_ + "/" + name)) << name;
        for (const std::string& name : kept)
            EXPECT_EQ(ReadFile(drivers_ + "/" + name), "someone's") << name;
        EXPECT_TRUE(fs::is_directory(drivers_ + "/" + directory));
    }
}

TEST_F(InstallerTest, ThePresentNetworkLibraryIsLeftAloneAndAMissingOneIgnored) {
    WriteFile(Driver(kNetworkLibrary), "the maker's own network library");
    RunResult r = Run({"-d"});
    EXPECT_THAT(r.out, Not(HasSubstr(kNetworkLibrary)));
    EXPECT_THAT(r.out, HasSubstr(kInstalled));
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(ReadFile(Driver(kNetworkLibrary)), "the maker's own network library");
    EXPECT_EQ(DriverFolder().size(), 4u) << "no temporary copy is left behind";

    fs::remove(Driver(kNetworkLibrary));
    fs::remove(Packaged(kNetworkLibrary));
    r = Run({});
    EXPECT_EQ(r.out, kInstalled);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_FALSE(FileExists(Driver(kNetworkLibrary)));
}

enum class CopyFault { MissingFromPackage, DirectoryInItsPlace };

struct CopyFailure {
    const char* name;
    std::string library;
    CopyFault fault;
    int phase;
};

void PrintTo(const CopyFailure& c, std::ostream* out) { *out << c.name; }

const CopyFailure kCopyFailures[] = {
    {"DriverMissing", kDriverLibrary, CopyFault::MissingFromPackage, 4},
    {"DownloaderMissing", kDownloaderLibrary, CopyFault::MissingFromPackage, 5},
    {"SetupMissing", kSetupLibrary, CopyFault::MissingFromPackage, 6},
    {"DirectoryAtDriver", kDriverLibrary, CopyFault::DirectoryInItsPlace, 4},
    {"DirectoryAtSetup", kSetupLibrary, CopyFault::DirectoryInItsPlace, 6},
};

class CopyFailureTest : public InstallerTest, public testing::WithParamInterface<CopyFailure> {};

TEST_P(CopyFailureTest, AFailedCopyStopsTheInstallWithItsPhase) {
    const CopyFailure& c = GetParam();
    Register(1);
    std::string error;
    if (c.fault == CopyFault::MissingFromPackage) {
        fs::remove(Packaged(c.library));
        error = "System Error code 2 - No such file or directory\n";
    } else {
        fs::create_directory(Driver(c.library));
        error = "System Error code 5 - Is a directory\n";
    }
    RunResult r = Run({});
    EXPECT_EQ(r.out, "Failed to copy " + c.library + " to " + drivers_ + "\n" + error +
                         "DRIVER INSTALLATION FAILED (phase " + std::to_string(c.phase) + ")\n");
    EXPECT_EQ(r.exitCode, c.phase);
    // The copies before the failed one stay, none after it is made, the old registration
    // stays removed and no new one is made.
    for (size_t i = 0; i < kInstalledLibraries.size(); ++i) {
        const std::string& name = kInstalledLibraries[i];
        if (static_cast<int>(i) + 4 < c.phase) {
            EXPECT_TRUE(SameContent(name)) << name;
        } else if (name != c.library) {
            EXPECT_FALSE(FileExists(Driver(name))) << name;
        }
    }
    EXPECT_FALSE(FileExists(Driver(kNetworkLibrary)));
    EXPECT_FALSE(Registered());
    if (c.fault == CopyFault::DirectoryInItsPlace) {
        EXPECT_TRUE(fs::is_directory(Driver(c.library)));
    }
    for (const std::string& name : DriverFolder())
        EXPECT_NE(name[0], '.') << "temporary copy left behind: " << name;
}

INSTANTIATE_TEST_SUITE_P(Faults, CopyFailureTest, testing::ValuesIn(kCopyFailures),
                         [](const testing::TestParamInfo<CopyFailure>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(InstallerTest, AFailedRegistrationEndsInPhaseEight) {
    // The ODBC installer cannot write odbcinst.ini when a directory has its name.
    fs::create_directory(sys_ + "/odbcinst.ini");
    RunResult r = Run({});
    EXPECT_EQ(r.out,
              "Failed to register driver - SQLInstallDriverEx(COMPLETE) failed\n"
              "DRIVER INSTALLATION FAILED (phase 8)\n");
    EXPECT_EQ(r.exitCode, 8);
    for (const std::string& name : kInstalledLibraries) EXPECT_TRUE(SameContent(name)) << name;

    r = Run({"-I"});
    EXPECT_EQ(r.out, "Failed to register driver - SQLInstallDriverEx(COMPLETE) failed\n");
    EXPECT_EQ(r.exitCode, 0);
}

TEST_F(InstallerTest, AFailedInquiryStopsInstallInPhaseThreeAndModesWithAMessage) {
    // The ODBC installer cannot answer without the folder of odbcinst.ini.
    fs::remove(sys_);
    const std::string phase3 =
        "Failed to discover target path - SQLInstallDriverEx(INQUIRY) failed\n"
        "DRIVER INSTALLATION FAILED (phase 3)\n";
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{}, {"-u"}}) {
        RunResult r = Run(args);
        EXPECT_EQ(r.out, phase3);
        EXPECT_EQ(r.exitCode, 3);
    }
    std::string started = dir_ / "administrator-started";
    ScopedEnv admin("VELMSQL_ODBC_ADMIN", AdministratorScript("touch '" + started + "'"));
    for (const char* mode : {"-Q", "-I", "-U", "-M"}) {
        SCOPED_TRACE(mode);
        RunResult r = Run({mode});
        EXPECT_EQ(r.out, "Failed to locate install path!\n");
        EXPECT_EQ(r.exitCode, 0);
    }
    EXPECT_TRUE(DriverFolder().empty());
    EXPECT_FALSE(FileExists(started));
}

// ---- Uninstall --------------------------------------------------------------------------------

TEST_F(InstallerTest, UninstallDeletesTheThreeLibrariesAndTheRegistration) {
    ASSERT_EQ(Run({}).out, kInstalled);
    RunResult r = Run({"-u", "-d"});
    std::string deleted;
    for (const std::string& name : kInstalledLibraries) deleted += "Deleted " + Driver(name) + "\n";
    EXPECT_THAT(r.out, HasSubstr("3) Install Path=" + drivers_ +
                                 ", Usage Count=1\n"
                                 "3) Old Driver unregistered - UsageCount=0\n" +
                                 deleted + "VelmSQL Driver 64bit uninstalled with 0 errors\n"));
    EXPECT_EQ(r.exitCode, 0);
    // The network library and odbcinst.ini stay.
    EXPECT_EQ(DriverFolder(), std::vector<std::string>{kNetworkLibrary});
    EXPECT_TRUE(FileExists(sys_ + "/odbcinst.ini"));
    EXPECT_FALSE(Registered());
}

struct UninstallCase {
    const char* name;
    std::vector<std::string> refused;  // libraries with a directory in their place
    std::string summary;
};

void PrintTo(const UninstallCase& c, std::ostream* out) { *out << c.name; }

const UninstallCase kUninstallCases[] = {
    {"NothingPresent", {}, "VelmSQL Driver 64bit uninstalled with 0 errors\n"},
    {"OneRefused", {kDownloaderLibrary}, "VelmSQL Driver 64bit uninstalled with 1 error.\n"},
    {"TwoRefused",
     {kDriverLibrary, kSetupLibrary},
     "VelmSQL Driver 64bit uninstalled with 2 errors\n"},
};

class UninstallTest : public InstallerTest, public testing::WithParamInterface<UninstallCase> {};

TEST_P(UninstallTest, EachRefusedDeletionIsReportedAndCounted) {
    const UninstallCase& c = GetParam();
    std::string expected;
    for (const std::string& name : c.refused) {
        fs::create_directory(Driver(name));
        WriteFile(Driver(name) + "/inside", "kept");
        expected += "Failed to delete " + name + " from " + drivers_ +
                    "\nSystem Error code 5 - Is a directory\n";
    }
    RunResult r = Run({"-u"});
    EXPECT_EQ(r.out, expected + c.summary);
    EXPECT_EQ(r.exitCode, static_cast<int>(c.refused.size()));
    // A directory in a library's place is never removed.
    for (const std::string& name : c.refused) EXPECT_TRUE(FileExists(Driver(name) + "/inside"));
}

INSTANTIATE_TEST_SUITE_P(Deletions, UninstallTest, testing::ValuesIn(kUninstallCases),
                         [](const testing::TestParamInfo<UninstallCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- Modes ------------------------------------------------------------------------------------

TEST_F(InstallerTest, UnregisterRemovesEveryUseOfTheRegistration) {
    Register(3);
    RunResult r = Run({"-U"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_FALSE(Registered());
    r = Run({"-Q"});
    EXPECT_EQ(r.out, "DestPath=" + drivers_ + "\nUsageCount=0\n");
}

// -Q and the install's debug line show the count the registration holds: 0 when the driver is
// not registered, one for each registration that was not removed since; the installer library
// counts a section without a count as one.
TEST_F(InstallerTest, TheCountShownIsTheOneTheRegistrationHolds) {
    struct Case {
        const char* name;
        std::string stored;             // odbcinst.ini before the runs; empty: none
        std::vector<std::string> runs;  // the option of each run before; empty: an install
        int count;
    } cases[] = {
        {"never registered", "", {}, 0},
        {"installed", "", {""}, 1},
        {"installed twice", "", {"", ""}, 1},
        {"installed and registered", "", {"", "-I"}, 2},
        {"installed and unregistered", "", {"", "-U"}, 0},
        {"stored 3", StoredRegistration(3), {}, 3},
        {"no count stored", "[VelmSQL Driver 64bit]\nDriver=/old/libqvlsql64.so\n", {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(sys_ + "/odbcinst.ini");
        if (!c.stored.empty()) WriteFile(sys_ + "/odbcinst.ini", c.stored);
        for (const std::string& option : c.runs)
            Run(option.empty() ? std::vector<std::string>{} : std::vector<std::string>{option});
        const std::string count = std::to_string(c.count);
        EXPECT_EQ(Run({"-Q"}).out, "DestPath=" + drivers_ + "\nUsageCount=" + count + "\n");
        const std::string debug = Run({"-d"}).out;
        EXPECT_THAT(debug, HasSubstr(", Usage Count=" + count + "\n"));
        // The old registration is removed, and says so, only where there is one.
        EXPECT_EQ(debug.find("Old Driver unregistered") != std::string::npos, c.count != 0);
        EXPECT_THAT(debug, HasSubstr(kInstalled));
    }
}

// A stored count that one removal at a time never brings to 0 (negative, or absurdly large):
// every run ends, says so where a mode removes, and leaves the other drivers' sections alone.
TEST_F(InstallerTest, ACountThatCannotReachZeroEndsTheRemovals) {
    const std::string other = "[Other Driver]\nDriver=/other/lib.so\n";
    const std::string stopped = "Failed to unregister driver - SQLRemoveDriver failed\n";
    const std::string section = "[VelmSQL Driver 64bit]\nDriver=/old/libqvlsql64.so\nUsageCount=";
    // Above the cap, negative, hand-edited; of two sections of the name, one is left when the
    // first one's count reaches 0.
    const std::vector<std::string> registrations = {
        section + "-5\n",    section + "4294967290\n", section + "2000000000\n",
        section + "70000\n", section + "-1\n",         section + "1\n" + section + "1\n"};
    for (const std::string& registration : registrations) {
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"-U"}, std::vector<std::string>{},
              std::vector<std::string>{"-u"}}) {
            SCOPED_TRACE(registration + (args.empty() ? "install" : args[0]));
            WriteFile(sys_ + "/odbcinst.ini", other + registration);
            std::vector<std::string> bounded = {"20", package_ + "/qvlinstall"};
            bounded.insert(bounded.end(), args.begin(), args.end());
            RunResult r = RunProgram("/usr/bin/timeout", bounded);
            EXPECT_NE(r.exitCode, 124) << "still removing after 20 s";
            if (args.empty()) {
                // The install goes on and registers the copies.
                EXPECT_EQ(r.out.rfind(stopped, 0), 0u) << r.out;
                EXPECT_THAT(r.out, HasSubstr("VelmSQL Driver 64bit successfully installed"));
                EXPECT_EQ(r.exitCode, 0);
            } else if (args[0] == "-U") {
                EXPECT_EQ(r.out, stopped);
                EXPECT_EQ(r.exitCode, 0);
            } else {
                // The registration that stayed is an error of the uninstall.
                EXPECT_EQ(r.out, stopped + "VelmSQL Driver 64bit uninstalled with 1 error.\n");
                EXPECT_EQ(r.exitCode, 1);
            }
            EXPECT_THAT(Registration(), HasSubstr(other));
        }
    }
}

// A section of the driver's name in the user's own ~/.odbcinst.ini, which the installer
// library shows beside the system file's, is no registration the removals could have left.
TEST_F(InstallerTest, TheUsersOwnDriverFileIsNoRegistrationLeftBehind) {
    const std::string home = dir_ / "home";
    fs::create_directory(home);
    ScopedEnv homeEnv{"HOME", home};
    const std::string own = "[VelmSQL Driver 64bit]\nDriver=/home/lib/libqvlsql64.so\n";
    WriteFile(home + "/.odbcinst.ini", own);
    Register(1);
    RunResult r = Run({"-U"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_FALSE(Registered());
    Register(1);
    r = Run({"-u"});
    EXPECT_EQ(r.out, "VelmSQL Driver 64bit uninstalled with 0 errors\n");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(ReadFile(home + "/.odbcinst.ini"), own);
}

// A count is shown as the signed number the installer library keeps.
TEST_F(InstallerTest, CountsAreShownSigned) {
    const std::string negative =
        "[VelmSQL Driver 64bit]\nDriver=/old/libqvlsql64.so\nUsageCount=-5\n";
    WriteFile(sys_ + "/odbcinst.ini", negative);
    RunResult r = Run({"-Q"});
    EXPECT_EQ(r.out, "DestPath=" + drivers_ + "\nUsageCount=-5\n");

    r = Run({"-d"});
    EXPECT_THAT(r.out, HasSubstr(", Usage Count=-5\n"));
    EXPECT_THAT(r.out, HasSubstr("3) Old Driver unregistered - UsageCount=-5\n"));
    // Nothing could be removed: the new registration counts on from the stored -5.
    EXPECT_THAT(r.out, HasSubstr("VelmSQL Driver 64bit successfully installed (use count -4)\n"));
    EXPECT_EQ(r.exitCode, 0);
}

// The folder's path goes into the registration's values as it stands.
TEST_F(InstallerTest, AFolderThatWouldBreakTheRegistrationIsRefused) {
    for (const std::string& folder : {drivers_ + "\n[Evil]\nDriver=/tmp/evil.so", drivers_ + " ",
                                      " " + drivers_, drivers_ + "\t"}) {
        ScopedEnv odd{"VELMSQL_DRIVER_DIR", folder};
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{}, std::vector<std::string>{"-I"},
              std::vector<std::string>{"-u"}}) {
            RunResult r = Run(args);
            EXPECT_EQ(r.out,
                      "Invalid driver folder - VELMSQL_DRIVER_DIR holds a control character or an "
                      "edge blank\nDRIVER INSTALLATION FAILED (phase 3)\n");
            EXPECT_EQ(r.exitCode, 3);
            EXPECT_FALSE(FileExists(sys_ + "/odbcinst.ini"));
        }
    }
    EXPECT_TRUE(DriverFolder().empty());
}

// The installer library cuts long values of a registration: a folder whose libraries' paths
// would not fit the installer's path buffer is refused before anything is copied, deleted or
// registered, and one that fits is registered in full.
TEST_F(InstallerTest, AFolderTooLongForThePathBufferIsRefusedBeforeAnythingIsTouched) {
    const std::string tooLong = PathOfLength(dir_ / "long", kLongestDriverFolder + 1);
    fs::create_directories(tooLong);
    for (const std::string& name : kInstalledLibraries) WriteFile(tooLong + "/" + name, "kept");
    Register(1);
    ScopedEnv longDir{"VELMSQL_DRIVER_DIR", tooLong};
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{}, {"-d"}, {"-u"}, {"-I"}}) {
        SCOPED_TRACE(args.empty() ? "install" : args[0]);
        RunResult r = Run(args);
        EXPECT_EQ(r.out, kFolderTooLong);
        EXPECT_EQ(r.exitCode, 3);
        EXPECT_EQ(Registration(), StoredRegistration(1));
        for (const std::string& name : kInstalledLibraries)
            EXPECT_EQ(ReadFile(tooLong + "/" + name), "kept") << name;
        EXPECT_FALSE(FileExists(tooLong + "/" + kNetworkLibrary));
    }
}

TEST_F(InstallerTest, AFolderThatJustFitsIsInstalledAndRegisteredInFull) {
    const std::string longest = PathOfLength(dir_ / "long", kLongestDriverFolder);
    fs::create_directories(longest);
    ScopedEnv longDir{"VELMSQL_DRIVER_DIR", longest};
    RunResult r = Run({});
    EXPECT_EQ(r.out, kInstalled);
    EXPECT_EQ(r.exitCode, 0);
    for (const std::string& name : kInstalledLibraries)
        EXPECT_EQ(ReadFile(longest + "/" + name), ReadFile(Packaged(name))) << name;
    EXPECT_THAT(Registration(), HasSubstr("\nDriver=" + longest + "/" + kDriverLibrary + "\n"));
    EXPECT_THAT(Registration(), HasSubstr("\nSetup=" + longest + "/" + kSetupLibrary + "\n"));

    r = Run({"-u"});
    EXPECT_EQ(r.out, "VelmSQL Driver 64bit uninstalled with 0 errors\n");
    EXPECT_FALSE(FileExists(longest + "/" + kDriverLibrary));
}

// -Q, -U and -M neither copy into the driver folder nor register it: they run whatever the
// variable holds, and -Q shows the folder as it stands.
TEST_F(InstallerTest, ModesThatDoNotUseTheFolderRunWhateverItHolds) {
    ScopedEnv adminVariable("VELMSQL_ODBC_ADMIN", AdministratorScript("echo administrator ran"));
    for (const std::string& folder :
         {drivers_ + "\n[Evil]\nDriver=/tmp/evil.so", drivers_ + " ", " " + drivers_,
          drivers_ + "\t", PathOfLength(drivers_, kLongestDriverFolder + 1)}) {
        SCOPED_TRACE(folder);
        ScopedEnv odd{"VELMSQL_DRIVER_DIR", folder};
        Register(2);
        RunResult r = Run({"-Q"});
        EXPECT_EQ(r.out, "DestPath=" + fs::absolute(folder).string() + "\nUsageCount=2\n");
        EXPECT_EQ(r.exitCode, 0);
        r = Run({"-U"});
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_FALSE(Registered());
        r = Run({"-M"});
        EXPECT_EQ(r.out, "administrator ran\n");
        EXPECT_EQ(r.exitCode, 0);
    }
    EXPECT_TRUE(DriverFolder().empty());
}

// ---- Runs at the same time ------------------------------------------------------------------

// The installer library rewrites odbcinst.ini whole, without a lock: runs at once would start
// from each other's half-written files and lose sections. They take turns instead.
TEST_F(InstallerTest, InstallsAtOnceKeepEveryOtherDriver) {
    const std::string other = "[Other Driver]\nDriver=/other/lib.so\n";
    constexpr int kInstalls = 4;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        WriteFile(sys_ + "/odbcinst.ini", other);
        std::vector<RunResult> results(kInstalls);
        OnThreads(kInstalls, [&](int t) { results[static_cast<size_t>(t)] = Run({}); });
        // Each run removed the one before it down to 0, so each registered with count 1.
        for (const RunResult& r : results) {
            EXPECT_EQ(r.out, kInstalled);
            EXPECT_EQ(r.exitCode, 0);
        }
        const std::string registration = Registration();
        EXPECT_THAT(registration, HasSubstr(other));
        EXPECT_EQ(Sections(registration), 1u) << registration;
        EXPECT_THAT(registration, HasSubstr("\nUsageCount=1\n"));
    }
}

// ODBCSYSINI may name the folder of odbcinst.ini by another name, or a folder whose
// odbcinst.ini is a link to the file. unixODBC writes the file through the link in place, so
// every name reaches the one registration, and runs through different names take turns all
// the same: each registration is counted.
TEST_F(InstallerTest, RegistrationsAtOnceThroughEveryNameOfTheFileAreAllCounted) {
    const std::string elsewhere = dir_ / "elsewhere";
    fs::create_directory(elsewhere);
    fs::create_symlink("../sys/odbcinst.ini", elsewhere + "/odbcinst.ini");
    const std::string linked = dir_ / "linked";
    fs::create_directory_symlink("sys", linked);
    const std::string other = "[Other Driver]\nDriver=/other/lib.so\n";
    constexpr int kThreads = 8;  // half through the folder's own name, half through the other
    constexpr int kRunsEach = 5;
    for (const std::string& name : {elsewhere, linked}) {
        SCOPED_TRACE(name);
        WriteFile(sys_ + "/odbcinst.ini", other + StoredRegistration(1));
        std::vector<RunResult> results(kThreads * kRunsEach);
        OnThreads(kThreads, [&](int t) {
            const std::string sysIni = "ODBCSYSINI=" + (t % 2 ? name : sys_);
            for (int n = 0; n < kRunsEach; ++n)
                results[static_cast<size_t>(t * kRunsEach + n)] =
                    RunProgram("/usr/bin/env", {sysIni, package_ + "/qvlinstall", "-I"});
        });
        for (const RunResult& r : results) {
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.exitCode, 0);
        }
        const std::string registration = Registration();
        EXPECT_THAT(registration, HasSubstr(other));
        EXPECT_EQ(Sections(registration), 1u) << registration;
        EXPECT_THAT(registration,
                    HasSubstr("\nUsageCount=" + std::to_string(1 + kThreads * kRunsEach) + "\n"));
        EXPECT_TRUE(fs::is_symlink(elsewhere + "/odbcinst.ini"));
    }
}

// The lock is an advisory flock on the folder of odbcinst.ini; any program may take it.
TEST_F(InstallerTest, ARunWaitsForTheRegistrationLock) {
    Register(1);
    std::optional<platform::FolderLock> held;
    held.emplace(sys_, 0ms);
    ASSERT_EQ(held->state(), platform::FolderLockState::kHeld);
    std::future<RunResult> install = std::async(std::launch::async, [&] { return Run({}); });
    // What must not happen while the lock is held, watched for a short while.
    EXPECT_EQ(install.wait_for(500ms), std::future_status::timeout);
    EXPECT_EQ(Registration(), StoredRegistration(1));
    EXPECT_TRUE(DriverFolder().empty());
    held.reset();
    RunResult r = install.get();
    EXPECT_EQ(r.out, kInstalled);
    EXPECT_EQ(r.exitCode, 0);
}

TEST_F(InstallerTest, ALockHeldPastTheLimitEndsTheRunUntouched) {
    Register(1);
    platform::FolderLock held(sys_, 0ms);
    ASSERT_EQ(held.state(), platform::FolderLockState::kHeld);
    // The message names the folder where the file really is.
    const std::string locked = "Failed to lock " + fs::canonical(sys_).string() +
                               " - another program held it for 10 seconds\n";
    std::future<RunResult> install = std::async(std::launch::async, [&] { return Run({}); });
    std::future<RunResult> unregister = std::async(std::launch::async, [&] { return Run({"-U"}); });
    RunResult r = install.get();
    EXPECT_EQ(r.out, locked + "DRIVER INSTALLATION FAILED (phase 3)\n");
    EXPECT_EQ(r.exitCode, 3);
    r = unregister.get();
    EXPECT_EQ(r.out, locked);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(Registration(), StoredRegistration(1));
    EXPECT_TRUE(DriverFolder().empty());

    // The administrator may change the files itself: it is started without the lock.
    ScopedEnv adminVariable("VELMSQL_ODBC_ADMIN", AdministratorScript("echo administrator ran"));
    EXPECT_EQ(Run({"-M"}).out, "administrator ran\n");
}

// Makes a file immutable for the life of the object, where the file system and the process's
// privileges allow it: the one way to make the ODBC installer fail a write under root.
class ImmutableFile {
public:
    explicit ImmutableFile(const std::string& path) : fd_(open(path.c_str(), O_RDONLY)) {
        int flags = 0;
        if (fd_ >= 0 && ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_IMMUTABLE_FL;
            set_ = ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
        }
    }
    ~ImmutableFile() {
        int flags = 0;
        if (set_ && ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
            flags &= ~FS_IMMUTABLE_FL;
            ioctl(fd_, FS_IOC_SETFLAGS, &flags);
        }
        if (fd_ >= 0) close(fd_);
    }
    bool set() const { return set_; }

private:
    int fd_;
    bool set_ = false;
};

TEST_F(InstallerTest, AFailedUnregisterIsReported) {
    Register(3);
    ImmutableFile frozen(sys_ + "/odbcinst.ini");
    if (!frozen.set()) GTEST_SKIP() << "files cannot be made immutable here";
    RunResult r = Run({"-U"});
    EXPECT_EQ(r.out, "Failed to unregister driver - SQLRemoveDriver failed\n");
    EXPECT_EQ(r.exitCode, 0);
}

TEST_F(InstallerTest, AdministratorModeStartsTheConfiguredProgramOrSaysWhyNot) {
    const std::string admin = AdministratorScript("echo \"administrator $0 ran\"");
    struct Case {
        std::string variable;
        std::string out;
    } cases[] = {
        {"", "No ODBC administrator configured (set VELMSQL_ODBC_ADMIN)\n"},
        // The installer waits for the administrator, so its output is all there.
        {admin, "administrator " + admin + " ran\n"},
        {"admin",
         "Failed to start the ODBC administrator admin - VELMSQL_ODBC_ADMIN is not an "
         "absolute path\n"},
        {dir_ / "none", "Failed to start the ODBC administrator " + (dir_ / "none") +
                            "\nSystem Error code 2 - No such file or directory\n"},
        {sys_, "Failed to start the ODBC administrator " + sys_ +
                   "\nSystem Error code 5 - Permission denied\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variable);
        ScopedEnv variable("VELMSQL_ODBC_ADMIN", c.variable);
        RunResult r = Run({"-M"});
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.exitCode, 0);
    }
}

}  // namespace
