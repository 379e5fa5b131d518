// Private profile files (velmsql.ini, WINWKZ.INI) with the Windows reading and writing rules.
// Every library reads and writes its settings files through this one module. ODBC.INI and
// odbcinst.ini are not handled here: they belong to the ODBC installer library.
#pragma once

#include "platform/wintypes.h"

#include <string>
#include <string_view>

namespace platform {

// The folder of the settings files: $VELMSQL_CONFIG_DIR when set to an absolute path, else
// /etc/velmsql. Never the current folder, so a relative value counts as unset.
std::string ConfigDir();

// Full path of the settings file `name` in ConfigDir(). The name is matched without regard
// to case against the files in the folder (velmsql.ini and VELMSQL.INI are one file); when
// none matches, the path of `name` as given. Empty when `name` is not a bare file name
// (empty, ".", "..", or holding '/' or a control character).
std::string ResolveProfileFile(std::string_view name);

// The file is read afresh on every call; a missing, unreadable or oversized (over 4 MiB)
// file reads as empty. Section and key names are matched without regard to case and with
// outer blanks trimmed; when a section or key appears twice, the first one counts.
//
// Windows GetPrivateProfileString. With a section and a key: the key's value, or `def`
// (nullptr means "") when the file, section or key is missing; cut to size - 1 characters
// and NUL-terminated; returns the characters copied. With section nullptr: the section
// names, with key nullptr: the section's key names, each NUL-terminated and the list closed
// by one more NUL (cut lists end in two NULs and return size - 2). Size 0 returns 0.
DWORD GetPrivateProfileString(LPCSTR section, LPCSTR key, LPCSTR def, LPSTR out, DWORD size,
                              LPCSTR file);

// Windows GetPrivateProfileInt: `def` when the file, section or key is missing; else the
// value's optional sign and leading digits (0 when there are none), saturated to int.
int GetPrivateProfileInt(LPCSTR section, LPCSTR key, int def, LPCSTR file);

// Windows WritePrivateProfileString: creates the file, the section and the key as needed;
// value nullptr removes the key, key nullptr removes the section. Refuses (FALSE, nothing
// written) a value, key or section holding a line break or another control character, a
// key holding '=' or starting with '[' or ';', and a section holding ']'. The file is
// replaced whole (written beside it, then renamed), so a reader never sees half a file;
// writers are serialised by a lock on the folder. A new key goes after its section's last
// key, a new section at the end of the file. Deleting what is not there returns TRUE and
// creates no file; all three of section, key and value nullptr returns TRUE (there is no
// cache to flush). Fails when the folder does not exist (it is never created) or when an
// existing file cannot be read whole. A settings file that is a symbolic link is edited
// at its target.
BOOL WritePrivateProfileString(LPCSTR section, LPCSTR key, LPCSTR value, LPCSTR file);

}  // namespace platform
