// SQLBrowseConnect: the attributes a connection needs, asked for over several calls, then the
// connect itself.
#pragma once

#include "driver/handles.h"

#include <string>

SQLRETURN BrowseConnect(DbcRecord* dbc, const SQLCHAR* szConnStrIn, SQLSMALLINT cbConnStrIn,
                        SQLCHAR* szConnStrOut, SQLSMALLINT cbConnStrOutMax,
                        SQLSMALLINT* pcbConnStrOut);

// The host systems offered by browse-connect: those of WINWKZ.INI with a database ("Dbase"),
// joined by ',' in the network library's order.
std::string BrowseSystemList();
