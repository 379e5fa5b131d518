// Describing a statement's results: the column count, names, types and attributes come from
// the description its prepare left (no host traffic); the row count and the next result of a
// batch are asked of the host.
#pragma once

#include "driver/handles.h"

#include <cstdint>
#include <string_view>

// The bodies of the exports; each runs under the lock its export takes.
SQLRETURN NumResultCols(StmtRecord* stmt, SQLSMALLINT* pccol);
SQLRETURN DescribeCol(StmtRecord* stmt, SQLUSMALLINT icol, SQLCHAR* szColName,
                      SQLSMALLINT cbColNameMax, SQLSMALLINT* pcbColName, SQLSMALLINT* pfSqlType,
                      SQLULEN* pcbColDef, SQLSMALLINT* pibScale, SQLSMALLINT* pfNullable);
SQLRETURN ColAttributes(StmtRecord* stmt, SQLUSMALLINT icol, SQLUSMALLINT fDescType, void* rgbDesc,
                        SQLSMALLINT cbDescMax, SQLSMALLINT* pcbDesc, SQLLEN* pfDesc);
SQLRETURN RowCount(StmtRecord* stmt, SQLLEN* pcrow);
SQLRETURN MoreResults(StmtRecord* stmt);

// A string attribute into the application's buffer: its length at pcbDesc, the text cut to
// cbDescMax - 1 bytes and a NUL with 01004 and 1 when it does not fit; rgbDesc NULL is S1000.
SQLRETURN RtnStrAttr(StmtRecord* stmt, std::string_view text, void* rgbDesc, SQLSMALLINT cbDescMax,
                     SQLSMALLINT* pcbDesc);

// The name of an ODBC 2 SQL type (-10 to 12); nullptr for a type without one.
const char* SqlTypeName(int16_t sqlType);
// SQL_COLUMN_LENGTH and SQL_COLUMN_DISPLAY_SIZE of a column by its SQL type and precision;
// false for a type without an entry.
bool ColumnLength(int16_t sqlType, uint32_t precision, int64_t* length);
bool ColumnDisplaySize(int16_t sqlType, uint32_t precision, int64_t* size);
