// The connect-time driver-update check: SQLConnect against the emulator offering a driver
// version, with the downloader's static core behind it and its dialogs played by the
// scripted presenter.
#include "downloader/downloader_state.h"
#include "driver/common/process_state.h"
#include "driver/handles.h"
#include "driver/update_check.h"
#include "platform/profile.h"
#include "platform/system_info.h"
#include "resources/downloader_dialogs.h"
#include "tests/downloader/pack_image.h"
#include "tests/support/diagnostic.h"
#include "tests/support/host_emulator.h"
#include "tests/support/odbc_env.h"
#include "tests/support/scripted_presenter.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <vector>

using namespace testsupport;

namespace {

// The velmsql.ini section holding AllowDownload and LastKnownVersion, which the tests write and
// read back.
constexpr char kSection[] = "QVLSQL32.DLL";

// A presenter that can make writing files fail once the transfer has reported success: the
// process may then write at most one byte per file.
class PresenterLimitingWrites : public ScriptedPresenter {
public:
    bool limitAfterSuccess = false;
    // When limiting is on, the "Download Completed" box first saves the soft RLIMIT_FSIZE and
    // lowers it to 1 byte, then goes to the scripted presenter, so any later file write needing
    // more than one byte fails.
    int MessageBox(HWND owner, std::string_view text, std::string_view caption,
                   UINT style) override {
        if (limitAfterSuccess && caption == "Download Completed") {
            rlimit limit{};
            getrlimit(RLIMIT_FSIZE, &saved);
            limit = saved;
            limit.rlim_cur = 1;
            setrlimit(RLIMIT_FSIZE, &limit);
            limited = true;
        }
        return ScriptedPresenter::MessageBox(owner, text, caption, style);
    }
    // Puts back the saved limit only if one was set, so calling it twice, as the failed-write test
    // and TearDown do, changes nothing the second time.
    void Restore() {
        if (limited) setrlimit(RLIMIT_FSIZE, &saved);
        limited = false;
    }
    rlimit saved{};
    bool limited = false;
};

class UpdateCheckTest : public ::testing::Test {
protected:
    // The emulator offers the given version and serves driver.pak, whose one file setup.txt a
    // download should unpack; the ini defines data source A, used by every connect here.
    explicit UpdateCheckTest(std::string offer = "02060000")
        : host({"--user", "bob:pw", "--record", "--offer-version", offer, "--driver-image",
                dir_ / "driver.pak"}),
          odbc(host.port()) {
        WriteFile(odbc.Path("odbc.ini"),
                  "[A]\nDriver=VelmSQL Driver 64bit\nSystem=DEMO\nAccount=acc\nUID=bob\n");
        WriteFile(dir_ / "driver.pak",
                  ImageWriter().File("setup.txt", "new driver").End().Finish());
        std::filesystem::create_directory(base_);
    }
    void SetUp() override {
        ASSERT_EQ(SQLAllocEnv(&henv), SQL_SUCCESS);
        ASSERT_EQ(SQLAllocConnect(henv, &hdbc), SQL_SUCCESS);
    }
    void TearDown() override {
        // The file-size limit is restored first so a test that stops after setting it does not
        // leave it in force for the rest of the process.
        presenter_->Restore();
        SQLDisconnect(hdbc);
        SQLFreeConnect(hdbc);
        SQLFreeEnv(henv);
    }

    void Settings(const char* key, const char* value) {
        ASSERT_TRUE(platform::WritePrivateProfileString(kSection, key, value, "velmsql.ini"));
    }
    std::string LastKnown() {
        char value[64] = {};
        platform::GetPrivateProfileString(kSection, "LastKnownVersion", "", value, sizeof value,
                                          "velmsql.ini");
        return value;
    }
    void AllowDownload() {
        Settings("AllowDownload", "1");
        ASSERT_TRUE(platform::WritePrivateProfileString("Download Parameters", "DownloadPath",
                                                        (base_ + "/").c_str(), "velmsql.ini"));
    }

    // Connects and disconnects again; the functions the host received meanwhile.
    std::vector<uint16_t> ConnectOnce(SQLHDBC connection = nullptr) {
        // Recording is cleared first so the returned list holds only this connect's requests; the
        // SQLError check shows the update check leaves no diagnostic on the connection.
        connection = connection ? connection : hdbc;
        host.Control("record clear");
        EXPECT_EQ(SQLConnect(connection, (SQLCHAR*)"A", SQL_NTS, (SQLCHAR*)"bob", SQL_NTS,
                             (SQLCHAR*)"pw", SQL_NTS),
                  SQL_SUCCESS)
            << FirstDiagnostic(nullptr, connection, nullptr).message;
        std::vector<uint16_t> out;
        for (const auto& r : host.Requests()) out.push_back(r.function);
        // The connect's diagnostics are untouched by the check.
        SQLCHAR state[6] = {};
        EXPECT_EQ(SQLError(nullptr, connection, nullptr, state, nullptr, nullptr, 0, nullptr),
                  SQL_NO_DATA_FOUND);
        SQLDisconnect(connection);
        return out;
    }
    static int Count(const std::vector<uint16_t>& functions, uint16_t function) {
        return static_cast<int>(std::count(functions.begin(), functions.end(), function));
    }
    // Takes from each 0x8037 request the text before its first 0xFE separator.
    std::vector<std::string> BlockVersions() {
        std::vector<std::string> out;
        for (const auto& r : host.Requests())
            if (r.function == 0x8037) out.push_back(r.data.substr(0, r.data.find('\xFE')));
        return out;
    }

    // Members are built in declaration order: dir_ exists before base_ and the tmp folder, the
    // folder is made before TMPDIR points at it, and all exist before the emulator starts.
    TempDir dir_;
    std::string base_ = dir_ / "downloads";
    // The downloader's temporary files go to a folder of this test's own.
    bool tmpMade_ = std::filesystem::create_directory(dir_ / "tmp");
    ScopedEnv tmpdir_{"TMPDIR", dir_ / "tmp"};
    HostEmulator host;
    OdbcEnvironment odbc;
    SQLHENV henv = nullptr;
    SQLHDBC hdbc = nullptr;
    std::shared_ptr<PresenterLimitingWrites> presenter_ =
        std::make_shared<PresenterLimitingWrites>();
    // Installs the presenter for the fixture's lifetime so the downloader's dialogs and boxes go
    // to the script.
    platform::ScopedPresenter scope_{presenter_};
};

// With AllowDownload unset or 0 the connect sends no 0x8036 request and shows nothing.
TEST_F(UpdateCheckTest, WithoutAllowDownloadNothingIsAsked) {
    EXPECT_EQ(Count(ConnectOnce(), 0x8036), 0);
    Settings("AllowDownload", "0");
    EXPECT_EQ(Count(ConnectOnce(), 0x8036), 0);
    EXPECT_TRUE(presenter_->Shown().empty());
}

TEST_F(UpdateCheckTest, ANewVersionIsFetchedOnceAndRemembered) {
    // The offer 02060000 differs from the default 02050500, so a download is offered; 0x8037 goes
    // out three times, each naming the version with ".NT".
    EXPECT_EQ(DefaultLastKnownVersion(), "02050500");
    ASSERT_NO_FATAL_FAILURE(AllowDownload());
    presenter_->Script(IDD_DOWNLOAD_PATH, {script::Click(IDOK)});
    const auto functions = ConnectOnce();
    EXPECT_EQ(Count(functions, 0x8036), 1);
    EXPECT_EQ(Count(functions, 0x8037), 3);  // size, block 1, end
    EXPECT_EQ(BlockVersions(),
              (std::vector<std::string>{"02060000.NT", "02060000.NT", "02060000.NT"}));
    EXPECT_EQ(ReadFile(base_ + "/setupNT/setup.txt"), "new driver");
    EXPECT_EQ(LastKnown(), "02060000");
    EXPECT_TRUE(presenter_->Failures().empty());

    // The same connection checks again at its next connect, and finds nothing new.
    const auto again = ConnectOnce();
    // LastKnownVersion now equals the offer, so the next connect still asks but fetches nothing
    // and shows no second dialog.
    EXPECT_EQ(Count(again, 0x8036), 1);
    EXPECT_EQ(Count(again, 0x8037), 0);
    EXPECT_EQ(presenter_->Shown().size(), 1u);
}

TEST_F(UpdateCheckTest, TheOlderPlatformGetsItsOwnFolderAndSuffix) {
    ASSERT_NO_FATAL_FAILURE(AllowDownload());
    // The reported platform is switched, and restored after the connect, so the version suffix is
    // ".95" and the files land in setup95.
    const DWORD previous = platform::SetReportedPlatformId(VER_PLATFORM_WIN32_WINDOWS);
    presenter_->Script(IDD_DOWNLOAD_PATH, {script::Inspect([](platform::DialogUser& user) {
                                               EXPECT_EQ(user.Text(IDC_DOWNLOAD_VERSION),
                                                         "02060000.95");
                                           }),
                                           script::Click(IDOK)});
    ConnectOnce();
    platform::SetReportedPlatformId(previous);
    EXPECT_EQ(ReadFile(base_ + "/setup95/setup.txt"), "new driver");
    EXPECT_EQ(LastKnown(), "02060000");
}

// Cancel stores nothing, so the offer returns; Ignore stores the offered version, so the third
// connect shows no dialog: two dialogs in all, and no files written.
TEST_F(UpdateCheckTest, IgnoreIsRememberedAndCancelIsOfferedAgain) {
    ASSERT_NO_FATAL_FAILURE(AllowDownload());
    presenter_->Script(IDD_DOWNLOAD_PATH, {script::Click(IDCANCEL)});
    ConnectOnce();
    EXPECT_EQ(LastKnown(), "");
    presenter_->Script(IDD_DOWNLOAD_PATH, {script::Click(IDC_DOWNLOAD_IGNORE)});
    ConnectOnce();
    EXPECT_EQ(LastKnown(), "02060000");
    ConnectOnce();
    EXPECT_EQ(presenter_->Shown().size(), 2u);
    EXPECT_FALSE(std::filesystem::exists(base_ + "/setupNT"));
}

TEST_F(UpdateCheckTest, AFailedWriteOfTheVersionOffersItAgain) {
    // SIGXFSZ is ignored so a write past the 1-byte limit fails with an error instead of ending
    // the test process.
    std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_NO_FATAL_FAILURE(AllowDownload());
    presenter_->limitAfterSuccess = true;
    presenter_->Script(IDD_DOWNLOAD_PATH, {script::Click(IDOK)});
    ConnectOnce();
    presenter_->Restore();
    presenter_->limitAfterSuccess = false;
    // The transfer worked; only the version could not be stored.
    EXPECT_EQ(ReadFile(base_ + "/setupNT/setup.txt"), "new driver");
    ASSERT_FALSE(presenter_->Boxes().empty());
    EXPECT_EQ(presenter_->Boxes().back().caption, "Download Completed");
    EXPECT_EQ(LastKnown(), "");
    // Because the version was not stored, the next connect offers it again, giving the second
    // dialog.
    presenter_->Script(IDD_DOWNLOAD_PATH, {script::Click(IDC_DOWNLOAD_IGNORE)});
    ConnectOnce();
    EXPECT_EQ(presenter_->Shown().size(), 2u);
}

// hdbc was allocated in SetUp before second, so second sends no 0x8036 although it connects first;
// LastKnownVersion equal to the offer keeps hdbc's check from showing a dialog.
TEST_F(UpdateCheckTest, OnlyTheFirstConnectionOfAnEnvironmentChecks) {
    ASSERT_NO_FATAL_FAILURE(AllowDownload());
    Settings("LastKnownVersion", "02060000");
    SQLHDBC second = nullptr;
    ASSERT_EQ(SQLAllocConnect(henv, &second), SQL_SUCCESS);
    EXPECT_EQ(Count(ConnectOnce(second), 0x8036), 0);
    EXPECT_EQ(Count(ConnectOnce(), 0x8036), 1);
    SQLFreeConnect(second);
}

TEST_F(UpdateCheckTest, NoCheckInXaModeOrWhileAnotherCheckRuns) {
    ASSERT_NO_FATAL_FAILURE(AllowDownload());
    // An XA connection, or UpdateCheckLock held elsewhere, makes the connect skip the version
    // request entirely.
    XaConnection = 1;
    EXPECT_EQ(Count(ConnectOnce(), 0x8036), 0);
    XaConnection = 0;
    {
        std::lock_guard<std::mutex> busy(UpdateCheckLock());
        EXPECT_EQ(Count(ConnectOnce(), 0x8036), 0);
    }
    EXPECT_TRUE(presenter_->Shown().empty());
}

// A host that never answers the version request holds the connect only as long as the
// downloader waits for a reply; the check is then skipped and the connection is usable.
TEST_F(UpdateCheckTest, AHostThatNeverOffersAVersionDoesNotHoldTheConnect) {
    ASSERT_NO_FATAL_FAILURE(AllowDownload());
    // The downloader's wait for a host reply is lowered here and reset to 0 afterwards; the
    // connect must finish within 10 s, and a query and fetch must then work, so the unanswered
    // 0x8036 request does not block later use of the connection.
    downloader::SetHostWaitLimit(300);
    host.Control("noreply 8036");
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(
        SQLConnect(hdbc, (SQLCHAR*)"A", SQL_NTS, (SQLCHAR*)"bob", SQL_NTS, (SQLCHAR*)"pw", SQL_NTS),
        SQL_SUCCESS);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    downloader::SetHostWaitLimit(0);
    SQLHSTMT hstmt = nullptr;
    ASSERT_EQ(SQLAllocStmt(hdbc, &hstmt), SQL_SUCCESS);
    EXPECT_EQ(SQLExecDirect(hstmt, (SQLCHAR*)"SELECT 5", SQL_NTS), SQL_SUCCESS)
        << FirstDiagnostic(nullptr, nullptr, hstmt).message;
    EXPECT_EQ(SQLFetch(hstmt), SQL_SUCCESS);
    SQLFreeStmt(hstmt, SQL_DROP);
    EXPECT_TRUE(presenter_->Shown().empty());
    EXPECT_EQ(LastKnown(), "");
}

// What the host answers decides whether anything is offered.
TEST_F(UpdateCheckTest, RefusalsEqualVersionsAndHostileOffersLeadToNoDownload) {
    ASSERT_NO_FATAL_FAILURE(AllowDownload());
    struct Case {
        const char* what;
        std::string control;
    };
    const Case cases[] = {
        {"the driver's own version", "reply 8036 class=0 data=3032303530353030"},
        {"nothing offered", "reply 8036 class=0"},
        {"refused", "reply 8036 class=2 pos=0 data=3032303630303030"},
        {"a control character", "reply 8036 class=0 data=303230360A3030"},
        {"a separator", "reply 8036 class=0 data=30323036FE3030"},
        {"29 characters", "reply 8036 class=0 data=" + std::string(58, '3')},
    };
    // Each refused case still sends one 0x8036 request but never 0x8037; the data is hex, so 58
    // hex digits are 29 characters.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host.Control(c.control);
        const auto functions = ConnectOnce();
        EXPECT_EQ(Count(functions, 0x8036), 1);
        EXPECT_EQ(Count(functions, 0x8037), 0);
    }
    EXPECT_TRUE(presenter_->Shown().empty());
    EXPECT_EQ(LastKnown(), "");

    // A non-2 status with text is an offer; 28 characters still fit with the suffix.
    host.Control("reply 8036 class=1 pos=0 data=3032303630303031");
    presenter_->Script(IDD_DOWNLOAD_PATH, {script::Click(IDC_DOWNLOAD_IGNORE)});
    ConnectOnce();
    EXPECT_EQ(LastKnown(), "02060001");
    const std::string longest(28, '7');
    // 56 hex digits are 28 characters; times=2 answers both connects below, each showing the
    // dialog, three in all with the earlier one.
    host.Control("reply 8036 class=0 data=" + std::string(56, '7') + " times=2");
    presenter_->Script(IDD_DOWNLOAD_PATH, {script::Click(IDC_DOWNLOAD_IGNORE)});
    presenter_->Script(IDD_DOWNLOAD_PATH, {script::Click(IDC_DOWNLOAD_IGNORE)});
    ConnectOnce();
    // Only 15 characters are read back, so a longer version is offered at every check.
    ConnectOnce();
    EXPECT_EQ(presenter_->Shown().size(), 3u);
}

}  // namespace
