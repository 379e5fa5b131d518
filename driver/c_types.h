// The C types an application may name for a result column or a parameter, in one table: the
// conversions read a type's cell of ConvFuncTable and its trace name, the rowset addressing
// and the parameter arrays its element size, the parameters how a value of it is sent.
#pragma once

#include "driver/key_index.h"

#include <sql.h>
#include <sqlext.h>

#include <cstdint>
#include <iterator>

// How SendParam turns a value of a C type into the bytes it sends.
enum class ValueForm {
    UByte,
    SByte,
    SShort,
    UShort,
    SLong,
    ULong,
    SBigint,
    UBigint,
    Float,
    Double,
    Date,
    Time,
    Timestamp,
    Char,
    Binary,
};

// A C type that results are not converted to: it serves parameters only.
constexpr int32_t kNoConversion = -1;

struct CTypeInfo {
    int16_t cType;
    const char* name;  // without its SQL_C_ prefix
    SQLLEN size;       // one element; 0: as long as the bound buffer
    int32_t cell;      // the column of ConvFuncTable, or kNoConversion
    ValueForm form;
};

// The 64-bit integers are not in the original set of parameter types; applications bind
// them all the same, and their raw bytes would reach the host as garbage. No result column
// converts to them.
inline constexpr CTypeInfo kCTypes[] = {
    {SQL_C_CHAR, "CHAR", 0, 0, ValueForm::Char},
    {SQL_C_BIT, "BIT", 1, 1, ValueForm::UByte},
    {SQL_C_TINYINT, "TINYINT", 1, 2, ValueForm::SByte},
    {SQL_C_STINYINT, "STINYINT", 1, 2, ValueForm::SByte},
    {SQL_C_UTINYINT, "UTINYINT", 1, 2, ValueForm::UByte},
    {SQL_C_SHORT, "SHORT", 2, 3, ValueForm::SShort},
    {SQL_C_SSHORT, "SSHORT", 2, 3, ValueForm::SShort},
    {SQL_C_USHORT, "USHORT", 2, 3, ValueForm::UShort},
    {SQL_C_LONG, "LONG", 4, 4, ValueForm::SLong},
    {SQL_C_SLONG, "SLONG", 4, 4, ValueForm::SLong},
    {SQL_C_ULONG, "ULONG", 4, 4, ValueForm::ULong},
    {SQL_C_SBIGINT, "SBIGINT", 8, kNoConversion, ValueForm::SBigint},
    {SQL_C_UBIGINT, "UBIGINT", 8, kNoConversion, ValueForm::UBigint},
    {SQL_C_FLOAT, "FLOAT", 4, 5, ValueForm::Float},
    {SQL_C_DOUBLE, "DOUBLE", 8, 6, ValueForm::Double},
    {SQL_C_DATE, "DATE", 6, 7, ValueForm::Date},
    {SQL_C_TIME, "TIME", 6, 8, ValueForm::Time},
    {SQL_C_TIMESTAMP, "TIMESTAMP", 16, 9, ValueForm::Timestamp},
    {SQL_C_BINARY, "BINARY", 0, 10, ValueForm::Binary},
};

// Every conversion and every parameter value looks its C type up: directly, not by a search.
inline constexpr KeyIndex<CTypeInfo, std::size(kCTypes), SQL_C_UTINYINT, SQL_C_TIMESTAMP>
    kCTypeIndex(kCTypes, &CTypeInfo::cType);

// The row of `cType`; nullptr for a type the driver does not know (SQL_C_DEFAULT included).
constexpr const CTypeInfo* FindCType(int16_t cType) { return kCTypeIndex.Find(cType); }
