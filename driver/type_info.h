// SQLGetTypeInfo: the host's data types as a result set, by catalog request 6 from host level
// 23 and by a SELECT over the host's ODBC_TYPEINFO view below it.
#pragma once

#include "driver/handles.h"

#include <sql.h>

#include <string>

// The SELECT an older host runs for `fSqlType` (0: every type) at host level `level`.
std::string TypeInfoQuery(int16_t level, SQLSMALLINT fSqlType);

// The body of SQLGetTypeInfo, under the connection's lock the export took. The type goes to
// the host unchanged; the host answers for types it does not know.
SQLRETURN GetTypeInfo(StmtRecord* stmt, SQLSMALLINT fSqlType);
