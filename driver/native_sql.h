// SQLNativeSql: the host turns the ODBC escape forms of a text into its own SQL. Only hosts
// from level 27 know the request.
#pragma once

#include "driver/handles.h"

// The body of SQLNativeSql, under the connection's lock.
SQLRETURN NativeSql(DbcRecord* dbc, const SQLCHAR* szSqlStrIn, SQLINTEGER cbSqlStrIn,
                    SQLCHAR* szSqlStr, SQLINTEGER cbSqlStrMax, SQLINTEGER* pcbSqlStr);
