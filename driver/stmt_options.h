// Statement options: SQLSetStmtOption, SQLGetStmtOption, and the two calls that set several
// statement properties at once, SQLSetScrollOptions and SQLParamOptions.
#pragma once

#include "driver/handles.h"

#include <cstdint>

// The bodies of the exports. Set, get and scroll options send through the connection's
// buffers and run under the connection's lock and then the statement's; SQLSetConnectOption
// also calls SetStmtOption for each statement of a connection.
SQLRETURN SetStmtOption(StmtRecord* stmt, uint16_t fOption, uint64_t vParam);
SQLRETURN GetStmtOption(StmtRecord* stmt, uint16_t fOption, void* pvParam);
SQLRETURN SetScrollOptions(StmtRecord* stmt, uint16_t fConcurrency, int64_t crowKeyset,
                           uint16_t crowRowset);
SQLRETURN ParamOptions(StmtRecord* stmt, uint64_t crow, SQLULEN* pirow);

// The diagnostic with which an option's value is refused because the statement cannot keep it
// (a bind type beyond 32 bits, a rowset of more than 65535 rows); 0 when the value fits. The
// connection's defaults refuse the same values.
int32_t StmtOptionValueRefusal(uint16_t fOption, uint64_t vParam);
