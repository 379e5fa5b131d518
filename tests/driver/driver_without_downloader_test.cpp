// The built driver copied to a folder of its own beside a downloader library that lacks
// DLDTransfer (a program of its own: a downloader once loaded under its name would be taken for
// any later copy's).
#include "tests/support/diagnostic.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sql.h>
#include <sqlext.h>

#include <cstdlib>
#include <string>

using testsupport::ReadFile;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// The driver and the network library as built, and the short downloader under the
// downloader's name, where the driver's search beside itself finds it.
void CopyWithShortDownloader(const TempDir& folder) {
    for (const char* name : {"libqvlsql64.so", "libwinwkz64.so"})
        WriteFile(folder / name, ReadFile(std::string(VELM_LIB_DIR) + "/" + name));
    WriteFile(folder / "libqvldld64.so", ReadFile(VELM_SHORT_DOWNLOADER));
}

// Opened lazily, as a driver manager opens a driver, the library still refuses to load, and
// the loader names the missing export.
TEST(DriverWithoutDownloader, ADownloaderLackingDLDTransferKeepsTheDriverFromLoading) {
    TempDir lone;
    CopyWithShortDownloader(lone);
    void* driver = dlopen((lone / "libqvlsql64.so").c_str(), RTLD_LAZY | RTLD_LOCAL);
    const char* error = dlerror();
    EXPECT_EQ(driver, nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_NE(std::string(error).find("DLDTransfer"), std::string::npos) << error;
}

// Through the driver manager the application hears of it at its connect, as a driver that
// could not be loaded, instead of ending later in an unresolved call.
TEST(DriverWithoutDownloader, TheDriverManagerReportsADriverItCannotLoad) {
    TempDir lone;
    CopyWithShortDownloader(lone);
    // The private configuration of the other tests, registering the copy.
    TempDir config;
    const std::string command = std::string("'") + VELM_SOURCE_DIR + "/scripts/odbc-config.sh' '" +
                                config.path().string() + "' '" + lone.path().string() +
                                "' >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    ScopedEnv sysIni("ODBCSYSINI", config.path().string());
    ScopedEnv userIni("ODBCINI", config / "odbc.ini");
    ScopedEnv settings("VELMSQL_CONFIG_DIR", config.path().string());
    SQLHENV henv = SQL_NULL_HENV;
    SQLHDBC hdbc = SQL_NULL_HDBC;
    ASSERT_EQ(SQLAllocEnv(&henv), SQL_SUCCESS);
    ASSERT_EQ(SQLAllocConnect(henv, &hdbc), SQL_SUCCESS);
    EXPECT_EQ(SQLConnect(hdbc, (SQLCHAR*)"VelmDemo", SQL_NTS, (SQLCHAR*)"u", SQL_NTS, (SQLCHAR*)"p",
                         SQL_NTS),
              SQL_ERROR);
    // The driver manager's own words: it could not open the driver library.
    testsupport::Diagnostic d = testsupport::FirstDiagnostic(henv, hdbc, SQL_NULL_HSTMT);
    EXPECT_NE(d.message.find("Can't open lib '" + (lone / "libqvlsql64.so") + "'"),
              std::string::npos)
        << d.state << " " << d.message;
    SQLFreeConnect(hdbc);
    SQLFreeEnv(henv);
}

}  // namespace
