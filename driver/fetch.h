// Column binding and fetching: SQLBindCol, SQLFetch, SQLGetData, and the block fetch
// SQLExtendedFetch of hosts of level 27. Rows stay in the statement's row buffer as the host
// sent them; bound columns are converted at fetch time, unbound ones on demand.
#pragma once

#include "driver/handles.h"

#include <sql.h>
#include <sqlext.h>

// The bodies of the exports, run under the connection's lock: ODBC return codes with the
// diagnostic stored on the statement.
int16_t BindCol(StmtRecord* stmt, SQLUSMALLINT icol, SQLSMALLINT fCType, SQLPOINTER rgbValue,
                SQLLEN cbValueMax, SQLLEN* pcbValue);
int16_t Fetch(StmtRecord* stmt);
int16_t GetData(StmtRecord* stmt, SQLUSMALLINT icol, SQLSMALLINT fCType, SQLPOINTER rgbValue,
                SQLLEN cbValueMax, SQLLEN* pcbValue);
int16_t ExtendedFetch(StmtRecord* stmt, SQLUSMALLINT fFetchType, SQLLEN irow, SQLULEN* pcrow,
                      SQLUSMALLINT* rgfRowStatus);

// The statement's result rows are given up (a new execution, prepare, result or a cancel): no
// row is current or buffered, and no column may read a value of the row buffer any more.
void ForgetResultRows(StmtRecord* stmt);

// Puts every column on row `row` (1-based) of the last block fetch's rowset, where SQLGetData
// reads it, from its first piece. False, and nothing changed, when there is no such rowset row
// (no block fetch since the last single-row fetch or execution).
bool PlaceRowsetRow(StmtRecord* stmt, uint32_t row);

// The highest column SQLBindCol accepts on `stmt`: its copy of the host's limit, 255 when
// the connection never learnt one (XA mode skips the query).
uint32_t BindColumnLimit(const StmtRecord* stmt);
