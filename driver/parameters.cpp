/*
 * Keeps a statement's parameter records in a singly linked list with a head and a tail, sends
 * input values to the host and fetches output values back. BindParameter, SetParam and
 * DescribeParam find or append a record by its number. SendParam picks how stmt->CurParam's value
 * travels from its C type: numbers, dates and times as C-locale text built by DecimalText,
 * character and binary data as raw bytes, and hexadecimal text for a binary column decoded to
 * bytes first. Each value goes out in one SendValueRequest round trip, which grows the
 * connection's send buffer as needed. Piecewise sends advance the record's Offset and may hold an
 * odd hex digit in HexCarry until the next piece or FlushHexCarry. GetParam asks for one output
 * value, locates it in the reply and converts it through a temporary COLUMN.
 */
#include "driver/parameters.h"
#include "driver/convert.h"

#include "driver/c_types.h"
#include "driver/common/trace.h"
#include "driver/diagnostics.h"
#include "driver/heap.h"
#include "driver/transport.h"
#include "driver/wire_text.h"
#include "protocol/host_protocol.h"

#include <sql.h>
#include <sqlext.h>

#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

// Character C data bound to one of these types is read as hexadecimal digits (see SendParam).
bool IsBinarySqlType(int16_t sqlType) {
    return sqlType == SQL_BINARY || sqlType == SQL_VARBINARY || sqlType == SQL_LONGVARBINARY;
}

// With the binary types, these are the only column types that accept a value sent in pieces.
bool IsCharSqlType(int16_t sqlType) {
    return sqlType == SQL_CHAR || sqlType == SQL_VARCHAR || sqlType == SQL_LONGVARCHAR;
}

// The record of parameter `iPar`, or a new one appended at the tail; nullptr (S1001) when
// none can be allocated. `created` tells which.
PARAM* FindOrAddParam(StmtRecord* stmt, SQLUSMALLINT iPar, bool* created) {
    *created = false;
    // A linear walk from the head. An existing record is reused, so rebinding a number overwrites
    // its fields instead of adding a second record.
    for (PARAM* param = stmt->lpParamHead; param; param = param->lpNextParam)
        if (param->ParamNbr == iPar) return param;
    // Only a new record is allocated, and the list is left untouched when allocation fails.
    PARAM* param = NewRecord<PARAM>();
    if (!param) {
        stmt->StmtErrState = ErrState::kS1001;
        if (TraceLevel >= 3) TraceMsg("SQLBindParameter: State=S1001, iPar=%u", iPar);
        return nullptr;
    }
    param->ParamNbr = iPar;
    // An empty list has no tail, so the new record also becomes the head.
    if (stmt->lpParamTail)
        stmt->lpParamTail->lpNextParam = param;
    else
        stmt->lpParamHead = param;
    stmt->lpParamTail = param;
    *created = true;
    return param;
}

// memcpy reads the value from an application buffer whatever that buffer's alignment.
template <typename T>
T ReadValue(const void* at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// Decimal text written as printf's %d, %0Nd and %u write it in the C locale, into a buffer
// long enough for any value a parameter's C type holds. A per-value format parse cost more
// than the rest of sending a parameter.
class DecimalText {
public:
    // Writes go into `out` without any bound; FormatParamValue requires at least kParamValueText
    // bytes before it writes.
    explicit DecimalText(char* out) : at_(out) {}

    // At least `width` characters, the sign counted, zeros after it: as "%0*d".
    DecimalText& Int(int64_t value, int width = 1) {
        // The sign takes one of the width's places. Int(-5, 3) writes '-' and then pads the
        // magnitude to 2, giving "-05"; Int(7, 2) gives "07".
        if (value < 0) {
            *at_++ = '-';
            --width;
        }
        // Negating in unsigned arithmetic keeps INT64_MIN valid, because its magnitude
        // 9223372036854775808 does not fit in int64_t.
        uint64_t magnitude =
            value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
        return Unsigned(magnitude, width);
    }
    DecimalText& Unsigned(uint64_t value, int width = 1) {
        // 20 places hold the largest uint64_t, 18446744073709551615.
        char digits[20];
        int count = 0;
        // Digits come out least significant first and are written in reverse below. The do-while
        // makes zero give "0".
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        // Zeros fill up to `width` before the digits. A value with more digits than `width` is
        // written whole.
        for (int pad = count; pad < width; ++pad) *at_++ = '0';
        while (count > 0) *at_++ = digits[--count];
        return *this;
    }
    DecimalText& Char(char c) {
        *at_++ = c;
        return *this;
    }
    // A fraction of a second in nanoseconds as ".fffffffff" without its trailing zeros;
    // nothing for zero. Dropping it, as the host's old clients did, changes the stored value.
    DecimalText& Fraction(uint32_t nanoseconds) {
        if (nanoseconds == 0) return *this;
        char* start = at_;
        // Width 9 gives exactly nine digits after the dot before trailing zeros are stripped. For
        // example, 500000000 becomes ".500000000" and then ".5", and 1500 becomes ".0000015".
        Char('.').Unsigned(nanoseconds, 9);
        while (at_ > start + 1 && at_[-1] == '0') --at_;
        return *this;
    }
    DecimalText& Date(int64_t year, int64_t month, int64_t day) {
        // The year is padded to four places and the month and day to two; year 12, month 3, day 7
        // gives "0012-03-07".
        return Int(year, 4).Char('-').Int(month, 2).Char('-').Int(day, 2);
    }
    DecimalText& Time(int64_t hour, int64_t minute, int64_t second) {
        // Each part takes at least two places, so 9, 5, 0 gives "09:05:00".
        return Int(hour, 2).Char(':').Int(minute, 2).Char(':').Int(second, 2);
    }
    // The length written, with a closing NUL after it.
    int End(const char* out) {
        *at_ = '\0';
        // The NUL is not counted, so "07" returns 2.
        return static_cast<int>(at_ - out);
    }

private:
    char* at_;
};

// A float or double with `digits` significant digits, as printf's "%.*g" writes it.
int FloatingText(double value, int digits, char* out, size_t size) {
    // The end stops one short of `size` so the NUL always fits. General format with `digits`
    // precision matches "%.*g".
    auto [end, ec] = std::to_chars(out, out + size - 1, value, std::chars_format::general, digits);
    // A value that does not fit gives 0, the same result as an unknown form.
    if (ec != std::errc()) return 0;
    *end = '\0';
    return static_cast<int>(end - out);
}

}  // namespace

int FormatParamValue(ValueForm form, int16_t sqlType, const void* at, char* out, size_t size) {
    // Checked once here, because DecimalText itself writes without bounds.
    if (size < kParamValueText) return 0;
    DecimalText text(out);
    switch (form) {
    case ValueForm::UByte:
        return text.Unsigned(ReadValue<uint8_t>(at)).End(out);
    case ValueForm::SByte:
        return text.Int(ReadValue<int8_t>(at)).End(out);
    case ValueForm::SShort:
        return text.Int(ReadValue<int16_t>(at)).End(out);
    case ValueForm::UShort:
        return text.Unsigned(ReadValue<uint16_t>(at)).End(out);
    case ValueForm::SLong:
        return text.Int(ReadValue<int32_t>(at)).End(out);
    case ValueForm::ULong:
        return text.Unsigned(ReadValue<uint32_t>(at)).End(out);
    case ValueForm::SBigint:
        return text.Int(ReadValue<int64_t>(at)).End(out);
    case ValueForm::UBigint:
        return text.Unsigned(ReadValue<uint64_t>(at)).End(out);
    // As many digits as the binary value needs to come back unchanged.
    case ValueForm::Float:
        // 9 significant digits bring any float back unchanged and 17 bring back any double; 0.1f
        // is written as 0.100000001.
        return FloatingText(ReadValue<float>(at), 9, out, size);
    case ValueForm::Double:
        return FloatingText(ReadValue<double>(at), 17, out, size);
    case ValueForm::Date: {
        auto d = ReadValue<DATE_STRUCT>(at);
        text.Date(d.year, d.month, d.day);
        // A date sent to a timestamp column gets a midnight time part, " 00:00:00".
        if (sqlType == SQL_TIMESTAMP) text.Char(' ').Time(0, 0, 0);
        return text.End(out);
    }
    case ValueForm::Time: {
        auto t = ReadValue<TIME_STRUCT>(at);
        // A time sent to a timestamp column gets the zero date "0000-00-00 " in front of it.
        if (sqlType == SQL_TIMESTAMP) text.Date(0, 0, 0).Char(' ');
        return text.Time(t.hour, t.minute, t.second).End(out);
    }
    case ValueForm::Timestamp: {
        auto ts = ReadValue<TIMESTAMP_STRUCT>(at);
        // A timestamp sent to a date or time column carries only that part; the fraction is sent
        // only with the full timestamp.
        if (sqlType == SQL_DATE) return text.Date(ts.year, ts.month, ts.day).End(out);
        if (sqlType == SQL_TIME) return text.Time(ts.hour, ts.minute, ts.second).End(out);
        return text.Date(ts.year, ts.month, ts.day)
            .Char(' ')
            .Time(ts.hour, ts.minute, ts.second)
            .Fraction(ts.fraction)
            .End(out);
    }
    // Every other form, character and binary included, gives 0.
    default:
        return 0;
    }
}

namespace {

// Returns the value 0..15 of one hexadecimal digit in either case, or -1 for any other character.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Decoded hexadecimal values up to this size are built on the stack.
constexpr size_t kLocalHexBytes = 256;
// Room the request's number fields and separators need beside the value.
constexpr uint32_t kRequestSlack = 128;
// Spare room added beyond the value whenever the send buffer grows.
constexpr uint32_t kRequestGrowth = 1024;
// The largest value one request carries: its count is a 32-bit decimal field, and the buffer
// grows by kRequestGrowth beyond it.
constexpr size_t kMaxValueBytes = INT32_MAX - 2 * kRequestGrowth;

// A receive that another thread's SQLCancel ended keeps its S1008: the application must be able
// to tell a cancel from a failed request.
int16_t FailUnlessCancelled(StmtRecord* stmt, int32_t code) {
    // S1008 is already on the statement, so it is kept and not replaced by `code`.
    if (stmt->StmtErrState == ErrState::kS1008) return SQL_ERROR;
    return FailStmt(stmt, code);
}

}  // namespace

int16_t DefaultCType(int16_t sqlType) {
    // Every type that has no default of its own is read as character data.
    int16_t cType = DefaultCTypeOf(sqlType);
    // DefaultCTypeOf answers 0 for a type that has no default of its own.
    return cType ? cType : SQL_C_CHAR;
}

int16_t EffectiveCType(const PARAM* param) {
    return param->ParamCType == SQL_C_DEFAULT ? DefaultCType(param->ParamSqlType)
                                              : param->ParamCType;
}

SQLLEN ParamElementSize(const PARAM* param) {
    // An unknown C type gives 0, the same as a type without a fixed size.
    const CTypeInfo* rule = FindCType(EffectiveCType(param));
    if (!rule) return 0;
    // A nonzero size in the C type's rule wins over the bound buffer length.
    if (rule->size != 0) return rule->size;
    // A SQLSetParam buffer has no stated length (SQL_SETPARAM_VALUE_MAX): one element.
    return param->cbValueMax > 0 ? param->cbValueMax : 0;
}

SQLRETURN BindParameter(StmtRecord* stmt, SQLUSMALLINT iPar, SQLSMALLINT fParamType,
                        SQLSMALLINT fCType, SQLSMALLINT fSqlType, SQLULEN cbColDef,
                        SQLSMALLINT ibScale, SQLPOINTER rgbValue, SQLLEN cbValueMax,
                        SQLLEN* pcbValue) {
    // Unlike SetParam and DescribeParam, a new record made here does not raise ParamCount.
    bool created = false;
    PARAM* param = FindOrAddParam(stmt, iPar, &created);
    if (!param) return SQL_ERROR;
    param->ParamType = static_cast<uint16_t>(fParamType);
    param->ParamCType = fCType;
    param->ParamSqlType = fSqlType;
    param->cbColDef = cbColDef;
    param->ibScale = ibScale;
    param->rgbValue = rgbValue;
    param->cbValueMax = cbValueMax;
    param->pcbValue = pcbValue;
    // Offset 0 and HexCarry -1 reset any piecewise send in progress, so a rebind starts the value
    // afresh.
    param->Offset = 0;
    param->HexCarry = -1;
    if (IsTraceDetail())
        TraceMsg("SQLBindParameter: ParamNbr=%u %s", iPar, created ? "added" : "rebound");
    return SQL_SUCCESS;
}

SQLRETURN SetParam(StmtRecord* stmt, SQLUSMALLINT iPar, SQLSMALLINT fCType, SQLSMALLINT fSqlType,
                   SQLULEN cbColDef, SQLSMALLINT ibScale, SQLPOINTER rgbValue, SQLLEN* pcbValue) {
    bool created = false;
    PARAM* param = FindOrAddParam(stmt, iPar, &created);
    if (!param) return SQL_ERROR;
    // SQLSetParam takes no parameter type, so the record is marked input/output.
    param->ParamType = SQL_PARAM_INPUT_OUTPUT;
    param->ParamCType = fCType;
    param->ParamSqlType = fSqlType;
    param->cbColDef = cbColDef;
    param->ibScale = ibScale;
    param->rgbValue = rgbValue;
    // SQLSetParam takes no buffer length, so the negative ODBC marker is stored in its place. The
    // positive-length checks in SendParam and ParamElementSize then pass it by.
    param->cbValueMax = SQL_SETPARAM_VALUE_MAX;
    param->pcbValue = pcbValue;
    param->Offset = 0;
    param->HexCarry = -1;
    // The count stops at INT16_MAX so that NumParams' cast to SQLSMALLINT cannot wrap.
    if (created && stmt->ParamCount < INT16_MAX) ++stmt->ParamCount;
    return SQL_SUCCESS;
}

SQLRETURN NumParams(StmtRecord* stmt, SQLSMALLINT* pcpar) {
    // Reports only the counter kept by SetParam and DescribeParam; nothing is asked of the host.
    if (pcpar) *pcpar = static_cast<SQLSMALLINT>(stmt->ParamCount);
    return SQL_SUCCESS;
}

SQLRETURN DescribeParam(StmtRecord* stmt, SQLUSMALLINT iPar, SQLSMALLINT* pfSqlType,
                        SQLULEN* pcbColDef, SQLSMALLINT* pibScale, SQLSMALLINT* pfNullable) {
    bool created = false;
    // Describing a number that has no record creates one and counts it, and the reply carries that
    // new record's fields.
    PARAM* param = FindOrAddParam(stmt, iPar, &created);
    if (!param) return SQL_ERROR;
    if (created && stmt->ParamCount < INT16_MAX) ++stmt->ParamCount;
    if (pfSqlType) *pfSqlType = param->ParamSqlType;
    if (pcbColDef) *pcbColDef = param->cbColDef;
    if (pibScale) *pibScale = param->ibScale;
    if (pfNullable) *pfNullable = static_cast<SQLSMALLINT>(param->fNullable);
    return SQL_SUCCESS;
}

bool HexToBinary(const char* text, size_t length, unsigned char* out) {
    size_t i = 0;
    // An odd count makes the first digit a byte of its own, so "ABC" gives 0x0A, 0xBC.
    if (length % 2) {
        int digit = HexDigit(text[0]);
        if (digit < 0) return false;
        *out++ = static_cast<unsigned char>(digit);
        i = 1;
    }
    // After that the digits pair up, high nibble first.
    for (; i < length; i += 2) {
        int high = HexDigit(text[i]);
        int low = HexDigit(text[i + 1]);
        if (high < 0 || low < 0) return false;
        *out++ = static_cast<unsigned char>(high << 4 | low);
    }
    return true;
}

namespace {

// One request 0x803A (0x8035 below level 26) with `count` bytes of value, or a NULL for
// count -1, and its reply.
int16_t SendValueRequest(StmtRecord* stmt, PARAM* param, const unsigned char* bytes,
                         int64_t count) {
    DbcRecord* dbc = stmt->lpdbc;
    // A count of -1 (NULL) carries no bytes but is still written to the count field.
    size_t byteCount = count < 0 ? 0 : static_cast<size_t>(count);
    // The buffer grows when the value plus kRequestSlack does not fit. A 5000-byte value with a
    // 4096-byte buffer gets a new buffer of 6024 bytes.
    if (dbc->SendBufSize <= byteCount + kRequestSlack) {
        uint32_t size = static_cast<uint32_t>(byteCount + kRequestGrowth);
        // The new buffer is allocated before the old one is freed, so on failure the connection
        // keeps its old buffer.
        auto* grown = static_cast<unsigned char*>(GlobalAllocZero(size));
        if (!grown) {
            if (TraceLevel >= 3) TraceMsg("SendParam: State=S1001, send buffer of %u bytes", size);
            return FailStmt(stmt, ErrState::kS1001);
        }
        GlobalFreeMem(dbc->lpSendBuf);
        dbc->lpSendBuf = grown;
        dbc->SendBufSize = size;
        if (IsTraceDetail()) TraceMsg("SendParam: send buffer grown to %u bytes", size);
    }
    RequestWriter body(dbc->lpSendBuf, dbc->SendBufSize);
    // The fields in order are the access plan, parameter number, SQL type, byte count (-1 for
    // NULL) and this piece's offset within the value. Then come the raw bytes and the field and
    // request end markers.
    body.Number(stmt->AccessPlan)
        .Number(param->ParamNbr)
        .Number(param->ParamSqlType)
        .Number(static_cast<int32_t>(count))
        .Number(static_cast<int32_t>(param->Offset))
        .Raw(byteCount ? std::string_view(reinterpret_cast<const char*>(bytes), byteCount)
                       : std::string_view("", 0))
        .Byte(kFieldEnd)
        .Byte(kRequestEnd);
    if (!body.Ok()) return FailStmt(stmt, ErrState::kS1001);

    // Hosts at kCountedValues or above get the counted-value function, and older hosts get the
    // text one.
    uint16_t function =
        dbc->ServerVersion >= HostLevel::kCountedValues ? HostFn::kParam : HostFn::kParamText;
    TripResult trip = StmtRoundTrip(stmt, function, body.Length(), ReplyInto::Connection,
                                    {.api = "SendParam",
                                     .sendNote = ", ParamNbr=%u",
                                     .receiveNote = ", ParamNbr=%u",
                                     .noteValue = param->ParamNbr});
    if (trip.failed == TripStep::Send) {
        // A send refused because another statement's reply is still arriving keeps its S1010.
        if (stmt->StmtErrState == ErrState::k08S01) stmt->StmtErrState = ErrState::kR1004;
        return SQL_ERROR;
    }
    // A failed receive becomes R1005 unless a cancel already set S1008.
    if (trip.failed == TripStep::Receive) return FailUnlessCancelled(stmt, ErrState::kR1005);
    return SQL_SUCCESS;
}

}  // namespace

int16_t SendParam(StmtRecord* stmt, const void* lpParamData, SQLLEN cbValue, ValuePart part) {
    PARAM* param = stmt->CurParam;
    // SQL_C_DEFAULT is resolved to the SQL type's default C type before the rule is looked up.
    int16_t cType = EffectiveCType(param);
    int16_t sqlType = param->ParamSqlType;
    if (IsTraceDetail()) {
        TraceMsg(
            "SendParam: ParamNbr=%u, ParamType=%u, fCType=%d, SqlType=%d, cbValue=%ld, "
            "Offset=%u",
            param->ParamNbr, param->ParamType, param->ParamCType, sqlType,
            static_cast<long>(cbValue), param->Offset);
        if (param->ParamCType == SQL_C_DEFAULT)
            TraceMsg("SendParam: fCType=DEFAULT, new fCType=%d, cbValue=%ld", cType,
                     static_cast<long>(cbValue));
    }
    const CTypeInfo* rule = FindCType(cType);
    if (!rule) {
        if (TraceLevel >= 3) TraceMsg("SendParam: State=S1003, fCType=%d", cType);
        return FailStmt(stmt, ErrState::kS1003);
    }
    // Character and binary C data go as bytes; every other form is formatted as text first.
    bool textOrBytes = rule->form == ValueForm::Char || rule->form == ValueForm::Binary;
    bool hex = rule->form == ValueForm::Char && IsBinarySqlType(sqlType);
    // A nonzero Offset or a waiting digit means earlier pieces were sent. Only character or binary
    // data for a character or binary column may continue, so a second piece of an integer fails
    // with 22003.
    if ((param->Offset != 0 || param->HexCarry >= 0) &&
        !(textOrBytes && (IsCharSqlType(sqlType) || IsBinarySqlType(sqlType)))) {
        if (TraceLevel >= 3)
            TraceMsg(
                "SendParam: State=S22003 Offset=0x%08x, fCType=%d, SqlType=%d, Numeric "
                "value out of range",
                param->Offset, cType, sqlType);
        return FailStmt(stmt, ErrState::k22003);
    }
    // NULL is checked before the data pointer, so a NULL value needs no buffer.
    if (cbValue == SQL_NULL_DATA) return SendValueRequest(stmt, param, nullptr, -1);
    if (cbValue < 0 && cbValue != SQL_NTS) {
        if (TraceLevel >= 3)
            TraceMsg("SendParam: State=S1090, cbValue=%ld", static_cast<long>(cbValue));
        return FailStmt(stmt, ErrState::kS1090);
    }
    // A null pointer is accepted only for an empty character or binary value.
    if (!lpParamData && !(textOrBytes && cbValue == 0)) {
        if (TraceLevel >= 3) TraceMsg("SendParam: State=S1009, rgbValue=NULL");
        return FailStmt(stmt, ErrState::kS1009);
    }

    if (!textOrBytes) {
        char text[kParamValueText];
        int n = FormatParamValue(rule->form, sqlType, lpParamData, text, sizeof text);
        if (IsTraceDetail()) TraceDump(text, n);
        // A form that FormatParamValue does not handle gives n = 0, which is sent as an empty
        // value.
        int16_t rc = SendValueRequest(stmt, param, reinterpret_cast<unsigned char*>(text), n);
        // Offset moves only after the host has accepted the piece.
        if (rc == SQL_SUCCESS && part == ValuePart::Piece)
            param->Offset += static_cast<uint32_t>(n);
        return rc;
    }

    size_t length = 0;
    if (cbValue == SQL_NTS) {
        // Only text ends at a NUL; binary data has no length but the one given.
        if (rule->form != ValueForm::Char) {
            if (TraceLevel >= 3) TraceMsg("SendParam: State=S1090, SQL_NTS for binary data");
            return FailStmt(stmt, ErrState::kS1090);
        }
        // strnlen stops at cbValueMax when no NUL is found, so with cbValueMax 10 and no NUL the
        // value is 10 bytes.
        const char* text = static_cast<const char*>(lpParamData);
        // A bound buffer's stated size bounds the search; a piece's buffer has none.
        length = part == ValuePart::Whole && param->cbValueMax > 0
                     ? strnlen(text, static_cast<size_t>(param->cbValueMax))
                     : std::strlen(text);
    } else {
        // Any non-negative cbValue is taken as the byte count as given.
        length = static_cast<size_t>(cbValue);
    }
    // The limit keeps the count within the 32-bit request field and the grown send buffer's size
    // within uint32_t.
    if (length > kMaxValueBytes) {
        if (TraceLevel >= 3) TraceMsg("SendParam: State=S1090, length=%zu", length);
        return FailStmt(stmt, ErrState::kS1090);
    }
    if (IsTraceDetail() && length > 0) TraceDump(lpParamData, static_cast<int32_t>(length));
    auto* bytes = static_cast<const unsigned char*>(lpParamData);
    // Plain text or bytes go unchanged in one request.
    if (!hex) {
        int16_t rc = SendValueRequest(stmt, param, bytes, static_cast<int64_t>(length));
        if (rc == SQL_SUCCESS && part == ValuePart::Piece)
            param->Offset += static_cast<uint32_t>(length);
        return rc;
    }

    // Hexadecimal text for a binary column: the host gets the decoded bytes.
    const char* digits = static_cast<const char*>(lpParamData);
    // Every character is checked before anything is decoded or sent. A bad digit therefore sends
    // nothing and leaves Offset and HexCarry as they were.
    for (size_t i = 0; i < length; ++i) {
        if (HexDigit(digits[i]) < 0) {
            if (TraceLevel >= 3)
                TraceMsg("SendParam: State=22005, not a hexadecimal digit at %zu", i);
            return FailStmt(stmt, ErrState::k22005);
        }
    }
    // This covers the worst case: 5 digits plus a carried digit make 3 bytes, and 5 / 2 + 1 is 3.
    size_t decodedMax = length / 2 + 1;
    unsigned char local[kLocalHexBytes];
    // HeapBlock is asked for 0 bytes when the 256-byte stack buffer is enough.
    HeapBlock allocated(decodedMax > kLocalHexBytes ? decodedMax : 0);
    unsigned char* decoded = local;
    if (decodedMax > kLocalHexBytes) {
        if (!allocated.get()) {
            if (TraceLevel >= 3) TraceMsg("SendParam: State=S1001, hex buffer of %zu", decodedMax);
            return FailStmt(stmt, ErrState::kS1001);
        }
        decoded = allocated.get();
    }
    size_t count = 0;
    int16_t carry = -1;
    if (part == ValuePart::Whole) {
        // All digits were checked above, so the whole text decodes; "ABC" gives 0x0A, 0xBC and a
        // count of 2.
        HexToBinary(digits, length, decoded);
        count = (length + 1) / 2;
    } else {
        // The host joins pieces byte by byte, so a digit left over must wait for the next
        // piece's first one.
        size_t i = 0;
        // Decoding starts from the digit the previous piece left over, if any. With carry 0xA,
        // "BCD" gives 0xAB, 0xCD and nothing is left over. With no carry, "BCD" gives 0xBC and
        // carries 0xD.
        int high = param->HexCarry;
        for (; i < length; ++i) {
            int digit = HexDigit(digits[i]);
            if (high < 0) {
                high = digit;
            } else {
                decoded[count++] = static_cast<unsigned char>(high << 4 | digit);
                high = -1;
            }
        }
        // -1 when every digit was paired.
        carry = static_cast<int16_t>(high);
    }
    int16_t rc = SendValueRequest(stmt, param, decoded, static_cast<int64_t>(count));
    // Offset and HexCarry change only on success, so a failed send leaves the parameter's
    // piecewise state unchanged.
    if (rc == SQL_SUCCESS && part == ValuePart::Piece) {
        param->Offset += static_cast<uint32_t>(count);
        param->HexCarry = carry;
    }
    return rc;
}

int16_t FlushHexCarry(StmtRecord* stmt) {
    PARAM* param = stmt->CurParam;
    // Nothing is sent when there is no current parameter or no waiting digit.
    if (!param || param->HexCarry < 0) return SQL_SUCCESS;
    // The digit's value alone becomes the byte, so a waiting 0xC goes out as 0x0C.
    unsigned char last = static_cast<unsigned char>(param->HexCarry);
    if (IsTraceDetail())
        TraceMsg("SendParam: ParamNbr=%u, odd hexadecimal digit sent as byte 0x%02X",
                 param->ParamNbr, last);
    int16_t rc = SendValueRequest(stmt, param, &last, 1);
    if (rc == SQL_SUCCESS) {
        param->Offset += 1;
        param->HexCarry = -1;
    }
    return rc;
}

namespace {

// Reads an optional sign and decimal digits; false when there are no digits.
bool ReadDecimal(ReplyReader& reader, int64_t* value) {
    bool negative = false;
    size_t start = reader.Position();
    unsigned char c = 0;
    // An optional sign is consumed; any other byte is put back by seeking to where it started.
    if (reader.Byte(&c) && (c == '-' || c == '+'))
        negative = c == '-';
    else
        reader.Seek(start);
    int64_t number = 0;
    int digits = 0;
    for (;;) {
        size_t at = reader.Position();
        // The first non-digit, or the end of the reply, is left unread for the caller.
        if (!reader.Byte(&c) || c < '0' || c > '9') {
            reader.Seek(at);
            break;
        }
        // Once the value reaches 2^40, further digits are still consumed and counted but no longer
        // change it, which keeps the multiply from overflowing.
        if (number < (INT64_C(1) << 40)) number = number * 10 + (c - '0');
        ++digits;
    }
    *value = negative ? -number : number;
    return digits > 0;
}

// An output value as found in the reply; `bytes` and `form` point into the reply buffer.
struct OutValue {
    bool isNull = false;
    std::string_view bytes;
    const unsigned char* form = nullptr;  // where the value's row form starts in the row buffer
};

// Locates the value in the reply of 0x803B (from level 26) or 0x8038.
bool LocateOutValue(StmtRecord* stmt, const unsigned char* data, uint32_t length, OutValue* out) {
    ReplyReader reader(data, length);
    unsigned char first = 0;
    if (!reader.Byte(&first)) return false;
    // From kCountedValues on, the reply starts with an access plan byte that must match the
    // statement's.
    if (stmt->lpdbc->ServerVersion >= HostLevel::kCountedValues) {
        if (first != static_cast<unsigned char>(stmt->AccessPlan)) {
            if (TraceLevel >= 3)
                TraceMsg("GetParam: Invalid AccessPlan %u, expected %d", first, stmt->AccessPlan);
            return false;
        }
        int64_t skipped = 0;
        unsigned char separator = 0;
        // Moves to offset 2, then reads past one decimal field and its separator.
        if (!reader.Seek(2) || !ReadDecimal(reader, &skipped) || !reader.Byte(&separator))
            return false;
        // `form` points at the count field, where the value's row form begins.
        out->form = data + reader.Position();
        int64_t count = 0;
        if (!ReadDecimal(reader, &count) || !reader.Byte(&separator)) return false;
        // A negative count marks NULL, and no bytes follow it.
        if (count < 0) {
            out->isNull = true;
            return true;
        }
        return reader.Bytes(static_cast<size_t>(count), &out->bytes);
    }
    // Below kCountedValues the reply starts with 'P'.
    if (first != 'P') {
        if (TraceLevel >= 3) TraceMsg("GetParam: Invalid Parameter # 'P'");
        return false;
    }
    out->form = data + reader.Position();
    if (!reader.Field(0x00, &out->bytes)) out->bytes = reader.Until(std::string_view());
    // Below level 26 the host writes NULL as an empty text.
    out->isNull = out->bytes.empty();
    return true;
}

// Stores an output value through the temporary column, converted as a fetched column is.
int16_t StoreOutValue(StmtRecord* stmt, COLUMN& column, const OutValue& value) {
    if (!column.rgbValue) {
        // No buffer: the application asked for the length alone.
        *column.pcbValue = value.isNull ? SQL_NULL_DATA : static_cast<SQLLEN>(value.bytes.size());
        return SQL_SUCCESS;
    }
    // Conversion is left to ConvVelmToC with the column's C type, and its result becomes
    // GetParam's result.
    return ConvVelmToC(stmt, &column, column.fCType);
}

}  // namespace

int16_t GetParam(StmtRecord* stmt) {
    DbcRecord* dbc = stmt->lpdbc;
    PARAM* param = stmt->CurParam;
    RequestWriter body(dbc->lpSendBuf, dbc->SendBufSize);
    // The request carries only the access plan and the parameter number.
    body.Number(stmt->AccessPlan).Number(param->ParamNbr).Byte(kRequestEnd);
    uint16_t function =
        dbc->ServerVersion >= HostLevel::kCountedValues ? HostFn::kOutParam : HostFn::kOutParamText;
    TripResult trip = StmtRoundTrip(stmt, function, body.Length(), ReplyInto::RowBuffer,
                                    {.api = "GetParam",
                                     .sendNote = ", ParamNbr=%u",
                                     .receiveNote = ", ParamNbr=%u",
                                     .noteValue = param->ParamNbr});
    if (trip.failed == TripStep::Send) {
        // Send and receive failures become R1001 and R1002, the latter unless a cancel already set
        // S1008.
        if (stmt->StmtErrState == ErrState::k08S01) stmt->StmtErrState = ErrState::kR1001;
        return SQL_ERROR;
    }
    if (trip.failed == TripStep::Receive) return FailUnlessCancelled(stmt, ErrState::kR1002);
    stmt->RowDataLength = ReplyLength(dbc);
    OutValue value;
    // A reply that cannot be parsed fails with R1003.
    if (!LocateOutValue(stmt, ReplyData(stmt, ReplyInto::RowBuffer), ReplyLength(dbc), &value))
        return FailStmt(stmt, ErrState::kR1003);
    if (IsTraceDetail()) {
        TraceMsg("GetParam: ParamNbr=%u, value at %p, length=%ld", param->ParamNbr,
                 static_cast<const void*>(value.bytes.data()),
                 value.isNull ? -1L : static_cast<long>(value.bytes.size()));
        if (!value.bytes.empty())
            TraceDump(value.bytes.data(), static_cast<int32_t>(value.bytes.size()));
    }

    SQLLEN localLength = 0;
    COLUMN column;
    column.iCol = param->ParamNbr;  // names the parameter in the column-overflow message
    // The raw ParamCType is copied, SQL_C_DEFAULT included, not the effective type used when
    // sending.
    column.fCType = param->ParamCType;
    column.iColSqlType = param->ParamSqlType;
    column.iColScale = static_cast<uint16_t>(param->ibScale);
    column.iColPrecision = static_cast<uint32_t>(param->cbColDef);
    column.rgbValue = param->rgbValue;
    column.cbValueMax = param->cbValueMax;
    column.pcbValue = param->pcbValue;
    // StoreOutValue writes through pcbValue, so a caller without a length pointer gets a local one
    // whose value is then discarded.
    if (!column.pcbValue) {
        if (IsTraceDetail()) TraceMsg("GetParam: Null pcbValue detected");
        column.pcbValue = &localLength;
    }
    // lpColData is a non-const field, and the pointer refers into the reply held in the row
    // buffer.
    column.lpColData = const_cast<unsigned char*>(value.form);
    return StoreOutValue(stmt, column, value);
}
