// Adding, configuring and removing a data source of the driver for the ODBC installer
// library (ConfigDSN). A data source is a section of ODBC.INI keyed by the attribute
// keywords, with both passwords in their scrambled stored form; it is read and written only
// through the installer's profile functions.
#pragma once

#include "driver/common/setup_record.h"
#include "platform/wintypes.h"

// The requests of ConfigDSN; any other value is handled as a configure.
constexpr WORD kAddDsn = ODBC_ADD_DSN;
constexpr WORD kConfigDsn = ODBC_CONFIG_DSN;
constexpr WORD kRemoveDsn = ODBC_REMOVE_DSN;

// Fills the record from an attribute list (entries "key=value", each closed by a NUL, the
// list by an empty entry): keys in any letter case, a key of 12 or more characters or of no
// attribute skipped, values cut to 255 characters, the last entry for a key counts. An entry
// without '=' ends the list.
void ParseAttributes(LPCSTR lpszAttributes, SetupDlgRecord* lpsetupdlg);

// Writes the data source the record describes. Every refusal (no name on an add, a control
// character, a password whose stored form would not read back, the installer refusing the
// name) comes before the installer wipes the section, and shows a box when there is a
// window; a control character also posts an installer error that names its keyword. After a
// rename the old data source is removed.
BOOL SetDSNAttributes(HWND hwndParent, SetupDlgRecord* lpsetupdlg);
