// Execution: sending a statement's input values and the execute request for its access plan,
// row by row for parameter arrays; data at execution; output parameters; cancel.
#pragma once

#include "driver/handles.h"

#include <sql.h>

#include <cstdint>

// The bodies of SQLExecute and SQLExecDirect, run under the connection's lock: 0, 1, 99
// (SQL_NEED_DATA) or -1 with the diagnostic on the statement.
int16_t DoExecute(StmtRecord* stmt);
int16_t DoExecDirect(StmtRecord* stmt, const SQLCHAR* szSqlStr, SQLINTEGER cbSqlStr);

// The execute request for the statement's access plan and its reply: 0, 1 or -1. Runs under
// its caller's lock.
int16_t ExecuteStmt(StmtRecord* stmt);
// Fetches the values of the output parameters: 0, 1 (a value was cut) or -1.
int16_t GetOutParams(StmtRecord* stmt);

// Data at execution, after an execute returned 99.
int16_t ParamData(StmtRecord* stmt, SQLPOINTER* prgbValue);
int16_t PutData(StmtRecord* stmt, const void* rgbValue, SQLLEN cbValue);

// The body of SQLCancel: releases the statement's access plan on the host.
int16_t DoCancel(StmtRecord* stmt);

// SQLCancel while another thread's call on the statement holds the connection `dbc`: asks
// that call (busy call number `call`) to stop and returns at once (0). Takes no lock and touches nothing but the request.
int16_t RequestCancel(DbcRecord* dbc, uint64_t call);

// The other half of a cancel from another thread, run by the cancelled call itself when its
// wait for a reply noticed it: asks the host to cancel the statement's plan and gives the
// plan and its rows up. The caller stores S1008.
void CancelInterruptedCall(StmtRecord* stmt);
