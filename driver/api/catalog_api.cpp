// ODBC entry points for the catalog functions. Each holds the connection's lock for the whole
// call: the request is built in the statement's buffer and sent on the connection's shared
// send path.
#include "driver/api_guard.h"
#include "driver/catalog.h"

#include <sql.h>
#include <sqlext.h>

// Each catalog entry below follows one pattern. It pairs each name pointer with its length in a
// CatalogArg, traces those same objects, and then hands them to the matching Catalog function.
// Whatever that function returns is what StmtEntry returns.
VELM_EXPORT SQLRETURN SQL_API SQLTables(SQLHSTMT hstmt, SQLCHAR* szTableQualifier,
                                        SQLSMALLINT cbTableQualifier, SQLCHAR* szTableOwner,
                                        SQLSMALLINT cbTableOwner, SQLCHAR* szTableName,
                                        SQLSMALLINT cbTableName, SQLCHAR* szTableType,
                                        SQLSMALLINT cbTableType) {
    // StmtEntry takes the handle, the name shown in traces and the API id; the lambda works on the
    // statement record StmtEntry derives from hstmt.
    return StmtEntry(hstmt, "SQLTables", SQL_API_SQLTABLES, WorkLock::Dbc, [&](StmtRecord* stmt) {
        // Pointer and length stay together in one object, so the trace and the query read the same
        // bytes with the same length.
        CatalogArg qualifier{szTableQualifier, cbTableQualifier};
        CatalogArg owner{szTableOwner, cbTableOwner};
        CatalogArg table{szTableName, cbTableName};
        CatalogArg types{szTableType, cbTableType};
        // TraceCatalogEntry is called on every call, with no TraceLevel test at this site; the
        // list keeps the ODBC parameter order.
        TraceCatalogEntry("SQLTables", hstmt, {qualifier, owner, table, types});
        // The arguments are passed in the order qualifier, owner, table, table types;
        // CatalogTables tells them apart only by position.
        return CatalogTables(stmt, qualifier, owner, table, types);
    });
}

VELM_EXPORT SQLRETURN SQL_API SQLColumns(SQLHSTMT hstmt, SQLCHAR* szTableQualifier,
                                         SQLSMALLINT cbTableQualifier, SQLCHAR* szTableOwner,
                                         SQLSMALLINT cbTableOwner, SQLCHAR* szTableName,
                                         SQLSMALLINT cbTableName, SQLCHAR* szColumnName,
                                         SQLSMALLINT cbColumnName) {
    // The first three arguments match SQLTables; the fourth is a column name pattern, not a table
    // type list.
    return StmtEntry(hstmt, "SQLColumns", SQL_API_SQLCOLUMNS, WorkLock::Dbc, [&](StmtRecord* stmt) {
        CatalogArg qualifier{szTableQualifier, cbTableQualifier};
        CatalogArg owner{szTableOwner, cbTableOwner};
        CatalogArg table{szTableName, cbTableName};
        // The column argument takes the place held by the table type list in SQLTables.
        CatalogArg column{szColumnName, cbColumnName};
        TraceCatalogEntry("SQLColumns", hstmt, {qualifier, owner, table, column});
        return CatalogColumns(stmt, qualifier, owner, table, column);
    });
}

VELM_EXPORT SQLRETURN SQL_API SQLStatistics(SQLHSTMT hstmt, SQLCHAR* szTableQualifier,
                                            SQLSMALLINT cbTableQualifier, SQLCHAR* szTableOwner,
                                            SQLSMALLINT cbTableOwner, SQLCHAR* szTableName,
                                            SQLSMALLINT cbTableName, SQLUSMALLINT fUnique,
                                            SQLUSMALLINT fAccuracy) {
    return StmtEntry(
        hstmt, "SQLStatistics", SQL_API_SQLSTATISTICS, WorkLock::Dbc, [&](StmtRecord* stmt) {
            // Only three names are given here. The two numeric options travel separately.
            CatalogArg qualifier{szTableQualifier, cbTableQualifier};
            CatalogArg owner{szTableOwner, cbTableOwner};
            CatalogArg table{szTableName, cbTableName};
            // The second braced list carries fUnique and fAccuracy apart from the names. The names
            // are traced as text and the flags as numbers.
            TraceCatalogEntry("SQLStatistics", hstmt, {qualifier, owner, table},
                              {fUnique, fAccuracy});
            // Both flags reach CatalogStatistics unchanged and after the names, in their ODBC
            // order.
            return CatalogStatistics(stmt, qualifier, owner, table, fUnique, fAccuracy);
        });
}

VELM_EXPORT SQLRETURN SQL_API SQLSpecialColumns(SQLHSTMT hstmt, SQLUSMALLINT fColType,
                                                SQLCHAR* szTableQualifier,
                                                SQLSMALLINT cbTableQualifier, SQLCHAR* szTableOwner,
                                                SQLSMALLINT cbTableOwner, SQLCHAR* szTableName,
                                                SQLSMALLINT cbTableName, SQLUSMALLINT fScope,
                                                SQLUSMALLINT fNullable) {
    return StmtEntry(hstmt, "SQLSpecialColumns", SQL_API_SQLSPECIALCOLUMNS, WorkLock::Dbc,
                     [&](StmtRecord* stmt) {
                         // fColType comes first in the ODBC signature but is not one of the name
                         // arguments.
                         CatalogArg qualifier{szTableQualifier, cbTableQualifier};
                         CatalogArg owner{szTableOwner, cbTableOwner};
                         CatalogArg table{szTableName, cbTableName};
                         // fColType is traced in the flag list together with fScope and fNullable,
                         // after the names, even though it is the first parameter of the call.
                         TraceCatalogEntry("SQLSpecialColumns", hstmt, {qualifier, owner, table},
                                           {fColType, fScope, fNullable});
                         // CatalogSpecialColumns receives fColType ahead of the names and fScope
                         // and fNullable after them, so the trace order and the call order differ.
                         return CatalogSpecialColumns(stmt, fColType, qualifier, owner, table,
                                                      fScope, fNullable);
                     });
}

VELM_EXPORT SQLRETURN SQL_API SQLPrimaryKeys(SQLHSTMT hstmt, SQLCHAR* szTableQualifier,
                                             SQLSMALLINT cbTableQualifier, SQLCHAR* szTableOwner,
                                             SQLSMALLINT cbTableOwner, SQLCHAR* szTableName,
                                             SQLSMALLINT cbTableName) {
    // This entry has three names and no column or flag argument, so its trace list has three
    // entries.
    return StmtEntry(hstmt, "SQLPrimaryKeys", SQL_API_SQLPRIMARYKEYS, WorkLock::Dbc,
                     [&](StmtRecord* stmt) {
                         CatalogArg qualifier{szTableQualifier, cbTableQualifier};
                         CatalogArg owner{szTableOwner, cbTableOwner};
                         CatalogArg table{szTableName, cbTableName};
                         TraceCatalogEntry("SQLPrimaryKeys", hstmt, {qualifier, owner, table});
                         // Qualifier, owner and table are passed in the same order in which they
                         // were traced.
                         return CatalogPrimaryKeys(stmt, qualifier, owner, table);
                     });
}

VELM_EXPORT SQLRETURN SQL_API SQLForeignKeys(SQLHSTMT hstmt, SQLCHAR* szPkTableQualifier,
                                             SQLSMALLINT cbPkTableQualifier,
                                             SQLCHAR* szPkTableOwner, SQLSMALLINT cbPkTableOwner,
                                             SQLCHAR* szPkTableName, SQLSMALLINT cbPkTableName,
                                             SQLCHAR* szFkTableQualifier,
                                             SQLSMALLINT cbFkTableQualifier,
                                             SQLCHAR* szFkTableOwner, SQLSMALLINT cbFkTableOwner,
                                             SQLCHAR* szFkTableName, SQLSMALLINT cbFkTableName) {
    // This entry takes six names: the primary-key table's three, then the foreign-key table's
    // three.
    return StmtEntry(
        hstmt, "SQLForeignKeys", SQL_API_SQLFOREIGNKEYS, WorkLock::Dbc, [&](StmtRecord* stmt) {
            // The three pk values describe the referenced table; the fk values below describe the
            // referencing one.
            CatalogArg pkQualifier{szPkTableQualifier, cbPkTableQualifier};
            CatalogArg pkOwner{szPkTableOwner, cbPkTableOwner};
            CatalogArg pkTable{szPkTableName, cbPkTableName};
            CatalogArg fkQualifier{szFkTableQualifier, cbFkTableQualifier};
            CatalogArg fkOwner{szFkTableOwner, cbFkTableOwner};
            CatalogArg fkTable{szFkTableName, cbFkTableName};
            // The trace lists the primary-key triple before the foreign-key triple, the same order
            // used in the call below.
            TraceCatalogEntry("SQLForeignKeys", hstmt,
                              {pkQualifier, pkOwner, pkTable, fkQualifier, fkOwner, fkTable});
            // Both triples must keep this order, since CatalogForeignKeys tells the two sides
            // apart only by position.
            return CatalogForeignKeys(stmt, pkQualifier, pkOwner, pkTable, fkQualifier, fkOwner,
                                      fkTable);
        });
}

VELM_EXPORT SQLRETURN SQL_API SQLProcedures(SQLHSTMT hstmt, SQLCHAR* szProcQualifier,
                                            SQLSMALLINT cbProcQualifier, SQLCHAR* szProcOwner,
                                            SQLSMALLINT cbProcOwner, SQLCHAR* szProcName,
                                            SQLSMALLINT cbProcName) {
    // The procedure name stands where the table name stands in the table entries.
    return StmtEntry(hstmt, "SQLProcedures", SQL_API_SQLPROCEDURES, WorkLock::Dbc,
                     [&](StmtRecord* stmt) {
                         CatalogArg qualifier{szProcQualifier, cbProcQualifier};
                         CatalogArg owner{szProcOwner, cbProcOwner};
                         CatalogArg procedure{szProcName, cbProcName};
                         // The procedure name is traced in third place, where the table entries
                         // put the table name.
                         TraceCatalogEntry("SQLProcedures", hstmt, {qualifier, owner, procedure});
                         return CatalogProcedures(stmt, qualifier, owner, procedure);
                     });
}

VELM_EXPORT SQLRETURN SQL_API SQLProcedureColumns(SQLHSTMT hstmt, SQLCHAR* szProcQualifier,
                                                  SQLSMALLINT cbProcQualifier, SQLCHAR* szProcOwner,
                                                  SQLSMALLINT cbProcOwner, SQLCHAR* szProcName,
                                                  SQLSMALLINT cbProcName, SQLCHAR* szColumnName,
                                                  SQLSMALLINT cbColumnName) {
    // This entry has the same shape as SQLColumns, with a procedure name in place of the table
    // name.
    return StmtEntry(
        hstmt, "SQLProcedureColumns", SQL_API_SQLPROCEDURECOLUMNS, WorkLock::Dbc,
        [&](StmtRecord* stmt) {
            CatalogArg qualifier{szProcQualifier, cbProcQualifier};
            CatalogArg owner{szProcOwner, cbProcOwner};
            CatalogArg procedure{szProcName, cbProcName};
            CatalogArg column{szColumnName, cbColumnName};
            // The trace list follows the ODBC parameter order: qualifier, owner, procedure,
            // column.
            TraceCatalogEntry("SQLProcedureColumns", hstmt, {qualifier, owner, procedure, column});
            return CatalogProcedureColumns(stmt, qualifier, owner, procedure, column);
        });
}

VELM_EXPORT SQLRETURN SQL_API SQLTablePrivileges(SQLHSTMT hstmt, SQLCHAR* szTableQualifier,
                                                 SQLSMALLINT cbTableQualifier,
                                                 SQLCHAR* szTableOwner, SQLSMALLINT cbTableOwner,
                                                 SQLCHAR* szTableName, SQLSMALLINT cbTableName) {
    // This entry has the same three names as SQLPrimaryKeys but calls CatalogTablePrivileges.
    return StmtEntry(hstmt, "SQLTablePrivileges", SQL_API_SQLTABLEPRIVILEGES, WorkLock::Dbc,
                     [&](StmtRecord* stmt) {
                         CatalogArg qualifier{szTableQualifier, cbTableQualifier};
                         CatalogArg owner{szTableOwner, cbTableOwner};
                         CatalogArg table{szTableName, cbTableName};
                         TraceCatalogEntry("SQLTablePrivileges", hstmt, {qualifier, owner, table});
                         // The names are passed in the order in which they were traced.
                         return CatalogTablePrivileges(stmt, qualifier, owner, table);
                     });
}

VELM_EXPORT SQLRETURN SQL_API SQLColumnPrivileges(SQLHSTMT hstmt, SQLCHAR* szTableQualifier,
                                                  SQLSMALLINT cbTableQualifier,
                                                  SQLCHAR* szTableOwner, SQLSMALLINT cbTableOwner,
                                                  SQLCHAR* szTableName, SQLSMALLINT cbTableName,
                                                  SQLCHAR* szColumnName, SQLSMALLINT cbColumnName) {
    // This entry has the same four names as SQLColumns but calls CatalogColumnPrivileges.
    return StmtEntry(
        hstmt, "SQLColumnPrivileges", SQL_API_SQLCOLUMNPRIVILEGES, WorkLock::Dbc,
        [&](StmtRecord* stmt) {
            CatalogArg qualifier{szTableQualifier, cbTableQualifier};
            CatalogArg owner{szTableOwner, cbTableOwner};
            CatalogArg table{szTableName, cbTableName};
            CatalogArg column{szColumnName, cbColumnName};
            // The column name comes last in both the trace and the call, after qualifier, owner
            // and table.
            TraceCatalogEntry("SQLColumnPrivileges", hstmt, {qualifier, owner, table, column});
            return CatalogColumnPrivileges(stmt, qualifier, owner, table, column);
        });
}
