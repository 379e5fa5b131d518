// A private ODBC configuration for tests through the real driver manager: odbcinst.ini,
// odbc.ini, velmsql.ini and WINWKZ.INI in a temporary folder, with ODBCSYSINI, ODBCINI and
// VELMSQL_CONFIG_DIR pointed at it for the life of the object. The files are written by
// scripts/odbc-config.sh, the same script the demo uses.
#pragma once

#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <memory>
#include <string>

namespace testsupport {

class OdbcEnvironment {
public:
    explicit OdbcEnvironment(int port = 7000) {
        std::string command = std::string("'") + VELM_SOURCE_DIR + "/scripts/odbc-config.sh' '" +
                              dir_.path().string() + "' '" + VELM_LIB_DIR + "' " +
                              std::to_string(port) + " >/dev/null";
        if (std::system(command.c_str()) != 0) std::abort();
        sysIni_ = std::make_unique<ScopedEnv>("ODBCSYSINI", dir_.path().string());
        userIni_ = std::make_unique<ScopedEnv>("ODBCINI", dir_ / "odbc.ini");
        config_ = std::make_unique<ScopedEnv>("VELMSQL_CONFIG_DIR", dir_.path().string());
    }

    std::string Path(const std::string& name) const { return dir_ / name; }
    std::string LogFile() const { return Path("velmsql.log"); }

private:
    TempDir dir_;
    std::unique_ptr<ScopedEnv> sysIni_, userIni_, config_;
};

}  // namespace testsupport
