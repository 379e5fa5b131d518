// Preparing a statement: the host parses the SQL, keeps an access plan for it and answers with
// the plan's number and a description of its parameters and result columns. This module sends
// the prepare request the host level calls for, keeps the reply as the statement's result
// description, counts parameter markers for hosts that do not, and settles the packet size
// after each prepare.
#pragma once

#include "driver/handles.h"

#include <cstdint>
#include <string_view>

// Values of StmtRecord::CatalogFlag; it lives for one DoPrepare, which clears it.
// kCatalogRequest: the text is a catalog request (fields separated by 0xFD/0xFC), sent as
// 0x8021. kCatalogSqlText: the text is SQL the driver built over the host's catalog views; it
// goes as an ordinary prepare, but its markers are not counted, since the application's search
// patterns inside its literals may hold '?', ',' or ')'.
constexpr int32_t kCatalogRequest = 1;
constexpr int32_t kCatalogSqlText = 2;

// Who closes the prepare's entry line: the SQLPrepare export's guard with its own exit line,
// or, when another body runs the prepare inside its own call, the prepare itself.
enum class PrepareRun { Export, Nested };

// The body of SQLPrepare, also run by direct execution, the catalog requests and the type
// information. Takes the connection's lock itself (callers that hold it re-enter), sets
// LastAPI to 19 and writes the entry line (and, nested, the exit line, so the trace's
// indentation comes back to the caller's). cbSqlStr is the length in bytes or SQL_NTS.
// -1 on failure (the diagnostic on the statement), else 0, 1 or 100 as the host's reply
// class gave them. On success StmtState is 3 with result columns, 2 without; a failure after
// the old plan or description was released leaves StmtState 1 and ColumnCount 0. The text
// is kept NUL-terminated in SqlStr (SqlStr.size is the buffer's capacity), so a statement
// whose plan is gone can be prepared again from it (SqlStrLength bytes; 0 for a catalog
// function's request, which is not prepared again).
int16_t DoPrepare(StmtRecord* stmt, const SQLCHAR* szSqlStr, SQLINTEGER cbSqlStr,
                  PrepareRun run = PrepareRun::Nested);

// Sets ParamCount from the markers of `text` (hosts below level 23, which do not count
// them). Reads only within `text`. Always 0.
int16_t GetParamCount(StmtRecord* stmt, std::string_view text);

// Makes the statement's COLUMN array hold at least cbColMin + 1 records (entry 0 unused),
// growing it and keeping every record's binding. 0, or -1 with S1001 on the statement and
// the old array untouched. Runs under the caller's lock; SQLBindCol calls it too, so a
// column can be bound before the statement is prepared.
int16_t GetColumnStorage(StmtRecord* stmt, uint32_t cbColMin);

// Parses a prepare reply already copied into stmt->ResultDescription at host level `level`:
// AccessPlan, ParamCount (from 23), ColumnCount and the columns. 0, or -1 with 08S01 on the
// statement for a reply shorter than the fields it announces (nothing read past it, no
// column record written) or announcing more than 32767 parameters or columns, or S1001 when
// the COLUMN array cannot grow; ColumnCount is then 0.
int16_t ParsePrepareReply(StmtRecord* stmt, int16_t level);

// The column texts of a description: a COLUMN's name pointers run to a NUL inside the
// statement's ResultDescription; an empty view for a null pointer.
std::string_view ColumnText(const StmtRecord* stmt, const char* text);
