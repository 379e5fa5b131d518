// Set position: placing or refreshing the host's cursor on a row of the last rowset, and
// updating, deleting or adding rows through SQL the driver writes and runs on a second
// statement of its own (hosts of level 27).
#pragma once

#include "driver/handles.h"

#include <sql.h>
#include <sqlext.h>

#include <string>
#include <string_view>

// The body of SQLSetPos, under the connection's lock.
SQLRETURN SetPos(StmtRecord* stmt, SQLSETPOSIROW irow, SQLUSMALLINT fOption, SQLUSMALLINT fLock);

// How a name is written into generated SQL: bare when it is a plain identifier (a letter or
// '_' first, then letters, digits and '_'), else in double quotes with inner quotes doubled.
// False for a name that cannot be written at all: empty, or holding a control byte or one of
// the bytes that close fields on the wire (0xFE, 0xFF). *out is appended to.
bool AppendSqlName(std::string_view name, std::string* out);
