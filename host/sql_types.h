// How the emulator describes SQLite's data to the driver: a result column's declared type as
// an ODBC 2 SQL type with precision and scale, and SQLite's failures as the host error numbers
// the driver maps to SQLSTATEs.
//
// Declared types (the text of CREATE TABLE, letter case ignored; n, p, s from the parentheses):
//
// | declared type                                  | SQL type           | precision, scale        |
// |------------------------------------------------|--------------------|-------------------------|
// | BIT, BOOL, BOOLEAN                             | -7 BIT             | 1                       |
// | TINYINT                                        | -6 TINYINT         | 3                       |
// | SMALLINT                                       | 5 SMALLINT         | 5                       |
// | INTEGER, INT, MEDIUMINT                        | 4 INTEGER          | 10                      |
// | BIGINT                                         | -5 BIGINT          | 19                      |
// | DECIMAL(p,s)                                   | 3 DECIMAL          | p (18), s (0)           |
// | NUMERIC(p,s)                                   | 2 NUMERIC          | p (18), s (0)           |
// | MONEY                                          | 3 DECIMAL, money   | 19, 4                   |
// | REAL                                           | 7 REAL             | 7                       |
// | FLOAT, DOUBLE, DOUBLE PRECISION                | 6 FLOAT, 8 DOUBLE  | 15                      |
// | CHAR(n), CHARACTER(n), NCHAR(n)                | 1 CHAR             | n (1)                   |
// | VARCHAR(n), NVARCHAR(n), CHARACTER VARYING(n)  | 12 VARCHAR         | n (255)                 |
// | TEXT, CLOB, LONG VARCHAR, LONGVARCHAR          | -1 LONGVARCHAR     | 65535                   |
// | BINARY(n)                                      | -2 BINARY          | n (1)                   |
// | VARBINARY(n)                                   | -3 VARBINARY       | n (255)                 |
// | BLOB, LONG VARBINARY, LONGVARBINARY            | -4 LONGVARBINARY   | 65535                   |
// | DATE                                           | 9 DATE             | 10                      |
// | TIME                                           | 10 TIME            | 8                       |
// | TIMESTAMP(n), DATETIME(n)                      | 11 TIMESTAMP       | 19, or 20 + n with n    |
// |                                                |                    | fraction digits; scale n|
//
// (defaults in parentheses). The word UNSIGNED anywhere in the type marks the column unsigned
// and is otherwise ignored. Any other declared type goes by SQLite's own affinity rules: a type
// containing INT is INTEGER (BIGINT when it also contains BIG), CHAR/CLOB/TEXT is VARCHAR(255),
// BLOB is LONGVARBINARY, REAL/FLOA/DOUB is DOUBLE; the rest, and a column without a declared
// type, is VARCHAR(255): values travel as text, which every conversion reads.
#pragma once

#include <cstdint>
#include <string_view>

namespace velmhost {

// ODBC 2 SQL type numbers, as the driver reads them from the prepare reply.
enum SqlType : int16_t {
    kSqlBit = -7,
    kSqlTinyInt = -6,
    kSqlBigInt = -5,
    kSqlLongVarBinary = -4,
    kSqlVarBinary = -3,
    kSqlBinary = -2,
    kSqlLongVarChar = -1,
    kSqlChar = 1,
    kSqlNumeric = 2,
    kSqlDecimal = 3,
    kSqlInteger = 4,
    kSqlSmallInt = 5,
    kSqlFloat = 6,
    kSqlReal = 7,
    kSqlDouble = 8,
    kSqlDate = 9,
    kSqlTime = 10,
    kSqlTimestamp = 11,
    kSqlVarChar = 12,
};

struct SqlTypeInfo {
    int16_t sqlType = kSqlVarChar;
    int32_t precision = 255;
    int16_t scale = 0;
    bool isUnsigned = false;
    bool money = false;
};

SqlTypeInfo SqlTypeForDeclared(std::string_view declared);

bool IsBinarySqlType(int32_t sqlType);
bool IsCharSqlType(int32_t sqlType);
// What the driver reports for a column of the type, for the prepare reply's further fields.
int32_t DisplaySize(const SqlTypeInfo& type);
int32_t OctetLength(const SqlTypeInfo& type);

// Host error numbers for SQLite's failures, chosen from the numbers the driver maps:
//
// | SQLite                                                            | host error | SQLSTATE |
// |-------------------------------------------------------------------|------------|----------|
// | "syntax error", "incomplete input", "unrecognized token",         | 1724       | 37000    |
// | "no such function", "wrong number of arguments", "ambiguous       |            |          |
// | column name", and an escape clause the host cannot read            |            |          |
// | "no such table", "no such view"                                   | 1708       | S0002    |
// | "no such column"                                                  | 1709       | S0022    |
// | "table/view ... already exists"                                   | 1717       | S0001    |
// | "index ... already exists"                                        | 1776       | S0011    |
// | "no such index"                                                   | 1768       | S0012    |
// | "duplicate column name"                                           | 1716       | S0021    |
// | "... values for ... columns", "has N columns but M values"        | 1720       | 21S01    |
// | SQLITE_CONSTRAINT (unique, not null, check, foreign key ...)      | 1702       | 23000    |
// | SQLITE_MISMATCH (datatype mismatch)                               | 1722       | 22005    |
// | SQLITE_BUSY, SQLITE_LOCKED (another session holds the database)   | 1788       | 40001    |
// | SQLITE_READONLY, SQLITE_PERM, SQLITE_AUTH                         | 1721       | 42000    |
// | anything else                                                     | 1796       | (generic)|
constexpr uint32_t kHostErrorSyntax = 1724;
constexpr uint32_t kHostErrorSqlFailed = 1796;

uint32_t HostErrorForSqlite(int extendedCode, std::string_view message);

}  // namespace velmhost
