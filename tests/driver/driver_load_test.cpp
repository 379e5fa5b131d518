// The built driver library, loaded the two ways an application meets it: directly, and by
// the unixODBC driver manager for a data source of a private ODBC configuration.
#include "tests/support/bounded_call.h"
#include "tests/support/driver_library.h"
#include "tests/support/host_emulator.h"
#include "tests/support/odbc_env.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sql.h>
#include <sqlext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <csignal>
#include <thread>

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
    WriteFile(config / "velmsql.ini", "[QVLSQL32.DLL]\nLogFile=" + (config / "missing/velm.log") + "\n");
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
    ASSERT_TRUE(allocEnv && allocConnect && allocStmt && freeStmt && freeConnect && freeEnv && error);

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
    EXPECT_EQ(error(nullptr, dbc, nullptr, state, &native, message, sizeof message, &length), SQL_SUCCESS);
    EXPECT_STREQ(reinterpret_cast<char*>(state), "08003");
    EXPECT_STREQ(reinterpret_cast<char*>(message), "[Tamsgrove][VelmSQL Driver] Connection not open.");
    EXPECT_EQ(freeStmt(stmt, SQL_DROP), SQL_INVALID_HANDLE);
    EXPECT_EQ(freeEnv(env), SQL_ERROR);
    EXPECT_EQ(error(env, nullptr, nullptr, state, &native, message, sizeof message, &length), SQL_SUCCESS);
    EXPECT_STREQ(reinterpret_cast<char*>(state), "S1010");
    EXPECT_STREQ(reinterpret_cast<char*>(message), "[Tamsgrove][VelmSQL Driver] Function sequence error.");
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
    ASSERT_EQ(SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC2), 0),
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
    for (const char* line : {" SQLAllocEnv (0)", " SQLAllocConnect (0)", " SQLFreeConnect (0)",
                             " SQLFreeEnv (0)"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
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
        EXPECT_EQ(SQLSetConnectOption(dbc, 1050, 1), SQL_ERROR)
            << c.what;

        SQLCHAR state[6];
        SQLCHAR message[512];
        SQLINTEGER native;
        SQLSMALLINT length;
        std::memset(state, 'x', sizeof state);
        std::memset(message, 'x', sizeof message);
        native = -7;
        length = -7;
        ASSERT_EQ(SQLError(env, dbc, SQL_NULL_HSTMT, state, &native, message, sizeof message,
                           &length),
                  SQL_SUCCESS)
            << c.what;
        EXPECT_STREQ(reinterpret_cast<char*>(state), "S1C00") << c.what;
        EXPECT_EQ(native, 0) << c.what;
        EXPECT_STREQ(reinterpret_cast<char*>(message),
                     "[Tamsgrove][VelmSQL Driver] Driver not capable.")
            << c.what;
        EXPECT_EQ(length, static_cast<SQLSMALLINT>(std::strlen(reinterpret_cast<char*>(message))))
            << c.what;
        EXPECT_EQ(SQLError(env, dbc, SQL_NULL_HSTMT, state, &native, message, sizeof message,
                           &length),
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
    ASSERT_TRUE(SQL_SUCCEEDED(SQLConnect(dbc, (SQLCHAR*)"VelmDemo", SQL_NTS, (SQLCHAR*)"u",
                                         SQL_NTS, (SQLCHAR*)"p", SQL_NTS)));
    ASSERT_EQ(SQLAllocStmt(dbc, &stmt), SQL_SUCCESS);
    host.Control("noreply 8027");
    host.Control("record on");
    host.Control("record clear");

    SQLRETURN rc = SQL_SUCCESS;
    SQLRETURN cancelRc = SQL_ERROR;
    std::thread canceller([&] {
        std::this_thread::sleep_for(milliseconds(200));
        cancelRc = SQLCancel(stmt);
    });
    auto start = steady_clock::now();
    bool finished = testsupport::FinishesWithin(
        seconds(5), [&] { rc = SQLExecDirect(stmt, (SQLCHAR*)"SELECT 42", SQL_NTS); },
        [&] { host.SignalAndWait(SIGTERM, seconds(5)); });
    canceller.join();
    ASSERT_TRUE(finished) << "the call waits for ever";
    EXPECT_LT(steady_clock::now() - start, seconds(2));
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

}  // namespace
