// Where the ODBC installer library keeps the files it rewrites: odbcinst.ini (the drivers)
// and odbc.ini (the data sources). The answers come from the library's own lookups, the ones
// its `odbcinst -j` reports, so they follow every rule it applies (ODBCSYSINI, ODBCINI, the
// account's home folder, the folder it was built with) and change nothing on the disk.
#pragma once

#include <string>

namespace platform {

// The folder of odbcinst.ini.
std::string DriverIniFolder();

// odbcinst.ini itself: its name (ODBCINSTINI, else "odbcinst.ini") in that folder.
std::string DriverIniFile();

// The odbc.ini that the installer's profile writes to "ODBC.INI" change in the process's
// present configuration mode: the system file in system mode, else the user's file.
std::string DataSourceIniFile();

}  // namespace platform
