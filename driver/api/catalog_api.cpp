// ODBC entry points for the catalog functions. Each holds the
// connection's lock for the whole call: the request is built in the statement's buffer and
// sent on the connection's shared send path.
#include "driver/api_guard.h"
#include "driver/catalog.h"

#include <sql.h>
#include <sqlext.h>

VELM_EXPORT SQLRETURN SQL_API SQLTables(SQLHSTMT hstmt, SQLCHAR* szTableQualifier,
                                        SQLSMALLINT cbTableQualifier, SQLCHAR* szTableOwner,
                                        SQLSMALLINT cbTableOwner, SQLCHAR* szTableName,
                                        SQLSMALLINT cbTableName, SQLCHAR* szTableType,
                                        SQLSMALLINT cbTableType) {
    return StmtEntry(hstmt, "SQLTables", SQL_API_SQLTABLES, WorkLock::Dbc, [&](StmtRecord* stmt) {
        return CatalogTables(stmt, {szTableQualifier, cbTableQualifier},
                             {szTableOwner, cbTableOwner}, {szTableName, cbTableName},
                             {szTableType, cbTableType});
    });
}

VELM_EXPORT SQLRETURN SQL_API SQLColumns(SQLHSTMT hstmt, SQLCHAR* szTableQualifier,
                                         SQLSMALLINT cbTableQualifier, SQLCHAR* szTableOwner,
                                         SQLSMALLINT cbTableOwner, SQLCHAR* szTableName,
                                         SQLSMALLINT cbTableName, SQLCHAR* szColumnName,
                                         SQLSMALLINT cbColumnName) {
    return StmtEntry(hstmt, "SQLColumns", SQL_API_SQLCOLUMNS, WorkLock::Dbc, [&](StmtRecord* stmt) {
        return CatalogColumns(stmt, {szTableQualifier, cbTableQualifier},
                              {szTableOwner, cbTableOwner}, {szTableName, cbTableName},
                              {szColumnName, cbColumnName});
    });
}

VELM_EXPORT SQLRETURN SQL_API SQLStatistics(SQLHSTMT hstmt, SQLCHAR* szTableQualifier,
                                            SQLSMALLINT cbTableQualifier, SQLCHAR* szTableOwner,
                                            SQLSMALLINT cbTableOwner, SQLCHAR* szTableName,
                                            SQLSMALLINT cbTableName, SQLUSMALLINT fUnique,
                                            SQLUSMALLINT fAccuracy) {
    return StmtEntry(hstmt, "SQLStatistics", SQL_API_SQLSTATISTICS, WorkLock::Dbc,
                     [&](StmtRecord* stmt) {
                         return CatalogStatistics(stmt, {szTableQualifier, cbTableQualifier},
                                                  {szTableOwner, cbTableOwner},
                                                  {szTableName, cbTableName}, fUnique, fAccuracy);
                     });
}

VELM_EXPORT SQLRETURN SQL_API SQLSpecialColumns(SQLHSTMT hstmt, SQLUSMALLINT fColType,
                                                SQLCHAR* szTableQualifier,
                                                SQLSMALLINT cbTableQualifier,
                                                SQLCHAR* szTableOwner, SQLSMALLINT cbTableOwner,
                                                SQLCHAR* szTableName, SQLSMALLINT cbTableName,
                                                SQLUSMALLINT fScope, SQLUSMALLINT fNullable) {
    return StmtEntry(hstmt, "SQLSpecialColumns", SQL_API_SQLSPECIALCOLUMNS, WorkLock::Dbc,
                     [&](StmtRecord* stmt) {
                         return CatalogSpecialColumns(stmt, fColType,
                                                      {szTableQualifier, cbTableQualifier},
                                                      {szTableOwner, cbTableOwner},
                                                      {szTableName, cbTableName}, fScope,
                                                      fNullable);
                     });
}

VELM_EXPORT SQLRETURN SQL_API SQLPrimaryKeys(SQLHSTMT hstmt, SQLCHAR* szTableQualifier,
                                             SQLSMALLINT cbTableQualifier, SQLCHAR* szTableOwner,
                                             SQLSMALLINT cbTableOwner, SQLCHAR* szTableName,
                                             SQLSMALLINT cbTableName) {
    return StmtEntry(hstmt, "SQLPrimaryKeys", SQL_API_SQLPRIMARYKEYS, WorkLock::Dbc,
                     [&](StmtRecord* stmt) {
                         return CatalogPrimaryKeys(stmt, {szTableQualifier, cbTableQualifier},
                                                   {szTableOwner, cbTableOwner},
                                                   {szTableName, cbTableName});
                     });
}

VELM_EXPORT SQLRETURN SQL_API SQLForeignKeys(
    SQLHSTMT hstmt, SQLCHAR* szPkTableQualifier, SQLSMALLINT cbPkTableQualifier,
    SQLCHAR* szPkTableOwner, SQLSMALLINT cbPkTableOwner, SQLCHAR* szPkTableName,
    SQLSMALLINT cbPkTableName, SQLCHAR* szFkTableQualifier, SQLSMALLINT cbFkTableQualifier,
    SQLCHAR* szFkTableOwner, SQLSMALLINT cbFkTableOwner, SQLCHAR* szFkTableName,
    SQLSMALLINT cbFkTableName) {
    return StmtEntry(hstmt, "SQLForeignKeys", SQL_API_SQLFOREIGNKEYS, WorkLock::Dbc,
                     [&](StmtRecord* stmt) {
                         return CatalogForeignKeys(
                             stmt, {szPkTableQualifier, cbPkTableQualifier},
                             {szPkTableOwner, cbPkTableOwner}, {szPkTableName, cbPkTableName},
                             {szFkTableQualifier, cbFkTableQualifier},
                             {szFkTableOwner, cbFkTableOwner}, {szFkTableName, cbFkTableName});
                     });
}

VELM_EXPORT SQLRETURN SQL_API SQLProcedures(SQLHSTMT hstmt, SQLCHAR* szProcQualifier,
                                            SQLSMALLINT cbProcQualifier, SQLCHAR* szProcOwner,
                                            SQLSMALLINT cbProcOwner, SQLCHAR* szProcName,
                                            SQLSMALLINT cbProcName) {
    return StmtEntry(hstmt, "SQLProcedures", SQL_API_SQLPROCEDURES, WorkLock::Dbc,
                     [&](StmtRecord* stmt) {
                         return CatalogProcedures(stmt, {szProcQualifier, cbProcQualifier},
                                                  {szProcOwner, cbProcOwner},
                                                  {szProcName, cbProcName});
                     });
}

VELM_EXPORT SQLRETURN SQL_API SQLProcedureColumns(SQLHSTMT hstmt, SQLCHAR* szProcQualifier,
                                                  SQLSMALLINT cbProcQualifier,
                                                  SQLCHAR* szProcOwner, SQLSMALLINT cbProcOwner,
                                                  SQLCHAR* szProcName, SQLSMALLINT cbProcName,
                                                  SQLCHAR* szColumnName,
                                                  SQLSMALLINT cbColumnName) {
    return StmtEntry(hstmt, "SQLProcedureColumns", SQL_API_SQLPROCEDURECOLUMNS, WorkLock::Dbc,
                     [&](StmtRecord* stmt) {
                         return CatalogProcedureColumns(stmt, {szProcQualifier, cbProcQualifier},
                                                        {szProcOwner, cbProcOwner},
                                                        {szProcName, cbProcName},
                                                        {szColumnName, cbColumnName});
                     });
}

VELM_EXPORT SQLRETURN SQL_API SQLTablePrivileges(SQLHSTMT hstmt, SQLCHAR* szTableQualifier,
                                                 SQLSMALLINT cbTableQualifier,
                                                 SQLCHAR* szTableOwner, SQLSMALLINT cbTableOwner,
                                                 SQLCHAR* szTableName, SQLSMALLINT cbTableName) {
    return StmtEntry(hstmt, "SQLTablePrivileges", SQL_API_SQLTABLEPRIVILEGES, WorkLock::Dbc,
                     [&](StmtRecord* stmt) {
                         return CatalogTablePrivileges(stmt, {szTableQualifier, cbTableQualifier},
                                                       {szTableOwner, cbTableOwner},
                                                       {szTableName, cbTableName});
                     });
}

VELM_EXPORT SQLRETURN SQL_API SQLColumnPrivileges(SQLHSTMT hstmt, SQLCHAR* szTableQualifier,
                                                  SQLSMALLINT cbTableQualifier,
                                                  SQLCHAR* szTableOwner, SQLSMALLINT cbTableOwner,
                                                  SQLCHAR* szTableName, SQLSMALLINT cbTableName,
                                                  SQLCHAR* szColumnName,
                                                  SQLSMALLINT cbColumnName) {
    return StmtEntry(hstmt, "SQLColumnPrivileges", SQL_API_SQLCOLUMNPRIVILEGES, WorkLock::Dbc,
                     [&](StmtRecord* stmt) {
                         return CatalogColumnPrivileges(stmt, {szTableQualifier, cbTableQualifier},
                                                        {szTableOwner, cbTableOwner},
                                                        {szTableName, cbTableName},
                                                        {szColumnName, cbColumnName});
                     });
}
