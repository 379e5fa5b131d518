#include "driver/convert.h"

#include "driver/c_types.h"
#include "driver/common/trace.h"
#include "driver/diagnostics.h"
#include "driver/key_index.h"
#include "driver/row_format.h"
#include "driver/wire_text.h"

#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

using namespace conv;

int16_t IConvDummy(StmtRecord* stmt, COLUMN*, int16_t) {
    if (IsTraceDetail()) TraceMsg("IConvDummy: ***SQL_ERROR***");
    return FailStmt(stmt, ErrState::k07006);
}

int16_t CharNumToInt(StmtRecord* stmt, COLUMN* column, int16_t fCType) {
    return ConvSqlInt(stmt, column, fCType);
}

struct SqlTypeRow {
    int16_t sqlType;
    int32_t index;
    int16_t defaultCType;  // 0: SQL_C_DEFAULT has no meaning for it
    const char* name;
};

constexpr SqlTypeRow kSqlTypes[] = {
    {SQL_CHAR, 0, SQL_C_CHAR, "CHAR"},
    {SQL_VARCHAR, 0, SQL_C_CHAR, "VARCHAR"},
    {SQL_LONGVARCHAR, 0, SQL_C_CHAR, "LONGVARCHAR"},
    {SQL_TINYINT, 1, SQL_C_STINYINT, "TINYINT"},
    {SQL_BIGINT, 1, SQL_C_CHAR, "BIGINT"},
    {SQL_NUMERIC, 1, SQL_C_CHAR, "NUMERIC"},
    {SQL_DECIMAL, 1, SQL_C_CHAR, "DECIMAL"},
    {SQL_INTEGER, 1, SQL_C_SLONG, "INTEGER"},
    {SQL_SMALLINT, 1, SQL_C_SSHORT, "SMALLINT"},
    {SQL_FLOAT, 1, SQL_C_DOUBLE, "FLOAT"},
    {SQL_REAL, 1, SQL_C_FLOAT, "REAL"},
    {SQL_DOUBLE, 1, SQL_C_DOUBLE, "DOUBLE"},
    {SQL_BIT, 2, SQL_C_BIT, "BIT"},
    {SQL_BINARY, 3, SQL_C_BINARY, "BINARY"},
    {SQL_VARBINARY, 3, SQL_C_BINARY, "VARBINARY"},
    {SQL_LONGVARBINARY, 3, SQL_C_BINARY, "LONGVARBINARY"},
    {SQL_DATE, 4, SQL_C_DATE, "DATE"},
    {SQL_TIME, 5, SQL_C_TIME, "TIME"},
    {SQL_TIMESTAMP, 6, SQL_C_TIMESTAMP, "TIMESTAMP"},
};

constexpr KeyIndex<SqlTypeRow, std::size(kSqlTypes), SQL_BIT, SQL_VARCHAR> kSqlTypeIndex(
    kSqlTypes, &SqlTypeRow::sqlType);

const SqlTypeRow* FindSqlType(int16_t sqlType) { return kSqlTypeIndex.Find(sqlType); }

void CopyName(char* out, const char* name) {
    if (!out) return;
    std::snprintf(out, 16, "%s", name);
}

const char* ReturnName(int16_t rc) {
    switch (rc) {
    case SQL_SUCCESS:
        return "SUCCESS";
    case SQL_SUCCESS_WITH_INFO:
        return "SUCCESS_WITH_INFO";
    case SQL_ERROR:
        return "ERROR";
    default:
        return "? unknown return value";
    }
}

void LocalToday(struct tm* out) {
    time_t now = time(nullptr);
    localtime_r(&now, out);
}

void (*TodaySource)(struct tm*) = LocalToday;

bool IsNullText(const DbcRecord* dbc, const COLUMN* column, std::string_view text) {
    if (column->iColFlags & ColFlag::kSharedTable) {
        size_t nullLength = strnlen(dbc->NullStr, sizeof dbc->NullStr);
        return text == std::string_view(dbc->NullStr, nullLength);
    }
    return text.empty();
}

}  // namespace

const ConvFunc ConvFuncTable[kSqlTypeRows][kCTypeCells] = {
    {CharToChar, CharToBit, CharNumToInt, CharNumToInt, CharNumToInt, CharToFloat, CharToDouble,
     CharToDate, CharToTime, CharToTimestamp, IConvDummy, nullptr},
    {NumToChar, NumToBit, CharNumToInt, CharNumToInt, CharNumToInt, NumToFloat, NumToDouble,
     IConvDummy, IConvDummy, IConvDummy, IConvDummy, nullptr},
    {BitToChar, BitToBit, BitToTinyInt, BitToShort, BitToLong, BitToFloat, BitToDouble, IConvDummy,
     IConvDummy, IConvDummy, IConvDummy, nullptr},
    {BinaryToChar, IConvDummy, IConvDummy, IConvDummy, IConvDummy, IConvDummy, IConvDummy,
     IConvDummy, IConvDummy, IConvDummy, BinaryToBinary, nullptr},
    {DateToChar, IConvDummy, IConvDummy, IConvDummy, IConvDummy, IConvDummy, IConvDummy, DateToDate,
     IConvDummy, DateToTimestamp, IConvDummy, nullptr},
    {TimeToChar, IConvDummy, IConvDummy, IConvDummy, IConvDummy, IConvDummy, IConvDummy, IConvDummy,
     TimeToTime, TimeToTimestamp, IConvDummy, nullptr},
    {TimestampToChar, IConvDummy, IConvDummy, IConvDummy, IConvDummy, IConvDummy, IConvDummy,
     TimestampToDate, TimestampToTime, TimestampToTimestamp, IConvDummy, nullptr},
};

int16_t DefaultCTypeOf(int16_t sqlType) {
    const SqlTypeRow* row = FindSqlType(sqlType);
    return row ? row->defaultCType : 0;
}

int16_t GetTypeIndexes(int16_t* fCType, int16_t fSqlType, int32_t* sqlTypeIndex,
                       int32_t* cTypeIndex, char* sqlTypeName, char* cTypeName) {
    const SqlTypeRow* row = FindSqlType(fSqlType);
    if (*fCType == SQL_C_DEFAULT) {
        if (!row) return 0;
        *fCType = row->defaultCType;
    }
    const CTypeInfo* cell = FindCType(*fCType);
    if (!cell || cell->cell == kNoConversion || !row) return 0;
    *sqlTypeIndex = row->index;
    *cTypeIndex = cell->cell;
    CopyName(sqlTypeName, row->name);
    CopyName(cTypeName, cell->name);
    return 1;
}

SQLLEN CTypeElementSize(int16_t fCType, int16_t sqlType, SQLLEN cbValueMax) {
    if (fCType == SQL_C_DEFAULT) fCType = DefaultCTypeOf(sqlType);
    const CTypeInfo* cell = FindCType(fCType);
    // A column bound as a type it does not convert to still steps by that type's size: the
    // NULL indicator and the empty value written before a conversion fails land in its own row.
    if (!cell) return 0;
    return cell->size ? cell->size : cbValueMax;
}

void* GetRowsetValuePtr(const StmtRecord* stmt, const COLUMN* column) {
    auto* base = static_cast<unsigned char*>(column->rgbValue);
    if (!base) return base;
    SQLLEN step = stmt->BindType
                      ? stmt->BindType
                      : CTypeElementSize(column->fCType, column->iColSqlType, column->cbValueMax);
    return base + static_cast<SQLLEN>(stmt->RowsetRow) * step;
}

SQLLEN* GetRowsetLengthPtr(const StmtRecord* stmt, const COLUMN* column) {
    SQLLEN* base = column->pcbValue;
    if (!base) return base;
    if (stmt->BindType)
        return reinterpret_cast<SQLLEN*>(reinterpret_cast<unsigned char*>(base) +
                                         static_cast<SQLLEN>(stmt->RowsetRow) * stmt->BindType);
    return base + stmt->RowsetRow;
}

void SetConvertToday(void (*today)(struct tm* out)) { TodaySource = today ? today : LocalToday; }

void ConvertToday(struct tm* out) { TodaySource(out); }

namespace conv {

namespace {

// Where the values of the row buffer end: at the reply's received length and the closing NUL
// every reply buffer carries; past them the buffer still holds bytes of older, longer replies.
const unsigned char* RowValuesEnd(const StmtRecord* stmt) {
    uint32_t limit = stmt->RowBufSize + kReplySlack;
    if (stmt->RowDataLength + kReplySlack < limit) limit = stmt->RowDataLength + kReplySlack;
    return stmt->lpRowBuf ? stmt->lpRowBuf + limit : nullptr;
}

// The column's current value as the row reader found it when it placed the value, if it did
// and the value lies whole in the row buffer as it is now.
bool TakeLocatedValue(const StmtRecord* stmt, const COLUMN* column, Value* out) {
    const unsigned char* start = column->lpColData;
    if (!start || column->lpColLocated != start) return false;
    const unsigned char* end = RowValuesEnd(stmt);
    if (start < stmt->lpRowBuf || start >= end) return false;
    std::string_view bytes = column->ColLocatedBytes;
    if (!column->ColLocatedNull) {
        const auto* first = reinterpret_cast<const unsigned char*>(bytes.data());
        if (first < start || bytes.size() > static_cast<size_t>(end - first)) return false;
    }
    out->text = column->ColLocatedNull ? std::string_view() : bytes;
    out->isNull = column->ColLocatedNull;
    return true;
}

}  // namespace

bool LocateValue(StmtRecord* stmt, const unsigned char* start, Value* out) {
    const unsigned char* buffer = stmt->lpRowBuf;
    const unsigned char* end = RowValuesEnd(stmt);
    if (!buffer || start < buffer || start >= end) {
        if (TraceLevel >= 3) TraceMsg("ConvVelmToC: value outside the row buffer");
        stmt->StmtErrState = ErrState::k08S01;
        return false;
    }
    ReplyReader reader(start, static_cast<size_t>(end - start));
    std::string_view text;
    if (RowFormOf(stmt->lpdbc->ServerVersion) == RowForm::Counted) {
        CountedValue counted;
        if (!ReadCountedValue(reader, &counted)) {
            if (TraceLevel >= 3) TraceMsg("ConvVelmToC: malformed value length");
            stmt->StmtErrState = ErrState::k08S01;
            return false;
        }
        if (counted.isNull) {
            out->isNull = true;
            out->text = {};
            return true;
        }
        text = counted.bytes;
    } else if (!reader.Field(0x00, &text)) {
        if (TraceLevel >= 3) TraceMsg("ConvVelmToC: value text not closed");
        stmt->StmtErrState = ErrState::k08S01;
        return false;
    }
    out->text = text;
    out->isNull = false;
    return true;
}

int16_t Fail(StmtRecord* stmt, int32_t code, const char* name, const char* why) {
    if (IsTraceDetail() && name) TraceMsg("%s: %s", name, why ? why : "***SQL_ERROR***");
    return FailStmt(stmt, code);
}

int16_t Warn(StmtRecord* stmt) {
    stmt->StmtErrState = ErrState::k01004;
    return SQL_SUCCESS_WITH_INFO;
}

bool LevelAtLeast(StmtRecord* stmt, int level, const char* name) {
    if (stmt->lpdbc->ServerVersion >= level) return true;
    if (IsTraceDetail()) TraceMsg("%s: Not supported...", name);
    stmt->StmtErrState = ErrState::k07006;
    return false;
}

void StoreLength(StmtRecord* stmt, const COLUMN* column, SQLLEN length) {
    if (SQLLEN* out = GetRowLengthPtr(stmt, column)) *out = length;
}

}  // namespace conv

namespace {

// The row and cell of ConvFuncTable for `column` bound as `fCType`, SQL_C_DEFAULT resolved in
// *cType. The answer depends on the two types alone, so the column keeps the last one with the
// types it came from and looks it up again only when either differs.
bool ResolveConversion(COLUMN* column, int16_t fCType, int16_t* cType, int32_t* sqlIndex,
                       int32_t* cIndex) {
    if (!column->ColConvKnown || column->ColConvFromCType != fCType ||
        column->ColConvFromSqlType != column->iColSqlType) {
        int16_t resolved = fCType;
        int32_t row = 0;
        int32_t cell = 0;
        if (!GetTypeIndexes(&resolved, column->iColSqlType, &row, &cell, nullptr, nullptr))
            return false;
        column->ColConvFromCType = fCType;
        column->ColConvFromSqlType = column->iColSqlType;
        column->ColConvCType = resolved;
        column->ColConvSqlIndex = static_cast<int8_t>(row);
        column->ColConvCIndex = static_cast<int8_t>(cell);
        column->ColConvKnown = true;
    }
    *cType = column->ColConvCType;
    *sqlIndex = column->ColConvSqlIndex;
    *cIndex = column->ColConvCIndex;
    return true;
}

// The detail trace's closing line of a conversion; the type names are looked up for it alone.
[[gnu::cold, gnu::noinline]] void TraceConversion(int16_t fCType, int16_t sqlType, int16_t rc) {
    int16_t cType = fCType;
    int32_t sqlIndex = 0;
    int32_t cIndex = 0;
    char sqlName[16] = {};
    char cName[16] = {};
    GetTypeIndexes(&cType, sqlType, &sqlIndex, &cIndex, sqlName, cName);
    TraceMsg("ConvVelmToC: SQL_%s to SQL_C_%s, rc=%d %s", sqlName, cName, rc, ReturnName(rc));
}

}  // namespace

int16_t ConvVelmToC(StmtRecord* stmt, COLUMN* column, int16_t fCType) {
    SQLLEN* lengthOut = GetRowLengthPtr(stmt, column);
    void* valueOut = GetRowValuePtr(stmt, column);
    // Read once: a conversion writes all of its detail lines or none.
    const bool detail = TraceDetail != 0;
    if (detail)
        TraceMsg("ConvVelmToC: hstmt=%p, icol=%u, fCType=%d, fSqlType=%d", static_cast<void*>(stmt),
                 column->iCol, fCType, column->iColSqlType);

    // A value placed anew (by the fetch, or a fresh temporary column) starts unread.
    if (column->lpColStart != column->lpColData) {
        column->lpColStart = column->lpColData;
        column->ColBytesRead = 0;
    }
    if (column->ColBytesRead < 0) {
        if (detail) TraceMsg("ConvVelmToC: icol=%u already returned", column->iCol);
        return SQL_NO_DATA_FOUND;
    }

    if (lengthOut) *lengthOut = SQL_NULL_DATA;
    if (valueOut && column->cbValueMax != 0) *static_cast<char*>(valueOut) = '\0';

    Value value;
    if (!TakeLocatedValue(stmt, column, &value) && !LocateValue(stmt, column->lpColData, &value))
        return SQL_ERROR;
    if (RowFormOf(stmt->lpdbc->ServerVersion) == RowForm::Text &&
        IsNullText(stmt->lpdbc, column, value.text))
        value.isNull = true;
    if (value.isNull) {
        column->ColBytesRead = -1;
        return SQL_SUCCESS;
    }
    if (static_cast<size_t>(column->ColBytesRead) > value.text.size()) column->ColBytesRead = 0;

    int16_t sqlType = column->iColSqlType;
    int16_t cType = fCType;
    int32_t sqlIndex = 0;
    int32_t cIndex = 0;
    if (!ResolveConversion(column, fCType, &cType, &sqlIndex, &cIndex))
        return FailStmt(stmt, ErrState::k07006, "State=S07006, cannot convert");

    Current& current = CurrentValue(stmt);
    current.text = value.text;
    current.read = static_cast<size_t>(column->ColBytesRead);
    current.more = false;
    // Earlier pieces of this value were cut by the statement's partial read.
    stmt->DataRemining = 0;
    stmt->LastAccessedCol = 0;

    // The indentation serves the lines written inside the conversion; with the trace off there
    // are none, and the thread's trace block is not looked up for every value. The flags are
    // read once, so an indent is always undone.
    bool indent = TraceLevel != 0 || TraceLockFlag != 0;
    if (indent) TraceIndent();
    int16_t rc = ConvFuncTable[sqlIndex][cIndex](stmt, column, cType);
    if (indent) TraceOutdent();
    if (detail) TraceConversion(fCType, sqlType, rc);

    if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) {
        if (current.more) {
            column->ColBytesRead = static_cast<int32_t>(current.read);
            stmt->LastAccessedCol = column->iCol;
            stmt->DataRemining = static_cast<int32_t>(current.text.size() - current.read);
        } else {
            column->ColBytesRead = -1;
        }
    }
    current = Current{};
    return rc;
}
