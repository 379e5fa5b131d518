// The catalog a session's SQLite connection carries: the views older hosts read their catalog
// from (ODBC_TABLES, ODBC_COLUMNS, ODBC_INDEXES, ODBC_TYPEINFO) and the views the catalog
// requests from level 23 select from, all built over SQLite's own schema when queried.
//
// Every view is a temporary view of the connection, so nothing is written to the system's
// database file. Its rows come from the schema at query time; its column types come from an
// empty table of the same name in the attached in-memory schema `velm_catalog`, which each view
// appends as the last arm of a UNION ALL: SQLite takes a compound's declared column types from
// that arm, so the prepare reply describes SMALLINT, INTEGER and VARCHAR(128) columns even when
// the result is empty.
#pragma once

#include <cstdint>
#include <string>

struct sqlite3;

namespace velmhost {

// Where the views find the session's host level: some rows differ below level 10.
struct CatalogSession {
    uint16_t level = 0;
};

// Registers the functions the views call (user data `session`, which must outlive `db`),
// attaches `velm_catalog` and creates the views. On failure *error says why.
bool InstallCatalog(sqlite3* db, CatalogSession* session, std::string* error);

// The attached schema that holds the empty tables giving the catalog columns their types.
constexpr const char* kCatalogSchema = "velm_catalog";

}  // namespace velmhost
