// Local transactions: SQLTransact commits or rolls back one connection's work on the host.
#pragma once

#include "driver/handles.h"

// SQLTransact's body under the entry guard. `henv` is only traced: the work of several
// connections is never ended through the environment.
SQLRETURN Transact(SQLHENV henv, DbcRecord* dbc, SQLUSMALLINT fType);
