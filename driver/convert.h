// Conversions of host values to the application's C types: the dispatch over the table of
// conversion functions, NULL detection, the rowset addressing of bound buffers, and the
// helpers the conversion families share (locating a value's text in the row buffer).
#pragma once

#include "driver/handles.h"

#include <sql.h>
#include <sqlext.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string_view>

// A conversion function: one cell of ConvFuncTable. `fCType` is already resolved from
// SQL_C_DEFAULT. 0, 1 (01004) or -1 with StmtErrState set.
using ConvFunc = int16_t (*)(StmtRecord* stmt, COLUMN* column, int16_t fCType);

constexpr int kSqlTypeRows = 7;
constexpr int kCTypeCells = 12;
extern const ConvFunc ConvFuncTable[kSqlTypeRows][kCTypeCells];

// Converts the current value of `column` into the application's buffer. 0 (also for NULL),
// 1, -1, or SQL_NO_DATA_FOUND when an earlier call already returned this value in full.
// Runs under the connection's lock.
int16_t ConvVelmToC(StmtRecord* stmt, COLUMN* column, int16_t fCType);

// Resolves SQL_C_DEFAULT in *fCType and finds both indexes of ConvFuncTable; writes the type
// names without their prefixes (16 bytes each, may be null). 1 when both exist, else 0.
int16_t GetTypeIndexes(int16_t* fCType, int16_t fSqlType, int32_t* sqlTypeIndex,
                       int32_t* cTypeIndex, char* sqlTypeName, char* cTypeName);

// The C type SQL_C_DEFAULT stands for with a column of `sqlType`; 0 when it has none.
int16_t DefaultCTypeOf(int16_t sqlType);
// The size of one element of a column-wise array of `fCType` (SQL_C_DEFAULT resolved by
// `sqlType`); the buffer length for character and binary buffers.
SQLLEN CTypeElementSize(int16_t fCType, int16_t sqlType, SQLLEN cbValueMax);

// The StmtFlags bit that is set while a block fetch converts a rowset.
constexpr int32_t kRowsetAddressing = 0x2;

// The bound addresses of `column` moved to row RowsetRow of the rowset (null stays null).
void* GetRowsetValuePtr(const StmtRecord* stmt, const COLUMN* column);
SQLLEN* GetRowsetLengthPtr(const StmtRecord* stmt, const COLUMN* column);

// The application's value buffer and length indicator of `column` for the current row: the
// bound addresses, moved to row RowsetRow while a block fetch converts a rowset. Inline: every
// conversion of every value asks.
inline void* GetRowValuePtr(const StmtRecord* stmt, const COLUMN* column) {
    if (!column->rgbValue || !(stmt->StmtFlags & kRowsetAddressing)) return column->rgbValue;
    return GetRowsetValuePtr(stmt, column);
}
inline SQLLEN* GetRowLengthPtr(const StmtRecord* stmt, const COLUMN* column) {
    if (!column->pcbValue || !(stmt->StmtFlags & kRowsetAddressing)) return column->pcbValue;
    return GetRowsetLengthPtr(stmt, column);
}

// Places a new value under `column`: the value's start, and no piece of it returned yet. A
// value placed at the same address as the last one would otherwise count as already read.
// The conversion reads the value from its start.
inline void PlaceColumnValue(COLUMN* column, unsigned char* position) {
    column->lpColData = position;
    column->lpColStart = position;
    column->ColBytesRead = 0;
    column->lpColLocated = nullptr;
}

// The same for a value the fetch's row reader has read already (the fetch calls it for every
// column of every row): the conversion takes its bytes as the reader found them.
inline void PlaceColumnValue(COLUMN* column, unsigned char* position, std::string_view bytes,
                             bool isNull) {
    PlaceColumnValue(column, position);
    column->lpColLocated = position;
    column->ColLocatedBytes = bytes;
    column->ColLocatedNull = isNull;
}

// Where today's date comes from for a time read into a timestamp; tests fix it. nullptr
// restores the local calendar.
void SetConvertToday(void (*today)(struct tm* out));
void ConvertToday(struct tm* out);

namespace conv {

// The text of one value as the row form holds it: below host level 26 the NUL-terminated
// text, from 26 the counted bytes after their length prefix.
struct Value {
    std::string_view text;  // the whole value
    bool isNull = false;
};

// Finds the value at `start`, reading nothing outside the statement's row buffer. False for
// a value that does not lie whole in it (08S01 is stored).
bool LocateValue(StmtRecord* stmt, const unsigned char* start, Value* out);

// The value a cell works on, set by ConvVelmToC around the call: the whole text, how much of
// it earlier pieces returned, and whether this call left a rest for the next one.
using Current = ConvValue;
inline Current& CurrentValue(StmtRecord* stmt) { return stmt->ConvCurrent; }
// The text not yet returned.
inline std::string_view Rest(StmtRecord* stmt) {
    const Current& current = CurrentValue(stmt);
    return current.text.substr(current.read);
}

int16_t Fail(StmtRecord* stmt, int32_t code, const char* name, const char* why);
int16_t Warn(StmtRecord* stmt);
// False (07006 stored, detail line written) when the host is below `level`.
bool LevelAtLeast(StmtRecord* stmt, int level, const char* name);
void StoreLength(StmtRecord* stmt, const COLUMN* column, SQLLEN length);

// The cells of the families.
int16_t CharToChar(StmtRecord*, COLUMN*, int16_t);
int16_t NumToChar(StmtRecord*, COLUMN*, int16_t);
int16_t BitToChar(StmtRecord*, COLUMN*, int16_t);
int16_t BinaryToChar(StmtRecord*, COLUMN*, int16_t);
int16_t BinaryToBinary(StmtRecord*, COLUMN*, int16_t);
int16_t DateToChar(StmtRecord*, COLUMN*, int16_t);
int16_t TimeToChar(StmtRecord*, COLUMN*, int16_t);
int16_t TimestampToChar(StmtRecord*, COLUMN*, int16_t);

int16_t ConvSqlInt(StmtRecord*, COLUMN*, int16_t);
int16_t CharToBit(StmtRecord*, COLUMN*, int16_t);
int16_t NumToBit(StmtRecord*, COLUMN*, int16_t);
int16_t BitToBit(StmtRecord*, COLUMN*, int16_t);
int16_t BitToTinyInt(StmtRecord*, COLUMN*, int16_t);
int16_t BitToShort(StmtRecord*, COLUMN*, int16_t);
int16_t BitToLong(StmtRecord*, COLUMN*, int16_t);
int16_t CharToFloat(StmtRecord*, COLUMN*, int16_t);
int16_t CharToDouble(StmtRecord*, COLUMN*, int16_t);
int16_t NumToFloat(StmtRecord*, COLUMN*, int16_t);
int16_t NumToDouble(StmtRecord*, COLUMN*, int16_t);
int16_t BitToFloat(StmtRecord*, COLUMN*, int16_t);
int16_t BitToDouble(StmtRecord*, COLUMN*, int16_t);

int16_t CharToDate(StmtRecord*, COLUMN*, int16_t);
int16_t CharToTime(StmtRecord*, COLUMN*, int16_t);
int16_t CharToTimestamp(StmtRecord*, COLUMN*, int16_t);
int16_t DateToDate(StmtRecord*, COLUMN*, int16_t);
int16_t DateToTimestamp(StmtRecord*, COLUMN*, int16_t);
int16_t TimeToTime(StmtRecord*, COLUMN*, int16_t);
int16_t TimeToTimestamp(StmtRecord*, COLUMN*, int16_t);
int16_t TimestampToDate(StmtRecord*, COLUMN*, int16_t);
int16_t TimestampToTime(StmtRecord*, COLUMN*, int16_t);
int16_t TimestampToTimestamp(StmtRecord*, COLUMN*, int16_t);

}  // namespace conv
