// Cursor names: the host names each access plan's cursor and refuses a name already in use;
// the statement keeps a copy of the name it set for positioned updates and deletes.
#pragma once

#include "driver/handles.h"

#include <cstdint>

// The longest cursor name; szCursorName holds it and a NUL.
constexpr int kMaxCursorName = 18;

// Both run under the connection's lock and then the statement's.
SQLRETURN SetCursorName(StmtRecord* stmt, const SQLCHAR* szCursor, SQLSMALLINT cbCursor);
// Copies at most cbCursorMax - 1 bytes and a NUL (nothing for a cbCursorMax of 0 or less); a
// cut name gives 01004 and SQL_SUCCESS_WITH_INFO, and *pcbCursor is always the full length.
SQLRETURN GetCursorName(StmtRecord* stmt, SQLCHAR* szCursor, SQLSMALLINT cbCursorMax,
                        SQLSMALLINT* pcbCursor);
