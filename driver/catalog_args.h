// The string arguments of the catalog functions as the application passed them, read the same
// way by the catalog requests (catalog.h) and the queries for older hosts (catalog_old_hosts.h).
#pragma once

#include "driver/handles.h"

#include <sql.h>

#include <cstddef>
#include <initializer_list>
#include <string_view>

// One (pointer, 16-bit length) string argument as the application passed it.
struct CatalogArg {
    const SQLCHAR* text = nullptr;
    SQLSMALLINT length = 0;

    bool IsNull() const { return text == nullptr || length == SQL_NULL_DATA; }
    // A negative length that is neither SQL_NTS nor SQL_NULL_DATA: it has no meaning and is
    // never used as a byte count.
    bool BadLength() const { return length < 0 && length != SQL_NTS && length != SQL_NULL_DATA; }
    // The length the application claims, measured for SQL_NTS (in size_t: a long text must not
    // wrap to a small or negative 16-bit number and slip past a limit). A null pointer
    // measures its length if it gave one, else 0.
    size_t Measured() const;
    // The argument's bytes for its measured length; empty for a null pointer, SQL_NULL_DATA or
    // a bad length.
    std::string_view Bytes() const;
    // A non-null pointer whose first byte is `c`, whatever the length says: the enumerations
    // of SQLTables and the empty-table refusal of the older hosts look at the text itself, so
    // a buffer that starts with NUL is empty whatever its length, and "T" with 0 is not.
    bool StartsWith(char c) const { return text && text[0] == static_cast<SQLCHAR>(c); }
    bool IsEmptyText() const { return StartsWith('\0'); }
    bool IsPercent() const { return Bytes() == "%"; }
};

// Stores S1090 on the statement with the refusal's trace line ("<api>: SQL_ERROR:
// State=S1090, <why>"); SQL_ERROR.
SQLRETURN RefuseCatalogArg(StmtRecord* stmt, const char* api, const char* why);

// The entry line of a catalog function: each text argument as TraceStr shows it, with its
// length; options in decimal.
void TraceCatalogEntry(const char* api, const void* hstmt, std::initializer_list<CatalogArg> args,
                       std::initializer_list<unsigned> options = {});
