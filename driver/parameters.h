// Parameters: the PARAM records a statement keeps for its bound parameters, sending one input
// value (or one piece of it) to the host as text, and fetching one output value back.
#pragma once

#include "driver/c_types.h"
#include "driver/handles.h"

#include <sql.h>

#include <cstdint>

// The bodies of the exports; they run under the connection's lock (SQLNumParams under the
// statement's own).
SQLRETURN BindParameter(StmtRecord* stmt, SQLUSMALLINT iPar, SQLSMALLINT fParamType,
                        SQLSMALLINT fCType, SQLSMALLINT fSqlType, SQLULEN cbColDef,
                        SQLSMALLINT ibScale, SQLPOINTER rgbValue, SQLLEN cbValueMax,
                        SQLLEN* pcbValue);
SQLRETURN SetParam(StmtRecord* stmt, SQLUSMALLINT iPar, SQLSMALLINT fCType, SQLSMALLINT fSqlType,
                   SQLULEN cbColDef, SQLSMALLINT ibScale, SQLPOINTER rgbValue, SQLLEN* pcbValue);
SQLRETURN NumParams(StmtRecord* stmt, SQLSMALLINT* pcpar);
SQLRETURN DescribeParam(StmtRecord* stmt, SQLUSMALLINT iPar, SQLSMALLINT* pfSqlType,
                        SQLULEN* pcbColDef, SQLSMALLINT* pibScale, SQLSMALLINT* pfNullable);

// The C type SQL_C_DEFAULT stands for with a parameter of `sqlType`.
int16_t DefaultCType(int16_t sqlType);
// The C type a parameter's value is read as: its own, or the default one for its SQL type.
int16_t EffectiveCType(const PARAM* param);
// The distance between two values of a column-wise parameter array: by C type, the buffer
// length for character and binary data, 0 for a type without a fixed size.
SQLLEN ParamElementSize(const PARAM* param);

// How SendParam treats character data for a binary column.
enum class ValuePart {
    Whole,  // the whole value: an odd digit count puts the first digit alone in byte one
    Piece,  // one piece of data at execution: digits pair left to right, an odd last one waits
};

// Sends one value, or one piece, of stmt->CurParam: `lpParamData` is the value's address (for
// an array row already moved to it), `cbValue` its length or SQL_NTS or SQL_NULL_DATA.
// A piece the host accepted moves the parameter's Offset on by the bytes it carried.
// Runs under the connection's lock; 0 or -1 with the diagnostic on the statement.
int16_t SendParam(StmtRecord* stmt, const void* lpParamData, SQLLEN cbValue,
                  ValuePart part = ValuePart::Whole);
// Sends the digit a piecewise hexadecimal value left waiting, as a byte of its own; 0 when
// there is none.
int16_t FlushHexCarry(StmtRecord* stmt);

// The text a numeric, date or time parameter value of `form` is sent as, for a column of
// `sqlType`: as printf writes it in the C locale ("%d", "%u", "%.9g" for a float, "%.17g" for a
// double, "%04d-%02d-%02d", "%02d:%02d:%02d", a timestamp's fraction without trailing zeros).
// Its length, with a closing NUL after it; 0 for another form or an `out` shorter than
// kParamValueText.
constexpr size_t kParamValueText = 96;
int FormatParamValue(ValueForm form, int16_t sqlType, const void* at, char* out, size_t size);

// Decodes `length` hexadecimal characters into (length + 1) / 2 bytes at `out`; with an odd
// length the first digit alone makes the first byte. False at a character that is not a
// hexadecimal digit (what was decoded before it is written).
bool HexToBinary(const char* text, size_t length, unsigned char* out);

// Fetches the value of output parameter stmt->CurParam from the host into its buffers.
// 0, 1 (value cut, 01004) or -1 with the diagnostic on the statement.
int16_t GetParam(StmtRecord* stmt);
