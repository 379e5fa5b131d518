// Data sources added, configured and removed the way applications and the ODBC administrator
// do it: through the installer library's SQLConfigDataSource, which loads the built setup
// library named by the driver's Setup key of a private odbcinst.ini and calls its ConfigDSN.
// Then the driver connects with what the setup wrote.
#include "driver/common/password_scrambler.h"
#include "platform/folder_lock.h"
#include "tests/setup/odbc_ini.h"
#include "tests/support/host_emulator.h"
#include "tests/support/odbc_env.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <odbcinst.h>
#include <sql.h>
#include <sqlext.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using testsupport::Attributes;
using testsupport::FileExists;
using testsupport::HostEmulator;
using testsupport::IniSections;
using testsupport::IniValue;
using testsupport::OdbcEnvironment;
using testsupport::ReadFile;
using testsupport::RunProgram;
using testsupport::ScopedEnv;
using testsupport::WriteFile;

namespace {

using namespace std::chrono_literals;

constexpr const char* kDriverName = "VelmSQL Driver 64bit";

std::string Stored(char seed, const std::string& clear) {
    std::string out(clear.size() + 2, '\0');
    int32_t count = 0;
    EncryptPassword(seed, clear.c_str(), &count, out.data());
    out.resize(static_cast<size_t>(count));
    return out;
}

std::string Clear(char seed, const std::string& stored) {
    std::string out(stored.size() + 1, '\0');
    DecryptPassword(seed, static_cast<int32_t>(stored.size()), stored.c_str(), out.data());
    return out.c_str();
}

// The private configuration with the user's odbc.ini apart from the system one, so each
// request's file shows. unixODBC makes the user file on the first write.
class ConfigDsnTest : public ::testing::Test {
protected:
    BOOL Config(WORD request, const std::vector<std::string>& entries, HWND window = nullptr) {
        const std::string list = Attributes(entries);
        return SQLConfigDataSource(window, request, kDriverName, list.c_str());
    }
    std::map<std::string, std::vector<std::string>> User() const { return IniSections(userIni); }
    std::map<std::string, std::vector<std::string>> System() const {
        return IniSections(odbc.Path("odbc.ini"));
    }
    // A section written by hand into the user file before the test's first call.
    void Existing(const std::string& text) { WriteFile(userIni, text); }
    // The first installer error the last call posted: its code and text; code 0 for none.
    static std::pair<DWORD, std::string> InstallerError() {
        DWORD code = 0;
        char message[SQL_MAX_MESSAGE_LENGTH] = {};
        WORD length = 0;
        if (SQLInstallerError(1, &code, message, sizeof message, &length) != SQL_SUCCESS)
            return {0, ""};
        return {code, message};
    }

    OdbcEnvironment odbc;
    std::string userIni = odbc.Path("user_odbc.ini");
    ScopedEnv userEnv{"ODBCINI", userIni};
};

// Runs `work` in `count` processes of their own, as separate programs make their changes, all
// started together; each must succeed.
void AtOnceInProcesses(int count, const std::function<bool(int)>& work) {
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < count; ++i) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(gate[1]);
            // The gate opens when the parent closes its end: the read sees the end.
            char start;
            if (read(gate[0], &start, 1) < 0) _exit(2);
            _exit(work(i) ? 0 : 1);
        }
        children.push_back(pid);
    }
    close(gate[0]);
    close(gate[1]);
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

const std::vector<std::string> kFullEntries = {
    "DSN=x",  "System=DEMO", "Account=acct", "AccPswd=apw", "UID=me",
    "PWD=pw", "Logfile=",    "Logitem=",     "Logoption=1",
};

TEST_F(ConfigDsnTest, SilentAddWritesTheSectionWithScrambledPasswordsInOrder) {
    ASSERT_TRUE(Config(ODBC_ADD_DSN, kFullEntries));
    const std::vector<std::string> expected = {
        std::string("Driver=") + kDriverName,
        "System=DEMO",
        "Account=acct",
        "AccPswd=" + Stored('t', "apw"),
        "UID=me",
        "PWD=" + Stored('e', "pw"),
        "Logoption=1",
    };
    EXPECT_EQ(User()["x"], expected);
    EXPECT_EQ(Clear('t', *IniValue(User()["x"], "AccPswd")), "apw");
    EXPECT_EQ(Stored('t', "apw").front(), kScrambleMarker);

    // Empty passwords are stored as the marker alone; a given Description is written.
    ASSERT_TRUE(Config(ODBC_ADD_DSN, {"DSN=y", "Description=the y", "UID=u"}));
    const auto y = User()["y"];
    EXPECT_EQ(IniValue(y, "Description"), "the y");
    EXPECT_EQ(IniValue(y, "System"), "");
    EXPECT_EQ(IniValue(y, "AccPswd"), std::string(1, kScrambleMarker));
    EXPECT_EQ(IniValue(y, "PWD"), std::string(1, kScrambleMarker));
}

TEST_F(ConfigDsnTest, AttributeListRules) {
    const std::string longValue(300, 'v');
    struct Case {
        const char* dsn;
        std::vector<std::string> entries;
        const char* key;
        std::string value;  // "-" for a key not written
    };
    const Case cases[] = {
        {"k1", {"dsn=k1", "sYSTEM=S1"}, "System", "S1"},
        {"k2", {"DSN=k2", "System=A", "SystemSystem=B"}, "System", "A"},  // 12 characters
        {"k3", {"DSN=k3", "DescriptionX=B", "Description=C"}, "Description", "C"},
        {"k4", {"DSN=k4", "System=A", "no equals sign", "Account=B"}, "Account", ""},
        {"k5", {"DSN=k5", "System=A", "System=B"}, "System", "B"},
        {"k6", {"DSN=k6", "System=" + longValue}, "System", longValue.substr(0, 255)},
        {"k7", {"DSN=k7", "Unknown=1", "Logitem=it"}, "Logitem", "it"},
        {"k8", {"DSN=k8", "Logitem="}, "Logitem", "-"},
        {"k9", {"DSN=k9", "System=A=B"}, "System", "A=B"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dsn);
        ASSERT_TRUE(Config(ODBC_ADD_DSN, c.entries));
        const auto value = IniValue(User()[c.dsn], c.key);
        if (c.value == "-")
            EXPECT_FALSE(value.has_value());
        else
            EXPECT_EQ(value, c.value);
    }
}

TEST_F(ConfigDsnTest, RemoveNeedsTheDataSourceName) {
    ASSERT_TRUE(Config(ODBC_ADD_DSN, kFullEntries));
    const std::string before = ReadFile(userIni);
    EXPECT_FALSE(Config(ODBC_REMOVE_DSN, {"System=DEMO"}));
    EXPECT_EQ(ReadFile(userIni), before);
    EXPECT_TRUE(Config(ODBC_REMOVE_DSN, {"DSN=x"}));
    EXPECT_EQ(User().count("x"), 0u);
}

TEST_F(ConfigDsnTest, SilentConfigureKeepsEveryKeyAndBothPasswordsByteForByte) {
    Existing("[x]\nDriver=" + std::string(kDriverName) +
             "\nDescription=kept\nSystem=DEMO\nAccount=acct\nAccPswd=" + Stored('t', "a p;w") +
             "\nUID=me\nPWD=" + Stored('e', "secret") +
             "\nLogfile=/tmp/l\nLogitem=it\nLogoption=2\nServerVer=25\n");
    const auto before = User()["x"];
    ASSERT_TRUE(Config(ODBC_CONFIG_DSN, {"DSN=x", "UID=me"}));
    EXPECT_EQ(User()["x"], before);
    // A ServerVer given empty removes the key.
    ASSERT_TRUE(Config(ODBC_CONFIG_DSN, {"DSN=x", "ServerVer="}));
    EXPECT_FALSE(IniValue(User()["x"], "ServerVer").has_value());
    EXPECT_EQ(IniValue(User()["x"], "Description"), "kept");
}

// The installer writes a section under the trimmed name but keys under the name as given: a
// name with edge blanks must still be the same data source, its keys kept and the new ones set.
TEST_F(ConfigDsnTest, ANameWithEdgeBlanksIsTheSameDataSource) {
    for (const char* given : {"DSN=x ", "DSN= x", "DSN=  x  "}) {
        ASSERT_TRUE(Config(ODBC_ADD_DSN, kFullEntries));
        ASSERT_TRUE(Config(ODBC_CONFIG_DSN, {given, "UID=u2"})) << given;
        const auto sections = User();
        ASSERT_EQ(sections.size(), 1u) << given;
        const std::string file = ReadFile(userIni);
        EXPECT_EQ(file.find("[x]"), file.rfind("[x]")) << given << ": one section\n" << file;
        const auto& keys = sections.at("x");
        EXPECT_EQ(IniValue(keys, "UID"), "u2") << given;
        EXPECT_EQ(IniValue(keys, "System"), "DEMO") << given;
        EXPECT_EQ(IniValue(keys, "Account"), "acct") << given;
        EXPECT_TRUE(IniValue(keys, "AccPswd").has_value()) << given;
    }
}

TEST_F(ConfigDsnTest, ANewAccountReStoresTheOldScrambledPasswordUnchanged) {
    ASSERT_TRUE(Config(ODBC_ADD_DSN, kFullEntries));
    const auto stored = IniValue(User()["x"], "AccPswd");
    ASSERT_TRUE(Config(ODBC_CONFIG_DSN, {"DSN=x", "Account=other"}));
    EXPECT_EQ(IniValue(User()["x"], "AccPswd"), stored);
    EXPECT_NE(Clear('r', *stored), "apw");
}

TEST_F(ConfigDsnTest, SystemRequestsWriteTheSystemFileAndUserRequestsTheUserFile) {
    ASSERT_TRUE(Config(ODBC_ADD_SYS_DSN, {"DSN=sys", "System=DEMO"}));
    ASSERT_TRUE(Config(ODBC_ADD_DSN, {"DSN=usr", "System=DEMO"}));
    EXPECT_EQ(System().count("sys"), 1u);
    EXPECT_EQ(System().count("usr"), 0u);
    EXPECT_EQ(User().count("usr"), 1u);
    EXPECT_EQ(User().count("sys"), 0u);
    EXPECT_TRUE(Config(ODBC_REMOVE_SYS_DSN, {"DSN=sys"}));
    EXPECT_EQ(System().count("sys"), 0u);
    EXPECT_EQ(System().count("VelmDemo"), 1u);
}

// The library has no screen of its own: with a window an add or a configure must show its
// dialog, and with no way to show one it writes nothing. A remove shows none and removes.
TEST_F(ConfigDsnTest, AWindowWithoutAScreenWritesNothingButARemoveRemoves) {
    ASSERT_TRUE(Config(ODBC_ADD_DSN, kFullEntries));
    const std::string before = ReadFile(userIni);
    HWND window = reinterpret_cast<HWND>(0x10);
    EXPECT_FALSE(Config(ODBC_ADD_DSN, {"DSN=z", "System=DEMO"}, window));
    EXPECT_FALSE(Config(ODBC_CONFIG_DSN, {"DSN=x", "System=PROD"}, window));
    EXPECT_EQ(ReadFile(userIni), before);
    EXPECT_TRUE(Config(ODBC_REMOVE_DSN, {"DSN=x"}, window));
    EXPECT_EQ(User().count("x"), 0u);
}

TEST_F(ConfigDsnTest, AddOrConfigureWithoutANameWritesNothing) {
    EXPECT_FALSE(Config(ODBC_ADD_DSN, {"System=DEMO"}));
    EXPECT_FALSE(Config(ODBC_ADD_DSN, {"DSN=", "System=DEMO"}));
    EXPECT_FALSE(Config(ODBC_CONFIG_DSN, {"System=DEMO"}));
    EXPECT_TRUE(User().empty());
}

// The installer keeps CR and LF in what it writes, so a value could add keys or a section
// of its own; and the installer wipes the section before anything is written, so every
// refusal must come first. The installer error names the keyword, never the value (it may be
// a password).
TEST_F(ConfigDsnTest, ControlCharactersAreRefusedAndTheDataSourceStaysWhole) {
    ASSERT_TRUE(Config(ODBC_ADD_DSN, kFullEntries));
    const std::string before = ReadFile(userIni);
    struct Case {
        std::vector<std::string> entries;
        const char* keyword;
    };
    const Case cases[] = {
        {{"DSN=x", "System=DEMO\nPWD=plain"}, "System"},
        {{"DSN=x", "Description=d\r\n[evil]\r\nDriver=/tmp/evil.so"}, "Description"},
        {{"DSN=x", "Logitem=a\tb"}, "Logitem"},
        {{"DSN=x", "UID=me\x01"}, "UID"},
        {{"DSN=x",
          "PWD=se\x7F"
          "cret"},
         "PWD"},
        {{"DSN=x", "Account=acct\x7F", "AccPswd=pw\x7F"}, "Account"},
        {{"DSN=x", "ServerVer=\x7F"}, "ServerVer"},
        {{"DSN=x\n[evil]"}, "DSN"},
        {{"DSN=a\nb", "System=DEMO"}, "DSN"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entries.back());
        const std::string error = std::string("Invalid value for keyword ") + c.keyword +
                                  ": it holds a control character";
        for (WORD request : {ODBC_CONFIG_DSN, ODBC_ADD_DSN}) {
            EXPECT_FALSE(Config(request, c.entries));
            EXPECT_EQ(InstallerError(),
                      std::make_pair(static_cast<DWORD>(ODBC_ERROR_INVALID_KEYWORD_VALUE), error));
        }
        EXPECT_EQ(ReadFile(userIni), before);
    }
    for (const char* dsn : {"DSN=x\n", "DSN=x\x7F"}) {
        EXPECT_FALSE(Config(ODBC_REMOVE_DSN, {dsn}));
        EXPECT_EQ(InstallerError(),
                  std::make_pair(static_cast<DWORD>(ODBC_ERROR_INVALID_KEYWORD_VALUE),
                                 std::string("Invalid value for keyword DSN: it holds a control "
                                             "character")));
    }
    EXPECT_EQ(ReadFile(userIni), before);
    // A call that succeeds leaves no error behind.
    ASSERT_TRUE(Config(ODBC_CONFIG_DSN, {"DSN=x", "UID=me"}));
    EXPECT_EQ(InstallerError().first, 0u);
}

// A password is seeded by the last character of the account name (or user id) beside it,
// and the installer trims the edge blanks of what it writes: the seed must be taken from the
// trimmed name, or the password reads back as other text.
TEST_F(ConfigDsnTest, EdgeBlanksOfAccountAndUserIdDoNotChangeThePasswordSeed) {
    ASSERT_TRUE(
        Config(ODBC_ADD_DSN, {"DSN=x", "Account= boc ", "AccPswd=secret", "UID=me  ", "PWD=pw"}));
    const auto x = User()["x"];
    EXPECT_EQ(IniValue(x, "Account"), "boc");
    EXPECT_EQ(IniValue(x, "UID"), "me");
    EXPECT_EQ(Clear('c', *IniValue(x, "AccPswd")), "secret");
    EXPECT_EQ(Clear('e', *IniValue(x, "PWD")), "pw");
}

// A password whose stored form would lose a character in the file (over 255 characters, or
// ending in a blank that the installer trims) is refused, before anything is written.
TEST_F(ConfigDsnTest, APasswordThatCannotBeStoredLeavesTheDataSourceAlone) {
    ASSERT_TRUE(Config(ODBC_ADD_DSN, kFullEntries));
    const std::string before = ReadFile(userIni);
    std::string trimmed;  // a clear password whose stored form ends in a blank (seed 'e')
    for (char last : std::string(" !\"#$%&'"))
        for (int n = 0; n < 8 && trimmed.empty(); ++n) {
            std::string clear = std::string(static_cast<size_t>(n), 'p') + last;
            if (Stored('e', clear).back() == ' ') trimmed = clear;
        }
    ASSERT_FALSE(trimmed.empty());
    for (const std::string& pwd : {trimmed, std::string(255, 'p')}) {
        SCOPED_TRACE(pwd);
        EXPECT_FALSE(Config(ODBC_CONFIG_DSN, {"DSN=x", "PWD=" + pwd}));
        EXPECT_EQ(ReadFile(userIni), before);
    }
    ASSERT_TRUE(Config(ODBC_CONFIG_DSN, {"DSN=x", "PWD=" + std::string(254, 'p')}));
    EXPECT_EQ(Clear('e', *IniValue(User()["x"], "PWD")), std::string(254, 'p'));
}

// A name over 32 characters is no data source's, but its first 32 characters may be
// another's: that one is neither read nor touched.
TEST_F(ConfigDsnTest, ANameTooLongForTheInstallerTouchesNoOtherDataSource) {
    const std::string victim(32, 'v');
    ASSERT_TRUE(Config(ODBC_ADD_DSN, {"DSN=" + victim, "System=DEMO", "PWD=secret"}));
    const std::string before = ReadFile(userIni);
    EXPECT_FALSE(Config(ODBC_CONFIG_DSN, {"DSN=" + victim + "w"}));
    EXPECT_FALSE(Config(ODBC_ADD_DSN, {"DSN=" + victim + "w"}));
    EXPECT_EQ(ReadFile(userIni), before);
}

// unixODBC makes the system file at the first read of a data source, which every add does.
TEST_F(ConfigDsnTest, ASystemAddNeedsNoSystemFileBeforehand) {
    std::filesystem::remove(odbc.Path("odbc.ini"));
    ASSERT_TRUE(Config(ODBC_ADD_SYS_DSN, {"DSN=sys", "System=DEMO"}));
    EXPECT_EQ(IniValue(System()["sys"], "System"), "DEMO");
}

// The installer library rewrites odbc.ini whole at every write, without a lock: processes that
// change data sources at once would start from each other's half-written files and lose
// sections. The setup library's changes take turns instead.
TEST_F(ConfigDsnTest, AddsAtOnceKeepEveryDataSource) {
    const std::string existing =
        "[Existing]\nDriver=" + std::string(kDriverName) + "\nSystem=DEMO\nAccount=acct\nUID=me\n";
    constexpr int kAdds = 6;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        Existing(existing);
        const auto before = User()["Existing"];
        AtOnceInProcesses(kAdds, [&](int i) {
            return Config(ODBC_ADD_DSN, {"DSN=add" + std::to_string(i), "System=DEMO"});
        });
        const auto sections = User();
        EXPECT_EQ(sections.count("Existing") ? sections.at("Existing") : std::vector<std::string>{},
                  before);
        for (int i = 0; i < kAdds; ++i) {
            const std::string dsn = "add" + std::to_string(i);
            EXPECT_EQ(sections.count(dsn) ? IniValue(sections.at(dsn), "System") : std::nullopt,
                      "DEMO")
                << dsn;
        }
    }
}

// One odbc.ini reached by other names than its own, in `names()`:
//   real/odbc.ini        the file
//   linked -> real       a linked folder
//   other/odbc.ini       -> <absolute>/real/odbc.ini
//   other/relative.ini   -> ../linked/odbc.ini, relative and through the linked folder
//   other/chain.ini      -> relative.ini, a link to a link
// and names of files not made yet: other/new.ini -> ../real/new.ini, linked/fresh.ini.
class ConfigDsnFileNamesTest : public ConfigDsnTest {
protected:
    ConfigDsnFileNamesTest() {
        namespace fs = std::filesystem;
        fs::create_directories(Name("real"));
        fs::create_directories(Name("other"));
        fs::create_directory_symlink("real", Name("linked"));
        fs::create_symlink(Name("real/odbc.ini"), Name("other/odbc.ini"));
        fs::create_symlink("../linked/odbc.ini", Name("other/relative.ini"));
        fs::create_symlink("relative.ini", Name("other/chain.ini"));
        fs::create_symlink("../real/new.ini", Name("other/new.ini"));
    }
    std::string Name(const std::string& name) const { return odbc.Path("names/" + name); }
};

// unixODBC opens the file by the name it is given and writes it in place, so a link stays a
// link and every name goes on reaching the one file. Programs that change data sources through
// different names must take turns all the same.
TEST_F(ConfigDsnFileNamesTest, AddsAtOnceThroughEveryNameOfTheFileKeepEveryDataSource) {
    const std::string real = Name("real/odbc.ini");
    constexpr int kProcesses = 8;  // half through the file's own name, half through the other
    constexpr int kAddsEach = 5;
    for (const char* other : {"other/odbc.ini", "other/chain.ini", "linked/odbc.ini"}) {
        SCOPED_TRACE(other);
        WriteFile(real, "[Existing]\nDriver=" + std::string(kDriverName) +
                            "\nSystem=DEMO\nAccount=acct\nUID=me\n");
        const auto before = IniSections(real)["Existing"];
        AtOnceInProcesses(kProcesses, [&](int p) {
            setenv("ODBCINI", (p % 2 ? Name(other) : real).c_str(), 1);
            for (int n = 0; n < kAddsEach; ++n) {
                const std::string dsn = "p" + std::to_string(p) + "n" + std::to_string(n);
                if (!Config(ODBC_ADD_DSN, {"DSN=" + dsn, "System=DEMO"})) return false;
            }
            return true;
        });
        auto sections = IniSections(real);
        EXPECT_EQ(sections["Existing"], before);
        for (int p = 0; p < kProcesses; ++p)
            for (int n = 0; n < kAddsEach; ++n) {
                const std::string dsn = "p" + std::to_string(p) + "n" + std::to_string(n);
                EXPECT_EQ(IniValue(sections[dsn], "System"), "DEMO") << dsn;
            }
        EXPECT_TRUE(std::filesystem::is_symlink(Name("other/odbc.ini")));
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(real)));
    }
}

// A name whose file is not made yet: the add makes it where its links end, and waits for the
// lock of that folder, not of the folder that holds the name.
TEST_F(ConfigDsnFileNamesTest, AChangeThroughANameOfAFileNotMadeYetWaitsForTheLockWhereItWillBe) {
    for (const char* name : {"other/new.ini", "linked/fresh.ini"}) {
        SCOPED_TRACE(name);
        ScopedEnv through{"ODBCINI", Name(name)};
        std::optional<platform::FolderLock> held;
        held.emplace(Name("real"), 0ms);
        ASSERT_EQ(held->state(), platform::FolderLockState::kHeld);
        std::future<BOOL> add = std::async(std::launch::async, [&] {
            return Config(ODBC_ADD_DSN, {"DSN=x", "System=DEMO"});
        });
        // What must not happen while the lock is held, watched for a short while.
        EXPECT_EQ(add.wait_for(300ms), std::future_status::timeout);
        const std::string file = Name("real/") + std::filesystem::path(name).filename().string();
        EXPECT_FALSE(FileExists(file));
        held.reset();
        EXPECT_TRUE(add.get());
        EXPECT_EQ(IniValue(IniSections(file)["x"], "System"), "DEMO");
    }
    EXPECT_TRUE(std::filesystem::is_symlink(Name("other/new.ini")));
}

// The lock is an advisory flock on the folder of the odbc.ini that a request changes: the
// user's file for requests 1 to 3, the system file for 4 to 6. Any program may take it.
TEST_F(ConfigDsnTest, EachChangeWaitsForTheLockOnItsFilesFolder) {
    // The user's file apart from the system file, so each folder's lock shows.
    const std::string users = odbc.Path("users");
    std::filesystem::create_directory(users);
    ScopedEnv apart{"ODBCINI", users + "/odbc.ini"};
    ASSERT_TRUE(Config(ODBC_ADD_DSN, {"DSN=x", "System=DEMO"}));
    ASSERT_TRUE(Config(ODBC_ADD_SYS_DSN, {"DSN=sx", "System=DEMO"}));
    struct Case {
        const char* name;
        WORD request;
        std::vector<std::string> entries;
        bool system;
    } cases[] = {
        {"add", ODBC_ADD_DSN, {"DSN=y", "System=DEMO"}, false},
        {"configure", ODBC_CONFIG_DSN, {"DSN=x", "System=PROD"}, false},
        {"remove", ODBC_REMOVE_DSN, {"DSN=y"}, false},
        {"system add", ODBC_ADD_SYS_DSN, {"DSN=sy", "System=DEMO"}, true},
        {"system remove", ODBC_REMOVE_SYS_DSN, {"DSN=sx"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = c.system ? odbc.Path("odbc.ini") : users + "/odbc.ini";
        const std::string before = ReadFile(file);
        std::optional<platform::FolderLock> held;
        held.emplace(c.system ? odbc.Path("") : users, 0ms);
        ASSERT_EQ(held->state(), platform::FolderLockState::kHeld);
        std::future<BOOL> change =
            std::async(std::launch::async, [&] { return Config(c.request, c.entries); });
        // What must not happen while the lock is held, watched for a short while.
        EXPECT_EQ(change.wait_for(300ms), std::future_status::timeout);
        EXPECT_EQ(ReadFile(file), before);
        held.reset();
        EXPECT_TRUE(change.get());
        EXPECT_NE(ReadFile(file), before);
    }
    // A lock on the other file's folder holds up nothing.
    platform::FolderLock held(odbc.Path(""), 0ms);
    ASSERT_EQ(held.state(), platform::FolderLockState::kHeld);
    EXPECT_TRUE(Config(ODBC_ADD_DSN, {"DSN=z", "System=DEMO"}));
}

TEST_F(ConfigDsnTest, ALockHeldPastTheLimitFailsTheChangeWithAnInstallerError) {
    ASSERT_TRUE(Config(ODBC_ADD_DSN, kFullEntries));
    const std::string before = ReadFile(userIni);
    // The message names the folder where the file really is.
    const std::string folder =
        std::filesystem::canonical(std::filesystem::path(userIni).parent_path()).string();
    platform::FolderLock held(folder, 0ms);
    ASSERT_EQ(held.state(), platform::FolderLockState::kHeld);
    EXPECT_FALSE(Config(ODBC_ADD_DSN, {"DSN=y", "System=DEMO"}));
    EXPECT_EQ(ReadFile(userIni), before);
    EXPECT_EQ(InstallerError(),
              std::make_pair(static_cast<DWORD>(ODBC_ERROR_REQUEST_FAILED),
                             "Timed out after 10 seconds waiting for the lock on " + folder +
                                 ": another program is changing its data sources"));
}

// What the setup wrote is what the driver connects with: the driver manager finds the data
// source, the driver reads System and both passwords back, and the host checks them.
TEST_F(ConfigDsnTest, TheDriverConnectsWithTheDataSourceTheSetupWrote) {
    HostEmulator host({"--user", "me:p w!", "--account", "acct:a;pw"});
    OdbcEnvironment env(host.port());
    ScopedEnv user("ODBCINI", env.Path("odbc.ini"));
    ASSERT_TRUE(SQLConfigDataSource(nullptr, ODBC_ADD_DSN, kDriverName,
                                    Attributes({"DSN=Written", "System=DEMO", "Account=acct",
                                                "AccPswd=a;pw", "UID=me", "PWD=p w!"})
                                        .c_str()));

    SQLHENV henv = SQL_NULL_HENV;
    SQLHDBC hdbc = SQL_NULL_HDBC;
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &henv), SQL_SUCCESS);
    ASSERT_EQ(
        SQLSetEnvAttr(henv, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC2), 0),
        SQL_SUCCESS);
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DBC, henv, &hdbc), SQL_SUCCESS);
    const SQLRETURN rc = SQLConnect(hdbc, (SQLCHAR*)"Written", SQL_NTS, nullptr, 0, nullptr, 0);
    EXPECT_TRUE(SQL_SUCCEEDED(rc)) << rc;
    if (SQL_SUCCEEDED(rc)) SQLDisconnect(hdbc);
    SQLFreeHandle(SQL_HANDLE_DBC, hdbc);
    SQLFreeHandle(SQL_HANDLE_ENV, henv);

    const auto listed = RunProgram("/usr/bin/odbcinst", {"-q", "-s"});
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_NE(listed.out.find("[Written]"), std::string::npos) << listed.out;
}

}  // namespace
