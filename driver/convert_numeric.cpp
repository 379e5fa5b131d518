// Host values returned as C numbers: one integer reader for every integer and bit target,
// and the floating family. The host sends numbers as decimal text; they are read here by
// their full value (an exponent form included), independent of the application's locale.
#include "driver/convert.h"

#include "driver/common/trace.h"
#include "driver/diagnostics.h"
#include "driver/row_format.h"
#include "protocol/host_protocol.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace conv {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A decimal number at the start of a text: blanks, sign, digits, fraction, exponent. Only
// plain decimal forms count: "inf" and "nan" hold no number here. A hexadecimal number
// ("0x10", "0x1p3") is no number either, but is told apart: it is refused in every column
// rather than read as the 0 in front of its 'x'.
struct Number {
    bool found = false;
    bool hexadecimal = false;
    bool integral = true;  // no fraction and no exponent
    bool negativeExponent = false;
    std::string_view token;  // without the leading blanks and a '+' sign
    std::string_view rest;
};

Number ScanNumber(std::string_view text) {
    Number number;
    size_t at = 0;
    while (at < text.size() && IsSpace(text[at])) ++at;
    if (at < text.size() && text[at] == '+') ++at;
    size_t start = at;
    if (start < text.size() && text[start] == '-' && start > 0 && text[start - 1] == '+')
        return number;
    if (at < text.size() && text[at] == '-') ++at;
    if (text.substr(at, 2) == "0x" || text.substr(at, 2) == "0X") {
        size_t next = at + 2;
        if (next < text.size() && text[next] == '.') ++next;
        number.hexadecimal = next < text.size() && IsHexDigit(text[next]);
        if (number.hexadecimal) return number;
    }
    size_t digits = 0;
    while (at < text.size() && IsDigit(text[at])) ++at, ++digits;
    if (at < text.size() && text[at] == '.') {
        ++at;
        number.integral = false;
        while (at < text.size() && IsDigit(text[at])) ++at, ++digits;
    }
    if (digits == 0) return number;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        size_t exp = at + 1;
        bool negative = false;
        if (exp < text.size() && (text[exp] == '+' || text[exp] == '-'))
            negative = text[exp++] == '-';
        if (exp < text.size() && IsDigit(text[exp])) {
            while (exp < text.size() && IsDigit(text[exp])) ++exp;
            at = exp;
            number.integral = false;
            number.negativeExponent = negative;
        }
    }
    number.found = true;
    number.token = text.substr(start, at - start);
    number.rest = text.substr(at);
    return number;
}

// A text that is nothing but [-]digits, at most 9 of them: the number ScanNumber and from_chars
// would read from it, always within 32 bits.
bool ReadShortInteger(std::string_view text, int64_t* out) {
    size_t at = !text.empty() && text[0] == '-' ? 1 : 0;
    size_t count = text.size() - at;
    if (count == 0 || count > 9) return false;
    int64_t value = 0;
    for (; at < text.size(); ++at) {
        if (!IsDigit(text[at])) return false;
        value = value * 10 + (text[at] - '0');
    }
    *out = text[0] == '-' ? -value : value;
    return true;
}

enum class Read { Ok, OutOfRange, Tiny };

// A short plain decimal, [-]digits[.digits] with at most 15 digits, is its digits as an
// integer divided by a power of ten: both are exact doubles (below 2^53 and 1e22), so the one
// rounding of the division gives the correctly rounded value, the same bits as from_chars.
bool ReadShortDecimal(std::string_view token, double* out) {
    static constexpr double kPowers[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                         1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    const char* at = token.data();
    const char* end = at + token.size();
    bool negative = at != end && *at == '-';
    if (negative) ++at;
    // Past 15 digits and a point it is no short decimal; within it the digits fit 64 bits.
    if (end - at > 16) return false;
    uint64_t digits = 0;
    const char* whole = at;
    while (at != end && IsDigit(*at)) digits = digits * 10 + static_cast<uint64_t>(*at++ - '0');
    size_t count = static_cast<size_t>(at - whole);
    size_t scale = 0;
    if (at != end) {
        if (*at != '.') return false;
        const char* fraction = ++at;
        while (at != end && IsDigit(*at)) digits = digits * 10 + static_cast<uint64_t>(*at++ - '0');
        if (at != end) return false;
        scale = static_cast<size_t>(at - fraction);
        count += scale;
    }
    if (count == 0 || count > 15) return false;
    double value = static_cast<double>(digits);
    if (scale > 0) value /= kPowers[scale];
    *out = negative ? -value : value;
    return true;
}

Read ReadDouble(const Number& number, double* out) {
    if (ReadShortDecimal(number.token, out)) return Read::Ok;
    const char* first = number.token.data();
    const char* last = first + number.token.size();
    auto [ptr, ec] = std::from_chars(first, last, *out, std::chars_format::general);
    if (ec == std::errc::result_out_of_range)
        return number.negativeExponent ? Read::Tiny : Read::OutOfRange;
    if (ec != std::errc() || ptr != last || !std::isfinite(*out)) return Read::OutOfRange;
    return Read::Ok;
}

bool IsCharSqlType(int16_t sqlType) {
    return sqlType == SQL_CHAR || sqlType == SQL_VARCHAR || sqlType == SQL_LONGVARCHAR;
}

struct IntTarget {
    int16_t cType;
    int64_t low;
    int64_t high;
    SQLLEN size;
};

// Searched in order for every value: the 32-bit targets, which most applications bind, first.
constexpr IntTarget kIntTargets[] = {
    {SQL_C_SLONG, INT32_MIN, INT32_MAX, 4},
    {SQL_C_LONG, INT32_MIN, INT32_MAX, 4},
    {SQL_C_ULONG, 0, INT32_MAX, 4},
    {SQL_C_SSHORT, -32768, 32767, 2},
    {SQL_C_SHORT, -32768, 32767, 2},
    {SQL_C_USHORT, 0, 65535, 2},
    {SQL_C_STINYINT, -128, 127, 1},
    {SQL_C_TINYINT, -128, 127, 1},
    {SQL_C_UTINYINT, 0, 255, 1},
    {SQL_C_BIT, 0, 1, 1},
};

void StoreInt(void* out, int64_t value, SQLLEN size) {
    if (!out) return;
    if (size == 1) {
        auto byte = static_cast<uint8_t>(value);
        std::memcpy(out, &byte, 1);
    } else if (size == 2) {
        auto half = static_cast<uint16_t>(value);
        std::memcpy(out, &half, 2);
    } else {
        auto word = static_cast<uint32_t>(value);
        std::memcpy(out, &word, 4);
    }
}

enum class Family { Char, Num, Bit };

// The smallest double that narrows to an infinite float: FLT_MAX and half its last place (the
// last place is 2^104), a tie that rounding to nearest even takes up. Everything below it narrows
// to a finite float, FLT_MAX at most: FLT_MAX written with nine digits, 3.40282347e+38 (as the
// driver itself sends a float parameter), reads as a double just above FLT_MAX and back as it.
constexpr double kFloatOverflow = static_cast<double>(FLT_MAX) + 0x1p103;

Family FamilyOf(int16_t sqlType) {
    if (IsCharSqlType(sqlType)) return Family::Char;
    return sqlType == SQL_BIT ? Family::Bit : Family::Num;
}

int16_t ToFloating(StmtRecord* stmt, COLUMN* column, const char* name, Family family,
                   bool asFloat) {
    std::string_view text = CurrentValue(stmt).text;
    bool counted = RowFormOf(stmt->lpdbc->ServerVersion) == RowForm::Counted;
    double value = 0;
    if (text.empty() && !counted) {
        // An empty text of a shared-table column that is not its null text.
        if (family != Family::Bit) return SQL_SUCCESS;
    } else if (text.empty()) {
        if (family != Family::Num) return Fail(stmt, ErrState::k22005, name, "empty value");
    } else if (ReadShortDecimal(text, &value)) {
        // The whole text is a short plain decimal: the number every family reads from it,
        // with nothing left over, without scanning it twice.
    } else {
        Number number = ScanNumber(text);
        if (number.hexadecimal) return Fail(stmt, ErrState::k22005, name, "hexadecimal number");
        // A text without a number reads as 0 with all of it left over, which only a numeric
        // column's conversion does not look at.
        if (!number.found && family != Family::Num)
            return Fail(stmt, ErrState::k22005, name, "not a number");
        if (family != Family::Num && !number.rest.empty())
            return Fail(stmt, ErrState::k22005, name, "text after the number");
        if (number.found) {
            Read read = ReadDouble(number, &value);
            if (read == Read::OutOfRange) return Fail(stmt, ErrState::k22003, name, "out of range");
            if (read == Read::Tiny) value = 0;
        }
    }
    void* out = GetRowValuePtr(stmt, column);
    if (asFloat) {
        if (std::fabs(value) >= kFloatOverflow)
            return Fail(stmt, ErrState::k22003, name, "out of range for a float");
        auto narrow = static_cast<float>(value);
        if (out) std::memcpy(out, &narrow, sizeof narrow);
        StoreLength(stmt, column, sizeof narrow);
    } else {
        if (out) std::memcpy(out, &value, sizeof value);
        StoreLength(stmt, column, sizeof value);
    }
    return SQL_SUCCESS;
}

}  // namespace

int16_t ConvSqlInt(StmtRecord* stmt, COLUMN* column, int16_t fCType) {
    constexpr const char* kName = "ConvSqlInt";
    std::string_view text = CurrentValue(stmt).text;
    bool counted = RowFormOf(stmt->lpdbc->ServerVersion) == RowForm::Counted;
    if (text.empty() && !counted) return SQL_SUCCESS;
    bool charColumn = IsCharSqlType(column->iColSqlType);

    int64_t value = 0;
    bool fractionDropped = false;
    if (text.empty()) {
        if (charColumn) return Fail(stmt, ErrState::k22005, kName, "empty value");
    } else if (!ReadShortInteger(text, &value)) {
        Number number = ScanNumber(text);
        if (number.hexadecimal) return Fail(stmt, ErrState::k22005, kName, "hexadecimal number");
        // A numeric or bit column's text is the host's own; what follows its number is not
        // looked at, and a text without a number reads as 0.
        if (!number.found) {
            if (charColumn) return Fail(stmt, ErrState::k22005, kName, "not a number");
        } else if (charColumn && !number.rest.empty()) {
            return Fail(stmt, ErrState::k22005, kName, "text after the number");
        } else if (number.integral) {
            const char* last = number.token.data() + number.token.size();
            auto [ptr, ec] = std::from_chars(number.token.data(), last, value);
            if (ec != std::errc() || ptr != last || value < INT32_MIN || value > INT32_MAX)
                return Fail(stmt, ErrState::k22003, kName, "out of the 32-bit range");
        } else {
            double real = 0;
            if (ReadDouble(number, &real) == Read::OutOfRange)
                return Fail(stmt, ErrState::k22003, kName, "out of range");
            double whole = std::trunc(real);
            if (whole < INT32_MIN || whole > INT32_MAX)
                return Fail(stmt, ErrState::k22003, kName, "out of the 32-bit range");
            fractionDropped = whole != real;
            value = static_cast<int64_t>(whole);
        }
    }

    for (const IntTarget& target : kIntTargets) {
        if (target.cType != fCType) continue;
        if (value < target.low || value > target.high)
            return Fail(stmt, ErrState::k22003, kName, "out of the target's range");
        StoreInt(GetRowValuePtr(stmt, column), value, target.size);
        StoreLength(stmt, column, target.size);
        return fractionDropped ? Warn(stmt) : SQL_SUCCESS;
    }
    return Fail(stmt, ErrState::k07006, kName, "no integer target");
}

int16_t CharToBit(StmtRecord* stmt, COLUMN* column, int16_t fCType) {
    return LevelAtLeast(stmt, HostLevel::kBitDateTimeConversions, "CharToBit")
               ? ConvSqlInt(stmt, column, fCType)
               : SQL_ERROR;
}
int16_t NumToBit(StmtRecord* stmt, COLUMN* column, int16_t fCType) {
    return LevelAtLeast(stmt, HostLevel::kBitDateTimeConversions, "NumToBit")
               ? ConvSqlInt(stmt, column, fCType)
               : SQL_ERROR;
}
int16_t BitToBit(StmtRecord* stmt, COLUMN* column, int16_t fCType) {
    return LevelAtLeast(stmt, HostLevel::kBitDateTimeConversions, "BitToBit")
               ? ConvSqlInt(stmt, column, fCType)
               : SQL_ERROR;
}
int16_t BitToTinyInt(StmtRecord* stmt, COLUMN* column, int16_t fCType) {
    return LevelAtLeast(stmt, HostLevel::kBitDateTimeConversions, "BitToTinyInt")
               ? ConvSqlInt(stmt, column, fCType)
               : SQL_ERROR;
}
int16_t BitToShort(StmtRecord* stmt, COLUMN* column, int16_t fCType) {
    return LevelAtLeast(stmt, HostLevel::kBitDateTimeConversions, "BitToShort")
               ? ConvSqlInt(stmt, column, fCType)
               : SQL_ERROR;
}
int16_t BitToLong(StmtRecord* stmt, COLUMN* column, int16_t fCType) {
    return LevelAtLeast(stmt, HostLevel::kBitDateTimeConversions, "BitToLong")
               ? ConvSqlInt(stmt, column, fCType)
               : SQL_ERROR;
}

int16_t CharToFloat(StmtRecord* stmt, COLUMN* column, int16_t) {
    return ToFloating(stmt, column, "CharToFloat", Family::Char, true);
}
int16_t CharToDouble(StmtRecord* stmt, COLUMN* column, int16_t) {
    return ToFloating(stmt, column, "CharToDouble", Family::Char, false);
}
int16_t NumToFloat(StmtRecord* stmt, COLUMN* column, int16_t) {
    return ToFloating(stmt, column, "NumToFloat", Family::Num, true);
}
int16_t NumToDouble(StmtRecord* stmt, COLUMN* column, int16_t) {
    return ToFloating(stmt, column, "NumToDouble", Family::Num, false);
}
int16_t BitToFloat(StmtRecord* stmt, COLUMN* column, int16_t) {
    if (!LevelAtLeast(stmt, HostLevel::kBitDateTimeConversions, "BitToFloat")) return SQL_ERROR;
    return ToFloating(stmt, column, "BitToFloat", FamilyOf(column->iColSqlType), true);
}
int16_t BitToDouble(StmtRecord* stmt, COLUMN* column, int16_t) {
    if (!LevelAtLeast(stmt, HostLevel::kBitDateTimeConversions, "BitToDouble")) return SQL_ERROR;
    return ToFloating(stmt, column, "BitToDouble", FamilyOf(column->iColSqlType), false);
}

}  // namespace conv
