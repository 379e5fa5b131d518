// Catalog functions on hosts below level 23, which know no catalog requests: SQLTables,
// SQLColumns, SQLStatistics and SQLSpecialColumns write a SELECT over the host's catalog views
// (ODBC_TABLES, ODBC_COLUMNS, ODBC_INDEXES) and run it as direct execution. Every argument
// reaches the SQL only inside a string literal with its quotes doubled, so no argument can
// become SQL; the text is prepared without counting markers, since a '?' in a pattern is text.
#pragma once

#include "driver/catalog_args.h"
#include "driver/handles.h"

#include <sql.h>

#include <string>
#include <string_view>

// Fixed name limits of these queries, in place of the host's.
constexpr size_t kOldQualifierLimit = 34;
constexpr size_t kOldOwnerLimit = 32;
constexpr size_t kOldTableLimit = 35;
constexpr size_t kOldColumnLimit = 30;

// `text` as an SQL string literal: enclosed in single quotes, each quote in it doubled.
std::string SqlLiteral(std::string_view text);

// Runs driver-built SQL as direct execution, its markers not counted.
int16_t RunCatalogSql(StmtRecord* stmt, const std::string& text);

SQLRETURN OldHostTables(StmtRecord* stmt, CatalogArg qualifier, CatalogArg owner, CatalogArg table,
                        CatalogArg types);
SQLRETURN OldHostColumns(StmtRecord* stmt, CatalogArg qualifier, CatalogArg owner, CatalogArg table,
                         CatalogArg column);
SQLRETURN OldHostStatistics(StmtRecord* stmt, CatalogArg qualifier, CatalogArg owner,
                            CatalogArg table);
SQLRETURN OldHostSpecialColumns(StmtRecord* stmt, SQLUSMALLINT fColType, CatalogArg qualifier,
                                CatalogArg owner, CatalogArg table);
