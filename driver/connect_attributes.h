// The attributes of a connection: read from an input connection string, completed from the
// data source's section of ODBC.INI, and written back as the completed connection string.
#pragma once

#include "driver/common/setup_record.h"
#include "driver/handles.h"

#include <cstdint>
#include <string_view>

// Fills the record from KEY=value fields. `text` is exactly the bytes to parse (the caller
// has applied the argument's length); a NUL inside ends it. Later fields win; unknown keys,
// keys of 12 or more characters and a trailing field without '=' are skipped.
void ParseConnectString(std::string_view text, SetupDlgRecord* rec);

// Completes the empty slots from the data source's section (the DSN slot, "Default" when
// empty), unscrambling stored passwords, and sets wLogBits. 0 when the record names an
// Account other than the stored one, else 1.
int16_t GetIniInfo(SetupDlgRecord* rec);

// Builds dbc->szConnString from the non-empty slots and copies it to szConnStrOut, cut to
// its capacity without a diagnostic. A capacity of 0 or less writes nothing and reports the
// full length.
void GenConnectString(DbcRecord* dbc, SetupDlgRecord* rec, char* szConnStrOut,
                      SQLSMALLINT cbConnStrOutMax, SQLSMALLINT* pcbConnStrOut);
