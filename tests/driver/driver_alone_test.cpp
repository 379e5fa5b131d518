// The built driver loaded directly from a folder of its own, without the coordinator's
// library beside it.
#include "tests/support/driver_library.h"
#include "tests/support/host_emulator.h"
#include "tests/support/odbc_env.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sql.h>
#include <sqlext.h>

#include <string>

using testsupport::DriverLibrary;
using testsupport::FileExists;
using testsupport::HostEmulator;
using testsupport::OdbcEnvironment;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// The coordinator's library is opened at the first enlistment only: a driver installed
// without it loads, connects and works, and an enlistment fails with S1000 before anything
// reaches the host. The driver and the libraries it needs are copied to a folder of their
// own, where its search for the coordinator's library finds nothing.
TEST(DriverAlone, WithoutTheCoordinatorsLibraryAnEnlistmentFailsAlone) {
    HostEmulator host({"--user", "u:p", "--record"});
    OdbcEnvironment odbc(host.port());
    TempDir lone;
    for (const char* name : {"libqvlsql64.so", "libqvldld64.so", "libwinwkz64.so"})
        WriteFile(lone / name, ReadFile(std::string(VELM_LIB_DIR) + "/" + name));
    ASSERT_FALSE(FileExists(lone / "libvelmdtc.so"));
    void* driver = dlopen((lone / "libqvlsql64.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(driver, nullptr) << DriverLibrary::Error();
    auto get = [&](const char* name) { return dlsym(driver, name); };
    auto allocEnv = reinterpret_cast<SQLRETURN (*)(SQLHENV*)>(get("SQLAllocEnv"));
    auto allocConnect = reinterpret_cast<SQLRETURN (*)(SQLHENV, SQLHDBC*)>(get("SQLAllocConnect"));
    auto connect =
        reinterpret_cast<SQLRETURN (*)(SQLHDBC, SQLCHAR*, SQLSMALLINT, SQLCHAR*, SQLSMALLINT,
                                       SQLCHAR*, SQLSMALLINT)>(get("SQLConnect"));
    auto setOption =
        reinterpret_cast<SQLRETURN (*)(SQLHDBC, SQLUSMALLINT, SQLULEN)>(get("SQLSetConnectOption"));
    auto error =
        reinterpret_cast<SQLRETURN (*)(SQLHENV, SQLHDBC, SQLHSTMT, SQLCHAR*, SQLINTEGER*, SQLCHAR*,
                                       SQLSMALLINT, SQLSMALLINT*)>(get("SQLError"));
    auto disconnect = reinterpret_cast<SQLRETURN (*)(SQLHDBC)>(get("SQLDisconnect"));
    auto freeConnect = reinterpret_cast<SQLRETURN (*)(SQLHDBC)>(get("SQLFreeConnect"));
    auto freeEnv = reinterpret_cast<SQLRETURN (*)(SQLHENV)>(get("SQLFreeEnv"));
    ASSERT_TRUE(allocEnv && allocConnect && connect && setOption && error && disconnect &&
                freeConnect && freeEnv);

    SQLHENV env = nullptr;
    SQLHDBC dbc = nullptr;
    ASSERT_EQ(allocEnv(&env), SQL_SUCCESS);
    ASSERT_EQ(allocConnect(env, &dbc), SQL_SUCCESS);
    ASSERT_TRUE(SQL_SUCCEEDED(connect(dbc, (SQLCHAR*)"VelmDemo", SQL_NTS, (SQLCHAR*)"u", SQL_NTS,
                                      (SQLCHAR*)"p", SQL_NTS)));
    host.Control("record clear");
    int transaction = 0;
    EXPECT_EQ(setOption(dbc, SQL_ATTR_ENLIST_IN_DTC, reinterpret_cast<SQLULEN>(&transaction)),
              SQL_ERROR);
    SQLCHAR state[6] = {};
    SQLCHAR message[256] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    EXPECT_EQ(error(nullptr, dbc, nullptr, state, &native, message, sizeof message, &length),
              SQL_SUCCESS);
    EXPECT_STREQ(reinterpret_cast<char*>(state), "S1000");
    EXPECT_TRUE(host.Requests().empty());
    EXPECT_EQ(dlopen("libvelmdtc.so", RTLD_NOW | RTLD_NOLOAD), nullptr);
    EXPECT_EQ(disconnect(dbc), SQL_SUCCESS);
    EXPECT_EQ(freeConnect(dbc), SQL_SUCCESS);
    EXPECT_EQ(freeEnv(env), SQL_SUCCESS);
    // The copy stays loaded: unloading it would unload the installer library, which keeps what
    // it read of odbc.ini for the life of the process.
}
