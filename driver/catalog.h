// The catalog functions: SQLTables, SQLColumns, SQLStatistics, SQLSpecialColumns,
// SQLPrimaryKeys, SQLForeignKeys, SQLProcedures, SQLProcedureColumns, SQLTablePrivileges and
// SQLColumnPrivileges. From host level 23 each one is a catalog request (a code and fields
// framed by 0xFD/0xFC/0xFE) prepared with 0x8021 and executed at once; below 23 the first
// four write SQL over the host's catalog views (catalog_old_hosts.h). Either way the
// application fetches an ordinary result set.
#pragma once

#include "driver/catalog_args.h"
#include "driver/handles.h"

#include <sql.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

// The catalog requests the driver sends, each under the code that opens the request text.
enum class CatalogRequest {
    kColumns,
    kTables,
    kOwners,      // SQLTables asking for the list of owners
    kTableTypes,  // SQLTables asking for the list of table types
    kTypeInfo,
    kSpecialColumns,
    kStatistics,
    kPrimaryKeys,
    kProcedures,
    kProcedureColumns,
    kColumnPrivileges,
    kTablePrivileges,
    kForeignKeys,       // the keys that point at a primary-key table
    kForeignKeysNamed,  // the keys of a named foreign-key table
};

struct CatalogRequestCode {
    CatalogRequest request;
    std::string_view code;
};

constexpr CatalogRequestCode kCatalogRequestCodes[] = {
    {CatalogRequest::kColumns, "1"},
    {CatalogRequest::kTables, "2"},
    {CatalogRequest::kOwners, "4"},
    {CatalogRequest::kTableTypes, "5"},
    {CatalogRequest::kTypeInfo, "6"},
    {CatalogRequest::kSpecialColumns, "7"},
    {CatalogRequest::kStatistics, "8"},
    {CatalogRequest::kPrimaryKeys, "12"},
    {CatalogRequest::kProcedures, "13"},
    {CatalogRequest::kProcedureColumns, "14"},
    {CatalogRequest::kColumnPrivileges, "16"},
    {CatalogRequest::kTablePrivileges, "17"},
    {CatalogRequest::kForeignKeys, "18"},
    {CatalogRequest::kForeignKeysNamed, "19"},
};

// Entry i is request i, and no code is given twice.
constexpr bool CatalogCodesInOrder() {
    for (size_t i = 0; i < std::size(kCatalogRequestCodes); ++i) {
        if (kCatalogRequestCodes[i].request != static_cast<CatalogRequest>(i)) return false;
        for (size_t j = i + 1; j < std::size(kCatalogRequestCodes); ++j)
            if (kCatalogRequestCodes[i].code == kCatalogRequestCodes[j].code) return false;
    }
    return std::size(kCatalogRequestCodes) ==
           static_cast<size_t>(CatalogRequest::kForeignKeysNamed) + 1;
}
static_assert(CatalogCodesInOrder(), "one code per catalog request");

// The code of `request`, found at compile time.
consteval std::string_view CatalogCode(CatalogRequest request) {
    for (const CatalogRequestCode& entry : kCatalogRequestCodes)
        if (entry.request == request) return entry.code;
    throw "catalog request without a code";
}

// Runs one catalog request on the statement: prepare with 0x8021, then execute when the
// prepare succeeded, also with a warning (the call then returns SQL_SUCCESS_WITH_INFO: an
// application that sees success fetches, and a plan never executed has nothing to give). A
// prepare answered with "no data" has left nothing to execute and is an error here.
// `traceSteps` writes the detail lines. `request` runs to its 0xFE, `length` counts it.
int16_t PrepAndExecCat(StmtRecord* stmt, const unsigned char* request, uint32_t length,
                       bool traceSteps);

// Turns the table-type argument of SQLTables into the type list of request 2: the types
// joined by 0xFC. A malformed argument gives an empty list and names its fault in *problem
// (nullptr when well formed). Empty too for a null argument or one that starts with "%".
std::string ParseTableTypes(std::string_view types, const char** problem);

// The body of each export, under the connection's lock the export took.
SQLRETURN CatalogTables(StmtRecord* stmt, CatalogArg qualifier, CatalogArg owner, CatalogArg table,
                        CatalogArg types);
SQLRETURN CatalogColumns(StmtRecord* stmt, CatalogArg qualifier, CatalogArg owner, CatalogArg table,
                         CatalogArg column);
SQLRETURN CatalogStatistics(StmtRecord* stmt, CatalogArg qualifier, CatalogArg owner,
                            CatalogArg table, SQLUSMALLINT fUnique, SQLUSMALLINT fAccuracy);
SQLRETURN CatalogSpecialColumns(StmtRecord* stmt, SQLUSMALLINT fColType, CatalogArg qualifier,
                                CatalogArg owner, CatalogArg table, SQLUSMALLINT fScope,
                                SQLUSMALLINT fNullable);
SQLRETURN CatalogPrimaryKeys(StmtRecord* stmt, CatalogArg qualifier, CatalogArg owner,
                             CatalogArg table);
SQLRETURN CatalogForeignKeys(StmtRecord* stmt, CatalogArg pkQualifier, CatalogArg pkOwner,
                             CatalogArg pkTable, CatalogArg fkQualifier, CatalogArg fkOwner,
                             CatalogArg fkTable);
SQLRETURN CatalogProcedures(StmtRecord* stmt, CatalogArg qualifier, CatalogArg owner,
                            CatalogArg procedure);
SQLRETURN CatalogProcedureColumns(StmtRecord* stmt, CatalogArg qualifier, CatalogArg owner,
                                  CatalogArg procedure, CatalogArg column);
SQLRETURN CatalogTablePrivileges(StmtRecord* stmt, CatalogArg qualifier, CatalogArg owner,
                                 CatalogArg table);
SQLRETURN CatalogColumnPrivileges(StmtRecord* stmt, CatalogArg qualifier, CatalogArg owner,
                                  CatalogArg table, CatalogArg column);
