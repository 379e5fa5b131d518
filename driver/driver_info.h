// Driver information: SQLGetInfo and SQLGetFunctions. The driver answers a handful of
// information types itself and asks the host for every other one, one request per call.
#pragma once

#include "driver/handles.h"

#include <cstdint>
#include <string_view>

// The driver's own information type for the host's null text.
constexpr SQLUSMALLINT kInfoNullText = 1000;
// The highest information type the driver passes on, and the one type above it it accepts.
constexpr SQLUSMALLINT kInfoTypeMax = 1000;
constexpr SQLUSMALLINT kInfoTypeExtra = 65003;

// SQLGetInfo as the connect step asks it, for the null text and the name limits: takes the
// connection's lock itself, records LastAPI, writes the entry and exit lines, clears nothing.
SQLRETURN DoGetInfo(DbcRecord* dbc, SQLUSMALLINT fInfoType, SQLPOINTER rgbInfoValue,
                    SQLSMALLINT cbInfoValueMax, SQLSMALLINT* pcbInfoValue);

// The entry line of SQLGetInfo.
void TraceGetInfoEntry(const DbcRecord* dbc, SQLUSMALLINT fInfoType, SQLPOINTER rgbInfoValue,
                       SQLSMALLINT cbInfoValueMax, SQLSMALLINT* pcbInfoValue);

// SQLGetInfo's body under the entry guard, which has already taken the lock and will write
// the exit line.
SQLRETURN GetInfoCall(DbcRecord* dbc, SQLUSMALLINT fInfoType, SQLPOINTER rgbInfoValue,
                      SQLSMALLINT cbInfoValueMax, SQLSMALLINT* pcbInfoValue);

// Copies an information text out; the text ends at its first NUL or its end. *pcbInfoValue
// gets the whole length even when the copy is cut. SQL_SUCCESS, or SQL_SUCCESS_WITH_INFO
// with 01004 stored on the connection when cut.
SQLRETURN CopyInfoStr(DbcRecord* dbc, std::string_view text, SQLPOINTER rgbInfoValue,
                      SQLSMALLINT cbInfoValueMax, SQLSMALLINT* pcbInfoValue);

// The highest ODBC 2 function number; SQLGetFunctions answers 0 to this.
constexpr int kApiNumberMax = 72;

SQLRETURN GetFunctions(DbcRecord* dbc, SQLUSMALLINT fFunction, SQLUSMALLINT* pfExists);
