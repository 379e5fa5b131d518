#include "host/catalog_views.h"

#include "host/sql_types.h"
#include "protocol/host_protocol.h"

#include <sqlite3.h>

#include <string>
#include <string_view>

namespace velmhost {

namespace {

// Below HostLevel::kCatalogViewsHidden the host marks its catalog views as plain tables, ties
// a table's primary key to ODBC_COLUMNS through the KEY column (the driver's query there names
// no table outside its subquery), and serves SQLStatistics from ODBC_TABLES. The views' SQL
// below compares velm_host_level() with that level as a literal.
static_assert(HostLevel::kCatalogViewsHidden == 10, "the views' SQL compares with 10");

// A catalog view: its name, the columns of its typed shape (the empty table in velm_catalog)
// and the SELECT of its rows, whose column names are the view's. An empty SELECT gives a view
// that is always empty.
struct CatalogView {
    std::string_view name;
    std::string_view shape;
    std::string_view rows;
};

// Every schema object the catalog answers about, with the schema that holds it and its table
// type. SQLite's own tables and the catalog views are system tables from level 10; below it the
// views are listed as tables (the driver leaves out names starting with ODBC_) and SQLite's own
// tables are not listed at all. Names compare without regard to ASCII case, as SQLite's do.
constexpr std::string_view kObjectsView = R"(
CREATE TEMP VIEW VELM_OBJECTS AS
SELECT name COLLATE NOCASE AS NAME, 'main' AS OBJ_SCHEMA,
       CASE WHEN name LIKE 'sqlite\_%' ESCAPE '\' THEN 'SYSTEM TABLE'
            WHEN type = 'view' THEN 'VIEW' ELSE 'TABLE' END AS OBJ_TYPE
  FROM main.sqlite_schema
 WHERE type IN ('table', 'view')
   AND (velm_host_level() >= 10 OR name NOT LIKE 'sqlite\_%' ESCAPE '\')
UNION ALL SELECT 'sqlite_schema', 'main', 'SYSTEM TABLE' WHERE velm_host_level() >= 10
UNION ALL SELECT column1, 'temp',
       CASE WHEN velm_host_level() < 10 THEN 'TABLE' ELSE 'SYSTEM TABLE' END
  FROM (VALUES ('ODBC_TABLES'), ('ODBC_COLUMNS'), ('ODBC_INDEXES'), ('ODBC_TYPEINFO'))
)";

// Order matters: a view may select from the ones before it.
constexpr CatalogView kViews[] = {
    // One row per column of every table and view. KEY is `table.column`; ORDINAL and KEY_SEQ
    // (the column's place in the primary key, 0 outside it) order and pick the key columns.
    {"ODBC_COLUMNS",
     R"(TABLE_QUALIFIER VARCHAR(128), TABLE_OWNER VARCHAR(128),
        TABLE_NAME VARCHAR(128) NOT NULL COLLATE NOCASE,
        COLUMN_NAME VARCHAR(128) NOT NULL COLLATE NOCASE, DATA_TYPE SMALLINT NOT NULL,
        TYPE_NAME VARCHAR(128) NOT NULL, "PRECISION" INTEGER, LENGTH INTEGER, SCALE SMALLINT,
        RADIX SMALLINT, NULLABLE SMALLINT NOT NULL, REMARKS VARCHAR(254), SCOPE SMALLINT,
        PSEUDO_COLUMN SMALLINT, "KEY" VARCHAR(257), ORDINAL INTEGER, KEY_SEQ SMALLINT)",
     R"(SELECT NULL AS TABLE_QUALIFIER, NULL AS TABLE_OWNER, o.NAME AS TABLE_NAME,
       c.name COLLATE NOCASE AS COLUMN_NAME,
       velm_column_type(c.type, 0) AS DATA_TYPE, velm_column_type(c.type, 1) AS TYPE_NAME,
       velm_column_type(c.type, 2) AS "PRECISION", velm_column_type(c.type, 3) AS LENGTH,
       velm_column_type(c.type, 4) AS SCALE, velm_column_type(c.type, 5) AS RADIX,
       CASE WHEN c."notnull" THEN 0
            WHEN c.pk = 1 AND upper(c.type) = 'INTEGER' AND o.OBJ_TYPE = 'TABLE'
                 AND NOT EXISTS (SELECT 1 FROM pragma_table_info(o.NAME, o.OBJ_SCHEMA) k
                                  WHERE k.pk > 1) THEN 0
            ELSE 1 END AS NULLABLE,
       NULL AS REMARKS, 2 AS SCOPE, 1 AS PSEUDO_COLUMN, o.NAME || '.' || c.name AS "KEY",
       c.cid + 1 AS ORDINAL, c.pk AS KEY_SEQ
  FROM VELM_OBJECTS o, pragma_table_info(o.NAME, o.OBJ_SCHEMA) c)"},
    // The TYPE 0 row of every table, then one row per indexed column.
    {"ODBC_INDEXES",
     R"(TABLE_QUALIFIER VARCHAR(128), TABLE_OWNER VARCHAR(128),
        TABLE_NAME VARCHAR(128) NOT NULL COLLATE NOCASE, NON_UNIQUE SMALLINT,
        INDEX_QUALIFIER VARCHAR(128), INDEX_NAME VARCHAR(128) COLLATE NOCASE,
        TYPE SMALLINT NOT NULL, SEQ_IN_INDEX SMALLINT, COLUMN_NAME VARCHAR(128) COLLATE NOCASE,
        "COLLATION" CHAR(1), CARDINALITY INTEGER, PAGES INTEGER, FILTER_CONDITION VARCHAR(128))",
     R"(SELECT NULL AS TABLE_QUALIFIER, NULL AS TABLE_OWNER, o.NAME AS TABLE_NAME,
       NULL AS NON_UNIQUE, NULL AS INDEX_QUALIFIER, NULL AS INDEX_NAME, 0 AS TYPE,
       NULL AS SEQ_IN_INDEX, NULL AS COLUMN_NAME, NULL AS "COLLATION", NULL AS CARDINALITY,
       NULL AS PAGES, NULL AS FILTER_CONDITION
  FROM VELM_OBJECTS o
UNION ALL
SELECT NULL, NULL, o.NAME, 1 - i."unique", NULL, i.name COLLATE NOCASE, 3, x.seqno + 1,
       x.name COLLATE NOCASE, CASE WHEN x."desc" THEN 'D' ELSE 'A' END, NULL, NULL, NULL
  FROM VELM_OBJECTS o, pragma_index_list(o.NAME, o.OBJ_SCHEMA) i,
       pragma_index_xinfo(i.name) x
 WHERE x."key")"},
    // One row per primary-key column (one with a NULL key for a table without one). Below level
    // 10 the index rows of ODBC_INDEXES follow, the key rows standing in for the TYPE 0 row, and
    // every row of a table carries its first key column written as KEY of ODBC_COLUMNS is: the
    // driver compares KEY with a scalar subquery over these rows, and SQLite does not promise
    // which row such a subquery meets first.
    {"ODBC_TABLES",
     R"(TABLE_QUALIFIER VARCHAR(128), TABLE_OWNER VARCHAR(128),
        TABLE_NAME VARCHAR(128) COLLATE NOCASE, TABLE_TYPE VARCHAR(128), REMARKS VARCHAR(254),
        PRIMARY_KEY VARCHAR(257) COLLATE NOCASE, NON_UNIQUE SMALLINT,
        INDEX_QUALIFIER VARCHAR(128), INDEX_NAME VARCHAR(128) COLLATE NOCASE, TYPE SMALLINT,
        SEQ_IN_INDEX SMALLINT, COLUMN_NAME VARCHAR(128) COLLATE NOCASE, "COLLATION" CHAR(1),
        CARDINALITY INTEGER, PAGES INTEGER, FILTER_CONDITION VARCHAR(128))",
     R"(SELECT NULL AS TABLE_QUALIFIER, NULL AS TABLE_OWNER, o.NAME AS TABLE_NAME,
       o.OBJ_TYPE AS TABLE_TYPE, NULL AS REMARKS,
       CASE WHEN velm_host_level() < 10
            THEN (SELECT o.NAME || '.' || p.name
                    FROM pragma_table_info(o.NAME, o.OBJ_SCHEMA) p WHERE p.pk = 1)
            ELSE k.name COLLATE NOCASE END AS PRIMARY_KEY,
       NULL AS NON_UNIQUE, NULL AS INDEX_QUALIFIER, NULL AS INDEX_NAME,
       CASE WHEN velm_host_level() < 10 THEN 0 END AS TYPE, NULL AS SEQ_IN_INDEX,
       NULL AS COLUMN_NAME, NULL AS "COLLATION", NULL AS CARDINALITY, NULL AS PAGES,
       NULL AS FILTER_CONDITION
  FROM VELM_OBJECTS o LEFT JOIN pragma_table_info(o.NAME, o.OBJ_SCHEMA) k ON k.pk > 0
UNION ALL
SELECT x.TABLE_QUALIFIER, x.TABLE_OWNER, x.TABLE_NAME, o.OBJ_TYPE, NULL,
       (SELECT o.NAME || '.' || p.name
          FROM pragma_table_info(o.NAME, o.OBJ_SCHEMA) p WHERE p.pk = 1), x.NON_UNIQUE,
       x.INDEX_QUALIFIER, x.INDEX_NAME, x.TYPE, x.SEQ_IN_INDEX, x.COLUMN_NAME, x."COLLATION",
       x.CARDINALITY, x.PAGES, x.FILTER_CONDITION
  FROM ODBC_INDEXES x JOIN VELM_OBJECTS o ON o.NAME = x.TABLE_NAME
 WHERE velm_host_level() < 10 AND x.TYPE <> 0)"},
    // The rows of ODBC_TYPEINFO are written from kTypeInfo below.
    {"ODBC_TYPEINFO",
     R"(TYPE_NAME VARCHAR(128) NOT NULL, DATA_TYPE SMALLINT NOT NULL, "PRECISION" INTEGER,
        MAX_PRECISION INTEGER, LITERAL_PREFIX VARCHAR(128), LITERAL_SUFFIX VARCHAR(128),
        CREATE_PARAMS VARCHAR(128), NULLABLE SMALLINT NOT NULL, CASE_SENSITIVE SMALLINT NOT NULL,
        SEARCHABLE SMALLINT NOT NULL, UNSIGNED_ATTRIBUTE SMALLINT, MONEY SMALLINT NOT NULL,
        AUTO_INCREMENT SMALLINT, LOCAL_TYPE_NAME VARCHAR(128), MINIMUM_SCALE SMALLINT,
        MAXIMUM_SCALE SMALLINT, SUPPORTED SMALLINT NOT NULL)",
     ""},
    // The answers of the catalog requests that no older view covers.
    {"VELM_OWNERS",
     R"(TABLE_QUALIFIER VARCHAR(128), TABLE_OWNER VARCHAR(128), TABLE_NAME VARCHAR(128),
        TABLE_TYPE VARCHAR(128), REMARKS VARCHAR(254))",
     ""},
    {"VELM_TABLE_TYPES",
     R"(TABLE_QUALIFIER VARCHAR(128), TABLE_OWNER VARCHAR(128), TABLE_NAME VARCHAR(128),
        TABLE_TYPE VARCHAR(128), REMARKS VARCHAR(254))",
     R"(SELECT NULL AS TABLE_QUALIFIER, NULL AS TABLE_OWNER, NULL AS TABLE_NAME,
       column1 AS TABLE_TYPE, NULL AS REMARKS
  FROM (VALUES ('SYSTEM TABLE'), ('TABLE'), ('VIEW')))"},
    // The primary key, or else SQLite's rowid as a pseudo column; both last for the session.
    {"VELM_SPECIAL_COLUMNS",
     R"(SCOPE SMALLINT, COLUMN_NAME VARCHAR(128) NOT NULL COLLATE NOCASE,
        DATA_TYPE SMALLINT NOT NULL, TYPE_NAME VARCHAR(128) NOT NULL, "PRECISION" INTEGER,
        LENGTH INTEGER, SCALE SMALLINT, PSEUDO_COLUMN SMALLINT, TABLE_QUALIFIER VARCHAR(128),
        TABLE_OWNER VARCHAR(128), TABLE_NAME VARCHAR(128) COLLATE NOCASE, NULLABLE SMALLINT)",
     R"(SELECT 2 AS SCOPE, COLUMN_NAME, DATA_TYPE, TYPE_NAME, "PRECISION", LENGTH, SCALE,
       1 AS PSEUDO_COLUMN, TABLE_QUALIFIER, TABLE_OWNER, TABLE_NAME, NULLABLE
  FROM ODBC_COLUMNS WHERE KEY_SEQ > 0
UNION ALL
SELECT 2, 'rowid', 4, 'INTEGER', 10, 4, 0, 2, NULL, NULL, o.NAME, 0
  FROM VELM_OBJECTS o
 WHERE o.OBJ_TYPE = 'TABLE'
   AND NOT EXISTS (SELECT 1 FROM pragma_table_info(o.NAME, o.OBJ_SCHEMA) k WHERE k.pk > 0))"},
    {"VELM_PRIMARY_KEYS",
     R"(TABLE_QUALIFIER VARCHAR(128), TABLE_OWNER VARCHAR(128),
        TABLE_NAME VARCHAR(128) NOT NULL COLLATE NOCASE,
        COLUMN_NAME VARCHAR(128) NOT NULL COLLATE NOCASE, KEY_SEQ SMALLINT NOT NULL,
        PK_NAME VARCHAR(128))",
     R"(SELECT NULL AS TABLE_QUALIFIER, NULL AS TABLE_OWNER, o.NAME AS TABLE_NAME,
       k.name COLLATE NOCASE AS COLUMN_NAME, k.pk AS KEY_SEQ, NULL AS PK_NAME
  FROM VELM_OBJECTS o, pragma_table_info(o.NAME, o.OBJ_SCHEMA) k WHERE k.pk > 0)"},
    // A reference without a column list points at the parent's primary key. Rules: 0 cascade,
    // 1 restrict (NO ACTION too), 2 set null; SET DEFAULT has no ODBC 2 value.
    {"VELM_FOREIGN_KEYS",
     R"(PKTABLE_QUALIFIER VARCHAR(128), PKTABLE_OWNER VARCHAR(128),
        PKTABLE_NAME VARCHAR(128) NOT NULL COLLATE NOCASE,
        PKCOLUMN_NAME VARCHAR(128) COLLATE NOCASE, FKTABLE_QUALIFIER VARCHAR(128),
        FKTABLE_OWNER VARCHAR(128), FKTABLE_NAME VARCHAR(128) NOT NULL COLLATE NOCASE,
        FKCOLUMN_NAME VARCHAR(128) NOT NULL COLLATE NOCASE, KEY_SEQ SMALLINT NOT NULL,
        UPDATE_RULE SMALLINT, DELETE_RULE SMALLINT, FK_NAME VARCHAR(128), PK_NAME VARCHAR(128))",
     R"(SELECT NULL AS PKTABLE_QUALIFIER, NULL AS PKTABLE_OWNER,
       f."table" COLLATE NOCASE AS PKTABLE_NAME,
       coalesce(f."to", (SELECT p.name FROM pragma_table_info(f."table", o.OBJ_SCHEMA) p
                          WHERE p.pk = f.seq + 1)) COLLATE NOCASE AS PKCOLUMN_NAME,
       NULL AS FKTABLE_QUALIFIER, NULL AS FKTABLE_OWNER, o.NAME AS FKTABLE_NAME,
       f."from" COLLATE NOCASE AS FKCOLUMN_NAME, f.seq + 1 AS KEY_SEQ,
       CASE f.on_update WHEN 'CASCADE' THEN 0 WHEN 'SET NULL' THEN 2
                        WHEN 'SET DEFAULT' THEN NULL ELSE 1 END AS UPDATE_RULE,
       CASE f.on_delete WHEN 'CASCADE' THEN 0 WHEN 'SET NULL' THEN 2
                        WHEN 'SET DEFAULT' THEN NULL ELSE 1 END AS DELETE_RULE,
       NULL AS FK_NAME, NULL AS PK_NAME
  FROM VELM_OBJECTS o, pragma_foreign_key_list(o.NAME, o.OBJ_SCHEMA) f)"},
    // SQLite has no procedures.
    {"VELM_PROCEDURES",
     R"(PROCEDURE_QUALIFIER VARCHAR(128), PROCEDURE_OWNER VARCHAR(128),
        PROCEDURE_NAME VARCHAR(128) NOT NULL, NUM_INPUT_PARAMS INTEGER,
        NUM_OUTPUT_PARAMS INTEGER, NUM_RESULT_SETS INTEGER, REMARKS VARCHAR(254),
        PROCEDURE_TYPE SMALLINT)",
     ""},
    {"VELM_PROCEDURE_COLUMNS",
     R"(PROCEDURE_QUALIFIER VARCHAR(128), PROCEDURE_OWNER VARCHAR(128),
        PROCEDURE_NAME VARCHAR(128) NOT NULL, COLUMN_NAME VARCHAR(128) NOT NULL,
        COLUMN_TYPE SMALLINT NOT NULL, DATA_TYPE SMALLINT NOT NULL,
        TYPE_NAME VARCHAR(128) NOT NULL, "PRECISION" INTEGER, LENGTH INTEGER, SCALE SMALLINT,
        RADIX SMALLINT, NULLABLE SMALLINT NOT NULL, REMARKS VARCHAR(254))",
     ""},
    // SQLite grants nothing: whoever opens the file may do everything a table allows, and a
    // view only allows reading.
    {"VELM_TABLE_PRIVILEGES",
     R"(TABLE_QUALIFIER VARCHAR(128), TABLE_OWNER VARCHAR(128),
        TABLE_NAME VARCHAR(128) NOT NULL COLLATE NOCASE, GRANTOR VARCHAR(128),
        GRANTEE VARCHAR(128) NOT NULL, PRIVILEGE VARCHAR(128) NOT NULL, IS_GRANTABLE VARCHAR(3))",
     R"(SELECT NULL AS TABLE_QUALIFIER, NULL AS TABLE_OWNER, o.NAME AS TABLE_NAME,
       NULL AS GRANTOR, 'PUBLIC' AS GRANTEE, p.column1 AS PRIVILEGE, 'NO' AS IS_GRANTABLE
  FROM VELM_OBJECTS o,
       (VALUES ('DELETE'), ('INSERT'), ('REFERENCES'), ('SELECT'), ('UPDATE')) p
 WHERE o.OBJ_TYPE = 'TABLE' OR p.column1 = 'SELECT')"},
    {"VELM_COLUMN_PRIVILEGES",
     R"(TABLE_QUALIFIER VARCHAR(128), TABLE_OWNER VARCHAR(128),
        TABLE_NAME VARCHAR(128) NOT NULL COLLATE NOCASE,
        COLUMN_NAME VARCHAR(128) NOT NULL COLLATE NOCASE, GRANTOR VARCHAR(128),
        GRANTEE VARCHAR(128) NOT NULL, PRIVILEGE VARCHAR(128) NOT NULL, IS_GRANTABLE VARCHAR(3))",
     R"(SELECT NULL AS TABLE_QUALIFIER, NULL AS TABLE_OWNER, o.NAME AS TABLE_NAME,
       c.name COLLATE NOCASE AS COLUMN_NAME, NULL AS GRANTOR, 'PUBLIC' AS GRANTEE,
       p.column1 AS PRIVILEGE, 'NO' AS IS_GRANTABLE
  FROM VELM_OBJECTS o, pragma_table_info(o.NAME, o.OBJ_SCHEMA) c,
       (VALUES ('INSERT'), ('REFERENCES'), ('SELECT'), ('UPDATE')) p
 WHERE o.OBJ_TYPE = 'TABLE' OR p.column1 = 'SELECT')"},
};

// The types the host offers, in the ODBC 2 type-information shape. Names are those the
// declared-type table of sql_types.h maps (TEXT and BLOB for the long types, as SQLite writes
// them), so a column's TYPE_NAME is found here.
struct TypeInfoRow {
    std::string_view name;
    int16_t dataType;
    int32_t precision;
    std::string_view prefix, suffix, createParams;  // empty: NULL
    int16_t caseSensitive;
    int16_t searchable;    // 0 none, 1 LIKE only, 2 all except LIKE, 3 all
    int16_t unsignedAttr;  // -1: NULL (not a number)
    int16_t money;
    int16_t minScale, maxScale;  // -1: NULL
    int16_t supported;
};

constexpr int32_t kLong = 65535;

constexpr TypeInfoRow kTypeInfo[] = {
    {"BIT", kSqlBit, 1, "", "", "", 0, 2, -1, 0, -1, -1, 1},
    {"TINYINT", kSqlTinyInt, 3, "", "", "", 0, 2, 0, 0, 0, 0, 1},
    {"BIGINT", kSqlBigInt, 19, "", "", "", 0, 2, 0, 0, 0, 0, 1},
    {"BLOB", kSqlLongVarBinary, kLong, "X'", "'", "", 0, 0, -1, 0, -1, -1, 1},
    {"VARBINARY", kSqlVarBinary, kLong, "X'", "'", "max length", 0, 2, -1, 0, -1, -1, 1},
    {"BINARY", kSqlBinary, kLong, "X'", "'", "length", 0, 2, -1, 0, -1, -1, 1},
    {"TEXT", kSqlLongVarChar, kLong, "'", "'", "", 1, 1, -1, 0, -1, -1, 1},
    {"CHAR", kSqlChar, kLong, "'", "'", "length", 1, 3, -1, 0, -1, -1, 1},
    // A fixed-width double-byte character type the host knows of but does not offer.
    {"GRAPHIC", kSqlChar, 127, "G'", "'", "length", 1, 3, -1, 0, -1, -1, 0},
    {"NUMERIC", kSqlNumeric, 18, "", "", "precision,scale", 0, 2, 0, 0, 0, 18, 1},
    {"DECIMAL", kSqlDecimal, 18, "", "", "precision,scale", 0, 2, 0, 0, 0, 18, 1},
    {"MONEY", kSqlDecimal, 19, "", "", "", 0, 2, 0, 1, 4, 4, 1},
    {"INTEGER", kSqlInteger, 10, "", "", "", 0, 2, 0, 0, 0, 0, 1},
    {"SMALLINT", kSqlSmallInt, 5, "", "", "", 0, 2, 0, 0, 0, 0, 1},
    {"FLOAT", kSqlFloat, 15, "", "", "", 0, 2, 0, 0, -1, -1, 1},
    {"REAL", kSqlReal, 7, "", "", "", 0, 2, 0, 0, -1, -1, 1},
    {"DOUBLE", kSqlDouble, 15, "", "", "", 0, 2, 0, 0, -1, -1, 1},
    {"DATE", kSqlDate, 10, "'", "'", "", 0, 2, -1, 0, -1, -1, 1},
    {"TIME", kSqlTime, 8, "'", "'", "", 0, 2, -1, 0, -1, -1, 1},
    {"TIMESTAMP", kSqlTimestamp, 26, "'", "'", "", 0, 2, -1, 0, 0, 6, 1},
    {"VARCHAR", kSqlVarChar, kLong, "'", "'", "max length", 1, 3, -1, 0, -1, -1, 1},
};

// TYPE_NAME of a column by its SQL type: the first row of kTypeInfo with that type.
std::string_view TypeNameFor(const SqlTypeInfo& type) {
    if (type.money) return "MONEY";
    for (const TypeInfoRow& row : kTypeInfo)
        if (row.dataType == type.sqlType && row.supported) return row.name;
    return "VARCHAR";
}

std::string Literal(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

std::string NullableText(std::string_view text) { return text.empty() ? "NULL" : Literal(text); }
std::string NullableNumber(int32_t value) { return value < 0 ? "NULL" : std::to_string(value); }

std::string TypeInfoRows() {
    std::string sql =
        "SELECT column1 AS TYPE_NAME, column2 AS DATA_TYPE, column3 AS \"PRECISION\", "
        "column3 AS MAX_PRECISION, column4 AS LITERAL_PREFIX, "
        "column5 AS LITERAL_SUFFIX, column6 AS CREATE_PARAMS, 1 AS NULLABLE, "
        "column7 AS CASE_SENSITIVE, column8 AS SEARCHABLE, "
        "column9 AS UNSIGNED_ATTRIBUTE, column10 AS MONEY, "
        "CASE WHEN column2 = 4 THEN 0 END AS AUTO_INCREMENT, "
        "column1 AS LOCAL_TYPE_NAME, column11 AS MINIMUM_SCALE, "
        "column12 AS MAXIMUM_SCALE, column13 AS SUPPORTED FROM (VALUES ";
    bool first = true;
    for (const TypeInfoRow& row : kTypeInfo) {
        if (!first) sql += ", ";
        first = false;
        sql += "(" + Literal(row.name) + ", " + std::to_string(row.dataType) + ", " +
               std::to_string(row.precision) + ", " + NullableText(row.prefix) + ", " +
               NullableText(row.suffix) + ", " + NullableText(row.createParams) + ", " +
               std::to_string(row.caseSensitive) + ", " + std::to_string(row.searchable) + ", " +
               NullableNumber(row.unsignedAttr) + ", " + std::to_string(row.money) + ", " +
               NullableNumber(row.minScale) + ", " + NullableNumber(row.maxScale) + ", " +
               std::to_string(row.supported) + ")";
    }
    return sql + ")";
}

void HostLevelFunction(sqlite3_context* context, int, sqlite3_value**) {
    auto* session = static_cast<CatalogSession*>(sqlite3_user_data(context));
    sqlite3_result_int(context, session->level);
}

bool IsExactNumeric(int32_t sqlType) {
    switch (sqlType) {
    case kSqlBit:
    case kSqlTinyInt:
    case kSqlSmallInt:
    case kSqlInteger:
    case kSqlBigInt:
    case kSqlNumeric:
    case kSqlDecimal:
    case kSqlTimestamp:
        return true;
    default:
        return false;
    }
}

// velm_column_type(declared type, part): the ODBC description of a declared column type, as the
// prepare reply gives it. Parts: 0 DATA_TYPE, 1 TYPE_NAME, 2 PRECISION, 3 LENGTH, 4 SCALE (NULL
// where a type has none), 5 RADIX (NULL for types that are not numbers).
void ColumnTypeFunction(sqlite3_context* context, int, sqlite3_value** args) {
    const unsigned char* declared = sqlite3_value_text(args[0]);
    int bytes = sqlite3_value_bytes(args[0]);
    SqlTypeInfo type =
        SqlTypeForDeclared(declared ? std::string_view(reinterpret_cast<const char*>(declared),
                                                       static_cast<size_t>(bytes))
                                    : std::string_view());
    bool number = !IsCharSqlType(type.sqlType) && !IsBinarySqlType(type.sqlType) &&
                  type.sqlType != kSqlDate && type.sqlType != kSqlTime &&
                  type.sqlType != kSqlTimestamp;
    switch (sqlite3_value_int(args[1])) {
    case 0:
        sqlite3_result_int(context, type.sqlType);
        return;
    case 1: {
        std::string_view name = TypeNameFor(type);
        sqlite3_result_text(context, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
        return;
    }
    case 2:
        sqlite3_result_int(context, type.precision);
        return;
    case 3:
        sqlite3_result_int(context, OctetLength(type));
        return;
    case 4:
        if (IsExactNumeric(type.sqlType))
            sqlite3_result_int(context, type.scale);
        else
            sqlite3_result_null(context);
        return;
    case 5:
        if (number)
            sqlite3_result_int(context, 10);
        else
            sqlite3_result_null(context);
        return;
    default:
        sqlite3_result_null(context);
    }
}

bool Run(sqlite3* db, const std::string& sql, std::string* error) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return true;
    if (error) *error = message ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    return false;
}

}  // namespace

bool InstallCatalog(sqlite3* db, CatalogSession* session, std::string* error) {
    constexpr int kFlags = SQLITE_UTF8 | SQLITE_INNOCUOUS;
    if (sqlite3_create_function(db, "velm_host_level", 0, kFlags, session, HostLevelFunction,
                                nullptr, nullptr) != SQLITE_OK ||
        sqlite3_create_function(db, "velm_column_type", 2, kFlags | SQLITE_DETERMINISTIC, nullptr,
                                ColumnTypeFunction, nullptr, nullptr) != SQLITE_OK) {
        if (error) *error = sqlite3_errmsg(db);
        return false;
    }
    if (!Run(db, std::string("ATTACH DATABASE ':memory:' AS ") + kCatalogSchema, error) ||
        !Run(db, std::string(kObjectsView), error))
        return false;
    for (const CatalogView& view : kViews) {
        std::string name(view.name);
        std::string shape = std::string(kCatalogSchema) + "." + name;
        std::string rows = view.name == "ODBC_TYPEINFO" ? TypeInfoRows() : std::string(view.rows);
        std::string sql = "CREATE TABLE " + shape + " (" + std::string(view.shape) + ");\n" +
                          "CREATE TEMP VIEW " + name + " AS " +
                          (rows.empty() ? "" : rows + "\nUNION ALL ") + "SELECT * FROM " + shape;
        if (!Run(db, sql, error)) {
            if (error) *error = name + ": " + *error;
            return false;
        }
    }
    return true;
}

}  // namespace velmhost
