// The built driver library, loaded the two ways an application meets it: directly, and by
// the unixODBC driver manager for a data source of a private ODBC configuration.
#include "tests/support/bounded_call.h"
#include "tests/support/diagnostic.h"
#include "tests/support/driver_library.h"
#include "tests/support/host_emulator.h"
#include "tests/support/odbc_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thread_work.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sql.h>
#include <sqlext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <csignal>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using testsupport::DriverLibrary;
using testsupport::FileExists;
using testsupport::HostEmulator;
using testsupport::OdbcEnvironment;
using testsupport::ReadFile;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

size_t Count(const std::string& text, const std::string& piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

TEST(DriverLoad, DirectLoadWritesStartLineAndUnloadWritesStopLine) {
    OdbcEnvironment odbc;
    DriverLibrary driver;
    ASSERT_TRUE(driver.Loaded()) << DriverLibrary::Error();
    std::string text = ReadFile(odbc.LogFile());
    EXPECT_NE(text.find("Start tracing 'driver_load_tes"), std::string::npos) << text;
    EXPECT_NE(text.find("DllMain: Process_Attach"), std::string::npos) << text;
    EXPECT_EQ(text.find("Stop tracing"), std::string::npos);
    driver.Close();
    text = ReadFile(odbc.LogFile());
    EXPECT_NE(text.find("DllMain: Process_Detach"), std::string::npos) << text;
    EXPECT_NE(text.find("Stop tracing 'driver_load_tes"), std::string::npos) << text;
}

TEST(DriverLoad, EveryLoadStartsANewLogByDefault) {
    OdbcEnvironment odbc;
    for (int i = 0; i < 2; ++i) {
        DriverLibrary driver;
        ASSERT_TRUE(driver.Loaded()) << DriverLibrary::Error();
    }
    EXPECT_EQ(Count(ReadFile(odbc.LogFile()), "Start tracing"), 1u);
}

TEST(DriverLoad, SettingsInTheCurrentFolderAreNeverRead) {
    TempDir here;
    TempDir config;
    std::string log = here / "velm.log";
    WriteFile(here / "velmsql.ini", "[QVLSQL32.DLL]\nLogFile=" + log + "\n");
    ScopedEnv env("VELMSQL_CONFIG_DIR", config.path().string());
    std::string old = std::filesystem::current_path().string();
    ASSERT_EQ(chdir(here.path().c_str()), 0);
    {
        DriverLibrary driver;
        ASSERT_TRUE(driver.Loaded()) << DriverLibrary::Error();
    }
    ASSERT_EQ(chdir(old.c_str()), 0);
    EXPECT_FALSE(FileExists(log));
}

TEST(DriverLoad, UpperCaseSettingsFileIsTheSameFile) {
    TempDir config;
    std::string log = config / "velm.log";
    WriteFile(config / "VELMSQL.INI", "[qvlsql32.dll]\nlogfile=" + log + "\n");
    ScopedEnv env("VELMSQL_CONFIG_DIR", config.path().string());
    {
        DriverLibrary driver;
        ASSERT_TRUE(driver.Loaded()) << DriverLibrary::Error();
    }
    EXPECT_NE(ReadFile(log).find("Stop tracing"), std::string::npos);
}

TEST(DriverLoad, UnopenableLogFolderDoesNotStopTheLoad) {
    TempDir config;
    WriteFile(config / "velmsql.ini",
              "[QVLSQL32.DLL]\nLogFile=" + (config / "missing/velm.log") + "\n");
    ScopedEnv env("VELMSQL_CONFIG_DIR", config.path().string());
    DriverLibrary driver;
    EXPECT_TRUE(driver.Loaded()) << DriverLibrary::Error();
}

// A FIFO at the log path must not hold the application inside the library's start-up, and
// the driver works without its log.
TEST(DriverLoad, FifoAtTheLogPathDoesNotHoldUpTheLoad) {
    TempDir config;
    std::string log = config / "velm.log";
    ASSERT_EQ(mkfifo(log.c_str(), 0600), 0);
    WriteFile(config / "velmsql.ini",
              "[QVLSQL32.DLL]\nLogFile=" + log + "\n[Options]\nClearLogFile=0\n");
    ScopedEnv env("VELMSQL_CONFIG_DIR", config.path().string());
    auto load = std::async(std::launch::async, [] { return std::make_unique<DriverLibrary>(); });
    int reader = -1;
    if (load.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        ADD_FAILURE() << "the load is still waiting on the FIFO";
        reader = open(log.c_str(), O_RDONLY | O_NONBLOCK);  // lets the blocked open() return
    }
    std::unique_ptr<DriverLibrary> driver = load.get();
    EXPECT_TRUE(driver->Loaded()) << DriverLibrary::Error();
    auto allocEnv = driver->Get<SQLRETURN (*)(SQLHENV*)>("SQLAllocEnv");
    auto freeEnv = driver->Get<SQLRETURN (*)(SQLHENV)>("SQLFreeEnv");
    EXPECT_TRUE(allocEnv && freeEnv);
    if (allocEnv && freeEnv) {
        SQLHENV henv = nullptr;
        EXPECT_EQ(allocEnv(&henv), SQL_SUCCESS);
        EXPECT_EQ(freeEnv(henv), SQL_SUCCESS);
    }
    driver.reset();
    if (reader >= 0) close(reader);  // only now: a FIFO without a reader raises SIGPIPE
}

TEST(DriverLoad, HandlesAndDiagnosticsThroughTheLibraryExports) {
    OdbcEnvironment odbc;
    DriverLibrary driver;
    ASSERT_TRUE(driver.Loaded()) << DriverLibrary::Error();
    auto allocEnv = driver.Get<SQLRETURN (*)(SQLHENV*)>("SQLAllocEnv");
    auto allocConnect = driver.Get<SQLRETURN (*)(SQLHENV, SQLHDBC*)>("SQLAllocConnect");
    auto allocStmt = driver.Get<SQLRETURN (*)(SQLHDBC, SQLHSTMT*)>("SQLAllocStmt");
    auto freeStmt = driver.Get<SQLRETURN (*)(SQLHSTMT, SQLUSMALLINT)>("SQLFreeStmt");
    auto freeConnect = driver.Get<SQLRETURN (*)(SQLHDBC)>("SQLFreeConnect");
    auto freeEnv = driver.Get<SQLRETURN (*)(SQLHENV)>("SQLFreeEnv");
    auto error = driver.Get<SQLRETURN (*)(SQLHENV, SQLHDBC, SQLHSTMT, SQLCHAR*, SQLINTEGER*,
                                          SQLCHAR*, SQLSMALLINT, SQLSMALLINT*)>("SQLError");
    ASSERT_TRUE(allocEnv && allocConnect && allocStmt && freeStmt && freeConnect && freeEnv &&
                error);

    SQLHENV env = nullptr;
    SQLHDBC dbc = nullptr;
    SQLHSTMT stmt = nullptr;
    ASSERT_EQ(allocEnv(&env), SQL_SUCCESS);
    ASSERT_EQ(allocConnect(env, &dbc), SQL_SUCCESS);
    SQLCHAR state[6] = {};
    SQLCHAR message[256] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    // A statement needs an open connection. The driver manager answers this call itself; the
    // driver, loaded directly, refuses it at once.
    stmt = reinterpret_cast<SQLHSTMT>(1);
    EXPECT_EQ(allocStmt(dbc, &stmt), SQL_ERROR);
    EXPECT_EQ(stmt, nullptr);
    EXPECT_EQ(error(nullptr, dbc, nullptr, state, &native, message, sizeof message, &length),
              SQL_SUCCESS);
    EXPECT_STREQ(reinterpret_cast<char*>(state), "08003");
    EXPECT_STREQ(reinterpret_cast<char*>(message),
                 "[Tamsgrove][VelmSQL Driver] Connection not open.");
    EXPECT_EQ(freeStmt(stmt, SQL_DROP), SQL_INVALID_HANDLE);
    EXPECT_EQ(freeEnv(env), SQL_ERROR);
    EXPECT_EQ(error(env, nullptr, nullptr, state, &native, message, sizeof message, &length),
              SQL_SUCCESS);
    EXPECT_STREQ(reinterpret_cast<char*>(state), "S1010");
    EXPECT_STREQ(reinterpret_cast<char*>(message),
                 "[Tamsgrove][VelmSQL Driver] Function sequence error.");
    EXPECT_EQ(freeConnect(dbc), SQL_SUCCESS);
    EXPECT_EQ(freeEnv(env), SQL_SUCCESS);
    driver.Close();
    std::string text = ReadFile(odbc.LogFile());
    EXPECT_NE(text.find("SQLAllocConnect: henv="), std::string::npos) << text;
    EXPECT_NE(text.find(" SQLFreeEnv (-1)"), std::string::npos) << text;
    EXPECT_NE(text.find("SQLError: State=S1010"), std::string::npos) << text;
}

TEST(DriverLoad, DriverManagerLoadsTheDriverForADataSource) {
    OdbcEnvironment odbc;
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env), SQL_SUCCESS);
    ASSERT_EQ(
        SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC2), 0),
        SQL_SUCCESS);
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc), SQL_SUCCESS);
    SQLRETURN rc = SQLConnect(dbc, (SQLCHAR*)"VelmDemo", SQL_NTS, (SQLCHAR*)"u", SQL_NTS,
                              (SQLCHAR*)"p", SQL_NTS);
    if (SQL_SUCCEEDED(rc)) SQLDisconnect(dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    // The driver manager found the driver through odbcinst.ini and loaded it: the library's
    // own start-up wrote the log named in the private velmsql.ini.
    std::string text = ReadFile(odbc.LogFile());
    EXPECT_NE(text.find("Start tracing 'driver_load_tes"), std::string::npos) << text;
    EXPECT_NE(text.find("DllMain: Process_Attach"), std::string::npos) << text;
    // and made and ended its environment and connection handles through the driver
    for (const char* line :
         {" SQLAllocEnv (0)", " SQLAllocConnect (0)", " SQLFreeConnect (0)", " SQLFreeEnv (0)"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

// Nothing a user of the built libraries meets shows a dialog: there is no screen, and only
// the tests install a presenter. So what would ask the user ends as it does when the question
// cannot be shown: a prompting connect fails, an over-long value is cut, and an offered driver
// version is asked for at every connect and never fetched.
TEST(DriverLoad, WithoutAScreenWhatWouldAskTheUserEndsUnasked) {
    HostEmulator host({"--user", "u:p", "--record", "--offer-version", "02060000"});
    OdbcEnvironment odbc(host.port());
    WriteFile(odbc.Path("velmsql.ini"), "[QVLSQL32.DLL]\nColOverflow=2\nAllowDownload=1\n");
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    ASSERT_EQ(SQLAllocEnv(&env), SQL_SUCCESS);
    ASSERT_EQ(SQLAllocConnect(env, &dbc), SQL_SUCCESS);
    auto text = [](const char* t) { return reinterpret_cast<SQLCHAR*>(const_cast<char*>(t)); };

    // A connect that must prompt, or complete what is missing (no user), cannot. The driver
    // manager itself refuses to prompt without a window handle (S1092); with one, the driver
    // is asked and cannot show its dialog.
    int window = 0;
    const struct {
        const char* in;
        SQLHWND hwnd;
        SQLUSMALLINT completion;
        const char* state;
    } prompts[] = {
        {"DSN=VelmDemo;UID=u;PWD=p", &window, SQL_DRIVER_PROMPT, "S1000"},
        {"DSN=VelmDemo;UID=u;PWD=p", nullptr, SQL_DRIVER_PROMPT, "S1092"},
        {"DSN=VelmDemo;PWD=p", nullptr, SQL_DRIVER_COMPLETE, "S1000"},
        {"DSN=VelmDemo;PWD=p", &window, SQL_DRIVER_COMPLETE_REQUIRED, "S1000"},
    };
    for (const auto& p : prompts) {
        SQLCHAR out[512] = {};
        SQLSMALLINT length = 0;
        EXPECT_EQ(SQLDriverConnect(dbc, p.hwnd, text(p.in), SQL_NTS, out, sizeof out, &length,
                                   p.completion),
                  SQL_ERROR)
            << p.in << " / " << p.completion;
        EXPECT_EQ(testsupport::FirstDiagnostic(nullptr, dbc, nullptr).state, p.state)
            << p.in << " / " << p.completion;
    }
    EXPECT_TRUE(host.Requests().empty());

    // The update check asks at every connect; the offer cannot be shown, so nothing is fetched
    // and nothing recorded as known.
    for (int connect = 0; connect < 2; ++connect) {
        host.Control("record clear");
        ASSERT_TRUE(SQL_SUCCEEDED(
            SQLConnect(dbc, text("VelmDemo"), SQL_NTS, text("u"), SQL_NTS, text("p"), SQL_NTS)));
        size_t asked = 0, fetched = 0;
        for (const auto& r : host.Requests()) {
            asked += r.function == 0x8036;
            fetched += r.function == 0x8037;
        }
        EXPECT_EQ(asked, 1u) << connect;
        EXPECT_EQ(fetched, 0u) << connect;
        if (connect == 0) {
            ASSERT_EQ(SQLDisconnect(dbc), SQL_SUCCESS);
        }
    }
    EXPECT_EQ(ReadFile(odbc.Path("velmsql.ini")).find("LastKnownVersion"), std::string::npos);

    // A value longer than its column (and the buffer) is cut where ColOverflow=2 would ask.
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    ASSERT_EQ(SQLAllocStmt(dbc, &stmt), SQL_SUCCESS);
    for (const char* sql :
         {"CREATE TABLE W (C VARCHAR(4))", "INSERT INTO W VALUES ('abcdefghij')"}) {
        ASSERT_EQ(SQLExecDirect(stmt, text(sql), SQL_NTS), SQL_SUCCESS) << sql;
        SQLFreeStmt(stmt, SQL_CLOSE);
    }
    ASSERT_EQ(SQLExecDirect(stmt, text("SELECT C FROM W"), SQL_NTS), SQL_SUCCESS);
    ASSERT_EQ(SQLFetch(stmt), SQL_SUCCESS);
    char value[6] = {};
    SQLLEN length = 0;
    EXPECT_EQ(SQLGetData(stmt, 1, SQL_C_CHAR, value, sizeof value, &length), SQL_SUCCESS_WITH_INFO);
    EXPECT_EQ(testsupport::FirstDiagnostic(nullptr, nullptr, stmt).state, "01004");
    EXPECT_STREQ(value, "abcde");
    EXPECT_EQ(length, 10);  // as an ordinary truncation reports it
    SQLFreeStmt(stmt, SQL_DROP);
    SQLDisconnect(dbc);
    SQLFreeConnect(dbc);
    SQLFreeEnv(env);
}

// A host error the application leaves unread, then calls that the driver manager passes on,
// then a fault the driver finds itself on the same connection: the manager hands on what the
// driver's SQLError gives, and that must be the new fault alone, with its own message.
TEST(DriverLoad, DriverManagerGetsTheNewestConnectionErrorWithItsOwnMessage) {
    struct Case {
        const char* what;
        bool statementCall;  // a statement call between the two, which ends the host's text
    };
    for (Case c : {Case{"host text still there", false}, Case{"statement call between", true}}) {
        HostEmulator host({"--user", "u:p"});
        OdbcEnvironment odbc(host.port());
        SQLHENV env = SQL_NULL_HENV;
        SQLHDBC dbc = SQL_NULL_HDBC;
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env), SQL_SUCCESS);
        ASSERT_EQ(SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION,
                                reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC2), 0),
                  SQL_SUCCESS);
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc), SQL_SUCCESS);
        ASSERT_TRUE(SQL_SUCCEEDED(SQLConnect(dbc, (SQLCHAR*)"VelmDemo", SQL_NTS, (SQLCHAR*)"u",
                                             SQL_NTS, (SQLCHAR*)"p", SQL_NTS)))
            << c.what;

        // an information type the host has no answer for: host error 1760, not read
        char info[64];
        SQLSMALLINT infoLength = 0;
        EXPECT_EQ(SQLGetInfo(dbc, 999, info, sizeof info, &infoLength), SQL_ERROR) << c.what;
        if (c.statementCall) {
            SQLHSTMT stmt = SQL_NULL_HSTMT;
            ASSERT_EQ(SQLAllocStmt(dbc, &stmt), SQL_SUCCESS);
            EXPECT_EQ(SQLExecDirect(stmt, (SQLCHAR*)"SELECT 1", SQL_NTS), SQL_SUCCESS) << c.what;
            SQLFreeStmt(stmt, SQL_DROP);
        }
        // a driver-specific option number (from 1000) the driver lacks: it refuses it itself
        EXPECT_EQ(SQLSetConnectOption(dbc, 1050, 1), SQL_ERROR) << c.what;

        SQLCHAR state[6];
        SQLCHAR message[512];
        SQLINTEGER native;
        SQLSMALLINT length;
        std::memset(state, 'x', sizeof state);
        std::memset(message, 'x', sizeof message);
        native = -7;
        length = -7;
        ASSERT_EQ(
            SQLError(env, dbc, SQL_NULL_HSTMT, state, &native, message, sizeof message, &length),
            SQL_SUCCESS)
            << c.what;
        EXPECT_STREQ(reinterpret_cast<char*>(state), "S1C00") << c.what;
        EXPECT_EQ(native, 0) << c.what;
        EXPECT_STREQ(reinterpret_cast<char*>(message),
                     "[Tamsgrove][VelmSQL Driver] Driver not capable.")
            << c.what;
        EXPECT_EQ(length, static_cast<SQLSMALLINT>(std::strlen(reinterpret_cast<char*>(message))))
            << c.what;
        EXPECT_EQ(
            SQLError(env, dbc, SQL_NULL_HSTMT, state, &native, message, sizeof message, &length),
            SQL_NO_DATA_FOUND)
            << c.what;

        SQLDisconnect(dbc);
        SQLFreeHandle(SQL_HANDLE_DBC, dbc);
        SQLFreeHandle(SQL_HANDLE_ENV, env);
    }
}

// The driver manager passes SQLCancel from a second thread on to the driver while the first
// thread's SQLExecDirect waits in it for a host that never answers.
TEST(DriverLoad, DriverManagerPassesACancelFromAnotherThread) {
    using namespace std::chrono;
    testsupport::HostEmulator host({"--record"});
    OdbcEnvironment odbc(host.port());
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    ASSERT_EQ(SQLAllocEnv(&env), SQL_SUCCESS);
    ASSERT_EQ(SQLAllocConnect(env, &dbc), SQL_SUCCESS);
    ASSERT_TRUE(SQL_SUCCEEDED(SQLConnect(dbc, (SQLCHAR*)"VelmDemo", SQL_NTS, (SQLCHAR*)"u", SQL_NTS,
                                         (SQLCHAR*)"p", SQL_NTS)));
    ASSERT_EQ(SQLAllocStmt(dbc, &stmt), SQL_SUCCESS);
    host.Control("noreply 8027");
    host.Control("record on");
    host.Control("record clear");

    SQLRETURN rc = SQL_SUCCESS;
    SQLRETURN cancelRc = SQL_ERROR;
    std::thread canceller([&] {
        // Once the host has the execute, the call waits in the driver for its reply. (A host
        // stopped to free a call that waits for ever answers no more.)
        bool sent = false;
        try {
            sent = testsupport::Eventually([&] {
                for (const testsupport::RecordedRequest& r : host.Requests())
                    if (r.function == 0x8027) return true;
                return false;
            });
        } catch (const testsupport::HostEmulatorError&) {
        }
        EXPECT_TRUE(sent) << "the execute never came";
        cancelRc = SQLCancel(stmt);
    });
    bool finished = testsupport::FinishesWithin(
        testsupport::kHangBound, [&] { rc = SQLExecDirect(stmt, (SQLCHAR*)"SELECT 42", SQL_NTS); },
        [&] { host.SignalAndWait(SIGTERM, seconds(5)); });
    canceller.join();
    ASSERT_TRUE(finished) << "the call waits for ever";
    EXPECT_EQ(cancelRc, SQL_SUCCESS);
    EXPECT_EQ(rc, SQL_ERROR);
    SQLCHAR state[6] = {};
    SQLCHAR message[256] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    EXPECT_EQ(SQLError(env, dbc, stmt, state, &native, message, sizeof message, &length),
              SQL_SUCCESS);
    EXPECT_STREQ(reinterpret_cast<char*>(state), "S1008");
    auto requests = host.Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().function, 0x802B);

    // the connection carries the next statement
    host.Control("clear");
    ASSERT_EQ(SQLExecDirect(stmt, (SQLCHAR*)"SELECT 7", SQL_NTS), SQL_SUCCESS);
    ASSERT_EQ(SQLFetch(stmt), SQL_SUCCESS);
    SQLINTEGER value = 0;
    ASSERT_EQ(SQLGetData(stmt, 1, SQL_C_SLONG, &value, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(value, 7);
    SQLFreeStmt(stmt, SQL_DROP);
    SQLDisconnect(dbc);
    SQLFreeConnect(dbc);
    SQLFreeEnv(env);
}

// The driver manager carries the calls of several threads into the driver: a connection per
// thread on one environment, each filling and reading a table of its own (every session has a
// private database), then statements of one connection on threads of their own.
TEST(DriverLoad, DriverManagerCarriesTheCallsOfSeveralThreads) {
    using namespace testsupport;
    HostEmulator host({"--user", "u:p"});
    OdbcEnvironment odbc(host.port());
    SQLHENV env = SQL_NULL_HENV;
    ASSERT_EQ(SQLAllocEnv(&env), SQL_SUCCESS);
    OnThreads(4, [&](int thread) { ConnectionWork(env, thread, 2); });
    {
        ThreadConnection shared(env);
        ASSERT_TRUE(shared.ok());
        ASSERT_TRUE(RunSql(shared.hstmt, "CREATE TABLE T (K INTEGER, S VARCHAR(20))"));
        ASSERT_TRUE(InsertRows(shared.hstmt, 1, 20));
        OnThreads(4, [&](int thread) {
            SQLHSTMT own = SQL_NULL_HSTMT;
            ASSERT_EQ(SQLAllocStmt(shared.hdbc, &own), SQL_SUCCESS);
            SelectRows(own, thread * 5 + 1, thread * 5 + 5, 3);
            EXPECT_EQ(SQLFreeStmt(own, SQL_DROP), SQL_SUCCESS);
        });
        EXPECT_EQ(Number(shared.hstmt, "SELECT COUNT(*) FROM T"), 20);
    }
    EXPECT_EQ(SQLFreeEnv(env), SQL_SUCCESS);
}

// A connection made through the driver manager, as an ODBC 2 application makes it, to an
// emulated host at level 27 that records what it is sent; the database is the session's own.
// Each test proves a behaviour of the driver as an application meets it, with the manager's
// checks and states in between. Some sequences never reach the driver: the manager itself
// refuses SQLFreeStmt while an execution waits for data, and SQLDescribeCol with a negative
// buffer length; the driver's own answers to those are tested by loading it directly.
class ThroughTheManager : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(SQLAllocEnv(&env), SQL_SUCCESS);
        ASSERT_EQ(SQLAllocConnect(env, &dbc), SQL_SUCCESS);
        ASSERT_TRUE(SQL_SUCCEEDED(
            SQLConnect(dbc, Text("VelmDemo"), SQL_NTS, Text("u"), SQL_NTS, Text("p"), SQL_NTS)))
            << DbcState();
        ASSERT_EQ(SQLAllocStmt(dbc, &stmt), SQL_SUCCESS);
        host.Control("record clear");
    }
    void TearDown() override {
        if (stmt) SQLFreeStmt(stmt, SQL_DROP);
        if (dbc) {
            SQLDisconnect(dbc);
            SQLFreeConnect(dbc);
        }
        if (env) SQLFreeEnv(env);
    }

    static SQLCHAR* Text(const char* text) {
        return reinterpret_cast<SQLCHAR*>(const_cast<char*>(text));
    }
    std::string StmtState() { return testsupport::FirstDiagnostic(nullptr, nullptr, stmt).state; }
    std::string DbcState() { return testsupport::FirstDiagnostic(nullptr, dbc, nullptr).state; }

    // Direct execution on a statement of its own.
    void Run(const std::string& sql) {
        SQLHSTMT h = SQL_NULL_HSTMT;
        ASSERT_EQ(SQLAllocStmt(dbc, &h), SQL_SUCCESS);
        EXPECT_EQ(SQLExecDirect(h, Text(sql.c_str()), SQL_NTS), SQL_SUCCESS) << sql;
        SQLFreeStmt(h, SQL_DROP);
    }
    // The recorded request functions, and the record forgotten.
    std::vector<uint16_t> TakeFunctions() {
        std::vector<uint16_t> out;
        for (const auto& request : host.Requests()) out.push_back(request.function);
        host.Control("record clear");
        return out;
    }
    // The first column of every row of a query run on the test's statement, which is closed.
    std::vector<SQLINTEGER> Column(const std::string& sql) {
        std::vector<SQLINTEGER> out;
        EXPECT_EQ(SQLExecDirect(stmt, Text(sql.c_str()), SQL_NTS), SQL_SUCCESS)
            << sql << " " << StmtState();
        SQLINTEGER value = 0;
        while (SQLFetch(stmt) == SQL_SUCCESS) {
            EXPECT_EQ(SQLGetData(stmt, 1, SQL_C_SLONG, &value, 0, nullptr), SQL_SUCCESS);
            out.push_back(value);
        }
        SQLFreeStmt(stmt, SQL_CLOSE);
        return out;
    }
    // A table of six rows queried on the test's statement, three rows to a rowset, and the
    // first rowset fetched, the IDs bound to ids.
    void FirstRowsetOfThree() {
        Run("CREATE TABLE G (ID INTEGER, NAME VARCHAR(20))");
        Run("INSERT INTO G VALUES (1, 'one'), (2, 'two'), (3, 'three'), (4, 'four'), "
            "(5, 'five'), (6, 'six')");
        ASSERT_EQ(SQLSetStmtOption(stmt, SQL_ROWSET_SIZE, 3), SQL_SUCCESS) << StmtState();
        ASSERT_EQ(SQLBindCol(stmt, 1, SQL_C_SLONG, ids, 0, nullptr), SQL_SUCCESS);
        ASSERT_EQ(SQLExecDirect(stmt, Text("SELECT ID, NAME FROM G ORDER BY ID"), SQL_NTS),
                  SQL_SUCCESS)
            << StmtState();
        ASSERT_EQ(SQLExtendedFetch(stmt, SQL_FETCH_NEXT, 0, &fetched, status), SQL_SUCCESS)
            << StmtState();
        ASSERT_EQ(fetched, 3u);
    }

    HostEmulator host{{"--user", "u:p", "--record"}};
    OdbcEnvironment odbc{host.port()};
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    SQLINTEGER ids[3] = {};
    SQLULEN fetched = 0;
    SQLUSMALLINT status[3] = {};
};

// The parameter-array setting stays on the statement, but a statement without markers runs
// once, with the plain execute request: one row inserted, one query.
TEST_F(ThroughTheManager, AParameterArrayLeavesAStatementWithoutMarkersRunningOnce) {
    Run("CREATE TABLE P (K INTEGER)");
    ASSERT_EQ(SQLPrepare(stmt, Text("INSERT INTO P VALUES (?)"), SQL_NTS), SQL_SUCCESS);
    SQLINTEGER keys[3] = {1, 2, 3};
    SQLULEN row = 0;
    ASSERT_EQ(SQLBindParameter(stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, keys, 0,
                               nullptr),
              SQL_SUCCESS);
    ASSERT_EQ(SQLParamOptions(stmt, 3, &row), SQL_SUCCESS) << StmtState();
    ASSERT_EQ(SQLExecute(stmt), SQL_SUCCESS) << StmtState();
    EXPECT_EQ(row, 3u);

    host.Control("record clear");
    row = 77;
    ASSERT_EQ(SQLExecDirect(stmt, Text("INSERT INTO P VALUES (9)"), SQL_NTS), SQL_SUCCESS)
        << StmtState();
    EXPECT_EQ(TakeFunctions(), (std::vector<uint16_t>{0x8064, 0x8027}));
    EXPECT_EQ(row, 77u);
    EXPECT_EQ(Column("SELECT K FROM P ORDER BY K"), (std::vector<SQLINTEGER>{1, 2, 3, 9}));
    std::vector<uint16_t> functions = TakeFunctions();
    EXPECT_EQ(std::count(functions.begin(), functions.end(), 0x8027), 1);
    EXPECT_EQ(std::count(functions.begin(), functions.end(), 0x806A), 0);
    EXPECT_EQ(row, 77u);
}

TEST_F(ThroughTheManager, GetDataAfterABlockFetchReadsTheRowSetPosPositionsOn) {
    ASSERT_NO_FATAL_FAILURE(FirstRowsetOfThree());
    auto name = [&] {
        char value[21] = {};
        SQLLEN length = 0;
        EXPECT_EQ(SQLGetData(stmt, 2, SQL_C_CHAR, value, sizeof value, &length), SQL_SUCCESS)
            << StmtState();
        return std::string(value);
    };
    EXPECT_EQ(name(), "one");  // the rowset's first row until a position is set
    for (auto [row, expected] :
         {std::pair<SQLUSMALLINT, const char*>{2, "two"}, {3, "three"}, {1, "one"}}) {
        ASSERT_EQ(SQLSetPos(stmt, row, SQL_POSITION, SQL_LOCK_NO_CHANGE), SQL_SUCCESS)
            << StmtState();
        EXPECT_EQ(name(), expected) << row;
    }
}

// The host's row field has 32 bits; the manager hands the driver the whole 64-bit number.
TEST_F(ThroughTheManager, ABlockFetchToARowBeyond32BitsIsRefusedAndTheCursorStays) {
    ASSERT_NO_FATAL_FAILURE(FirstRowsetOfThree());
    host.Control("record clear");
    struct Case {
        SQLUSMALLINT type;
        SQLLEN irow;
    };
    // cut to their low 32 bits, each would move the rowset on to row 2
    const Case cases[] = {{SQL_FETCH_ABSOLUTE, (SQLLEN{1} << 32) + 2},
                          {SQL_FETCH_RELATIVE, (SQLLEN{1} << 32) + 1}};
    for (const Case& c : cases) {
        EXPECT_EQ(SQLExtendedFetch(stmt, c.type, c.irow, &fetched, status), SQL_ERROR) << c.irow;
        EXPECT_EQ(StmtState(), "S1107") << c.irow;
    }
    EXPECT_TRUE(TakeFunctions().empty());
    // the next rowset follows the first
    ASSERT_EQ(SQLExtendedFetch(stmt, SQL_FETCH_NEXT, 0, &fetched, status), SQL_SUCCESS)
        << StmtState();
    EXPECT_EQ(fetched, 3u);
    EXPECT_EQ(std::vector<SQLINTEGER>(ids, ids + 3), (std::vector<SQLINTEGER>{4, 5, 6}));
}

// Values their fields cannot hold are refused, not cut, and the statement keeps what it had.
TEST_F(ThroughTheManager, StatementOptionsRefuseValuesTheirFieldsCannotHold) {
    struct Case {
        SQLUSMALLINT option;
        SQLULEN value;
        const char* state;
    };
    const Case cases[] = {
        {SQL_BIND_TYPE, SQLULEN{1} << 40, "S1009"},
        {SQL_ROWSET_SIZE, 65536, "S1107"},
        {SQL_ROWSET_SIZE, (SQLULEN{1} << 32) + 2, "S1107"},
    };
    ASSERT_EQ(SQLSetStmtOption(stmt, SQL_BIND_TYPE, 40), SQL_SUCCESS) << StmtState();
    ASSERT_EQ(SQLSetStmtOption(stmt, SQL_ROWSET_SIZE, 10), SQL_SUCCESS) << StmtState();
    for (const Case& c : cases) {
        std::string label = std::to_string(c.option) + "=" + std::to_string(c.value);
        EXPECT_EQ(SQLSetStmtOption(stmt, c.option, c.value), SQL_ERROR) << label;
        EXPECT_EQ(StmtState(), c.state) << label;
        SQLLEN kept = -7;
        EXPECT_EQ(SQLGetStmtOption(stmt, c.option, &kept), SQL_SUCCESS) << label;
        EXPECT_EQ(kept, c.option == SQL_BIND_TYPE ? 40 : 10) << label;
    }
    EXPECT_EQ(SQLSetStmtOption(stmt, SQL_ROWSET_SIZE, 65535), SQL_SUCCESS) << StmtState();
}

// The host would read what follows a field or request end byte as another field.
TEST_F(ThroughTheManager, CursorNamesWithTheHostsEndBytesAreRefused) {
    struct Case {
        const char* name;
        SQLSMALLINT length;
        SQLRETURN rc;
        const char* state;
    };
    const Case cases[] = {
        {"AB\xFE"
         "CD",
         SQL_NTS, SQL_ERROR, "34000"},
        {"\xFF", SQL_NTS, SQL_ERROR, "34000"},
        {"AB\xFE", 2, SQL_SUCCESS, "none"},  // the end byte beyond the length
    };
    for (const Case& c : cases) {
        SQLHSTMT h = SQL_NULL_HSTMT;
        ASSERT_EQ(SQLAllocStmt(dbc, &h), SQL_SUCCESS);
        host.Control("record clear");
        EXPECT_EQ(SQLSetCursorName(h, Text(c.name), c.length), c.rc) << c.name;
        EXPECT_EQ(testsupport::FirstDiagnostic(nullptr, nullptr, h).state, c.state) << c.name;
        if (c.rc == SQL_ERROR) {
            EXPECT_TRUE(TakeFunctions().empty()) << c.name;
        }
        SQLFreeStmt(h, SQL_DROP);
    }
}

// SQL_QUERY_TIMEOUT set on the connection also limits the connection's own requests.
TEST_F(ThroughTheManager, ConnectionQueryTimeoutEndsAnInformationRequestTheHostLeaves) {
    using namespace std::chrono;
    ASSERT_EQ(SQLSetConnectOption(dbc, SQL_QUERY_TIMEOUT, 1), SQL_SUCCESS) << DbcState();
    host.Control("noreply 8030");
    char text[64] = {};
    SQLSMALLINT length = 0;
    SQLRETURN rc = SQL_SUCCESS;
    auto start = steady_clock::now();
    ASSERT_TRUE(testsupport::FinishesWithin(
        testsupport::kHangBound,
        [&] { rc = SQLGetInfo(dbc, SQL_DBMS_NAME, text, sizeof text, &length); },
        [&] { host.SignalAndWait(SIGTERM, seconds(5)); }))
        << "the information request waits for ever";
    auto waited = steady_clock::now() - start;
    EXPECT_EQ(rc, SQL_ERROR);
    EXPECT_EQ(DbcState(), "S1T00");
    // The one-second time-out, not a longer one: ten of them is room for a busy machine.
    EXPECT_GE(waited, milliseconds(900));
    EXPECT_LT(waited, seconds(10));
    EXPECT_EQ(TakeFunctions(), (std::vector<uint16_t>{0x8030}));

    // the connection goes on
    host.Control("clear");
    EXPECT_TRUE(SQL_SUCCEEDED(SQLGetInfo(dbc, SQL_DBMS_NAME, text, sizeof text, &length)))
        << DbcState();
    EXPECT_EQ(Column("SELECT 7"), (std::vector<SQLINTEGER>{7}));
}

// A statement call leaves its failure on the statement, also where the host's answer is a
// connection-level reply: after a statement call the driver manager asks the statement's handle
// alone, by SQLError as by SQLGetDiagRec.
TEST_F(ThroughTheManager, StatementCallsLeaveTheirFailuresOnTheStatement) {
    ASSERT_EQ(SQLSetConnectOption(dbc, SQL_QUERY_TIMEOUT, 1), SQL_SUCCESS) << DbcState();
    const std::string refusal = testsupport::Hex(
        "1994\xFE"
        "no" +
        std::string(1, '\0'));
    SQLLEN option = 0;
    SQLCHAR name[32] = {};
    SQLSMALLINT length = 0;
    struct Case {
        const char* what;
        std::string control;
        std::function<SQLRETURN()> call;
        const char* state;
        SQLINTEGER native;  // the host's number, 0 for none
    };
    const Case cases[] = {
        {"option read, silent host", "noreply 8062",
         [&] { return SQLGetStmtOption(stmt, SQL_CURSOR_TYPE, &option); }, "S1T00", 0},
        {"option read, refused", "reply 8062 class=2 data=" + refusal,
         [&] { return SQLGetStmtOption(stmt, SQL_CONCURRENCY, &option); }, "S1000", 1994},
        {"option set, refused", "reply 8061 class=2 data=" + refusal,
         [&] { return SQLSetStmtOption(stmt, SQL_CURSOR_TYPE, SQL_CURSOR_STATIC); }, "S1000", 1994},
        {"option set, silent host", "noreply 8061",
         [&] { return SQLSetStmtOption(stmt, SQL_ROWSET_SIZE, 2); }, "S1T00", 0},
        {"scroll options, refused", "reply 8061 class=2 data=" + refusal,
         [&] { return SQLSetScrollOptions(stmt, SQL_CONCUR_READ_ONLY, SQL_SCROLL_STATIC, 1); },
         "S1000", 1994},
        {"cursor name read, refused", "reply 8066 class=2 data=" + refusal,
         [&] { return SQLGetCursorName(stmt, name, sizeof name, &length); }, "R1002", 1994},
        {"cursor name set, refused", "reply 8065 class=2 data=" + refusal,
         [&] { return SQLSetCursorName(stmt, Text("C1"), SQL_NTS); }, "R1002", 1994},
    };
    // The call made against the failing host: its result, within a bound that tells a hang.
    auto fail = [&](const Case& c) {
        host.Control(c.control);
        SQLRETURN rc = SQL_SUCCESS;
        EXPECT_TRUE(testsupport::FinishesWithin(
            std::chrono::seconds(30), [&] { rc = c.call(); },
            [&] { host.SignalAndWait(SIGTERM, std::chrono::seconds(5)); }))
            << "waits for ever";
        return rc;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(fail(c), SQL_ERROR);
        SQLCHAR state[6] = {};
        SQLCHAR message[256] = {};
        SQLINTEGER native = -1;
        SQLSMALLINT size = 0;
        ASSERT_EQ(
            SQLGetDiagRec(SQL_HANDLE_STMT, stmt, 1, state, &native, message, sizeof message, &size),
            SQL_SUCCESS);
        EXPECT_STREQ(reinterpret_cast<char*>(state), c.state) << message;
        EXPECT_EQ(native, c.native) << message;
        if (c.native) {
            EXPECT_STREQ(reinterpret_cast<char*>(message), "[VelmDemo]no");
        }

        // The same by SQLError, and only there: the connection holds nothing of it.
        ASSERT_EQ(fail(c), SQL_ERROR);
        testsupport::Diagnostic d = testsupport::FirstDiagnostic(nullptr, nullptr, stmt);
        EXPECT_EQ(d.state, c.state) << d.message;
        EXPECT_EQ(d.native, c.native) << d.message;
        EXPECT_EQ(testsupport::FirstDiagnostic(nullptr, dbc, nullptr).rc, SQL_NO_DATA_FOUND);

        // the statement goes on
        host.Control("clear");
        EXPECT_TRUE(SQL_SUCCEEDED(c.call())) << StmtState();
    }
}

// The enumerations of SQLTables judge a name empty by its first byte, whatever its length.
TEST_F(ThroughTheManager, TablesEnumerationsJudgeANameByItsFirstByte) {
    static const char nulLed[5] = {'\0', 'O', 'W', 'N', 'R'};
    struct Case {
        const char* what;
        const char* qualifier;
        SQLSMALLINT qualifierLength;
        const char* owner;
        SQLSMALLINT ownerLength;
        const char* table;
        SQLSMALLINT tableLength;
        const char* types;
        SQLSMALLINT typesLength;
        std::string request;
    };
    const Case cases[] = {
        {"an owner led by NUL, of length 5, is empty", "", SQL_NTS, nulLed, 5, "", SQL_NTS, "%",
         SQL_NTS, "5\xFE"},
        {"a type % given with length 0 is still %", "", SQL_NTS, "", 0, "", SQL_NTS, "%", 0,
         "5\xFE"},
        {"a qualifier of length 0 that is not NUL-led is not empty", "Q", 0, "%", SQL_NTS, "",
         SQL_NTS, "TABLE", SQL_NTS, "2\xFD%\xFD%\xFD%\xFDTABLE\xFE"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(
            SQLTables(stmt, Text(c.qualifier), c.qualifierLength, Text(c.owner), c.ownerLength,
                      Text(c.table), c.tableLength, Text(c.types), c.typesLength),
            SQL_SUCCESS)
            << c.what << " " << StmtState();
        SQLFreeStmt(stmt, SQL_CLOSE);
        std::string sent = "nothing";
        for (const auto& request : host.Requests())
            if (request.function == 0x8021) sent = request.data;
        host.Control("record clear");
        EXPECT_EQ(sent, c.request) << c.what;
    }
}

}  // namespace
