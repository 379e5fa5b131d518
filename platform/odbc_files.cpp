#include "platform/odbc_files.h"

#include <odbcinst.h>

#include "platform/wintypes.h"

#include <vector>

// The installer library's own lookups. Its headers declare them only for its own build, but
// its `odbcinst` program calls them by these names, so the library keeps exporting them. Weak,
// so that a library built without them leaves them null: the folder is then unknown and the
// callers go on without the lock, instead of the process ending at the first call.
extern "C" {
__attribute__((weak)) char* odbcinst_system_file_path(char* buffer);
__attribute__((weak)) char* odbcinst_system_file_name(char* buffer);
__attribute__((weak)) BOOL _odbcinst_SystemINI(char* pszFileName, BOOL bVerify);
__attribute__((weak)) BOOL _odbcinst_UserINI(char* pszFileName, BOOL bVerify);
}

namespace platform {
namespace {

// The lookups copy a path of up to this many bytes into the caller's buffer without its size
// (an environment value cut there, unterminated), and the system file adds "/odbc.ini".
constexpr size_t kLookupPathMax = 4096;
constexpr size_t kLookupBufferSize = 2 * kLookupPathMax;

using FileLookup = BOOL (*)(char*, BOOL);

std::string LookUp(FileLookup lookup) {
    if (!lookup) return {};
    std::vector<char> buffer(kLookupBufferSize, '\0');
    if (!lookup(buffer.data(), FALSE)) return {};
    return buffer.data();
}

}  // namespace

std::string DriverIniFolder() {
    if (!odbcinst_system_file_path) return {};
    std::vector<char> buffer(kLookupBufferSize, '\0');
    // The result may be the library's own remembered copy rather than the buffer.
    const char* folder = odbcinst_system_file_path(buffer.data());
    return folder ? std::string(folder) : std::string();
}

std::string DriverIniFile() {
    const std::string folder = DriverIniFolder();
    if (folder.empty() || !odbcinst_system_file_name) return {};
    std::vector<char> buffer(kLookupBufferSize, '\0');
    // As with the folder, the result may be the library's remembered copy or a literal.
    const char* name = odbcinst_system_file_name(buffer.data());
    if (!name) return {};
    // The library joins the two the same way, whatever the name holds.
    return folder + "/" + name;
}

std::string DataSourceIniFile() {
    UWORD mode = ODBC_BOTH_DSN;
    SQLGetConfigMode(&mode);
    // Outside system mode the installer writes data sources into the user's file only.
    return LookUp(mode == ODBC_SYSTEM_DSN ? _odbcinst_SystemINI : _odbcinst_UserINI);
}

}  // namespace platform
