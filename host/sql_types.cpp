/*
 * Describes SQLite's column types and failures in the driver's terms. Parse splits a declared type
 * into upper-case name words and at most two numbers from its parentheses. SqlTypeForDeclared
 * looks that name up in kDeclaredTypes and lets the numbers override the entry's defaults as its
 * ArgUse allows; an unknown name falls back to the substring rules in kAffinityRules, and then to
 * the VARCHAR(255) default. DisplaySize and OctetLength resolve kDisplayRules against the chosen
 * precision. HostErrorForSqlite maps a SQLite result code, or else its message text, to a host
 * error number.
 */
#include "host/sql_types.h"

#include <sqlite3.h>

#include <string>

namespace velmhost {

namespace {

// What the numbers in a declared type's parentheses mean for it.
enum class ArgUse : uint8_t { None, Length, PrecisionScale, Fraction };

// Each entry is matched by exact name; its precision and scale are defaults that the parenthesised
// numbers may replace, as args says.
struct DeclaredType {
    std::string_view name;  // upper case, words separated by one blank
    SqlType sqlType;
    int32_t precision;
    int16_t scale;
    ArgUse args;
    bool money;
};

constexpr int32_t kLongPrecision = 65535;
constexpr int32_t kVarDefault = 255;
// TIMESTAMP with n fraction digits becomes 20 + n, so TIMESTAMP(3) gives precision 23 and scale 3.
constexpr int32_t kTimestampPrecision = 19;

constexpr DeclaredType kDeclaredTypes[] = {
    {"BIT", kSqlBit, 1, 0, ArgUse::None, false},
    {"BOOL", kSqlBit, 1, 0, ArgUse::None, false},
    {"BOOLEAN", kSqlBit, 1, 0, ArgUse::None, false},
    {"TINYINT", kSqlTinyInt, 3, 0, ArgUse::None, false},
    {"SMALLINT", kSqlSmallInt, 5, 0, ArgUse::None, false},
    {"INTEGER", kSqlInteger, 10, 0, ArgUse::None, false},
    {"INT", kSqlInteger, 10, 0, ArgUse::None, false},
    {"MEDIUMINT", kSqlInteger, 10, 0, ArgUse::None, false},
    {"BIGINT", kSqlBigInt, 19, 0, ArgUse::None, false},
    {"DECIMAL", kSqlDecimal, 18, 0, ArgUse::PrecisionScale, false},
    {"NUMERIC", kSqlNumeric, 18, 0, ArgUse::PrecisionScale, false},
    {"MONEY", kSqlDecimal, 19, 4, ArgUse::None, true},
    {"REAL", kSqlReal, 7, 0, ArgUse::None, false},
    {"FLOAT", kSqlFloat, 15, 0, ArgUse::None, false},
    {"DOUBLE", kSqlDouble, 15, 0, ArgUse::None, false},
    {"DOUBLE PRECISION", kSqlDouble, 15, 0, ArgUse::None, false},
    {"CHAR", kSqlChar, 1, 0, ArgUse::Length, false},
    {"CHARACTER", kSqlChar, 1, 0, ArgUse::Length, false},
    {"NCHAR", kSqlChar, 1, 0, ArgUse::Length, false},
    {"VARCHAR", kSqlVarChar, kVarDefault, 0, ArgUse::Length, false},
    {"NVARCHAR", kSqlVarChar, kVarDefault, 0, ArgUse::Length, false},
    {"CHARACTER VARYING", kSqlVarChar, kVarDefault, 0, ArgUse::Length, false},
    {"TEXT", kSqlLongVarChar, kLongPrecision, 0, ArgUse::None, false},
    {"CLOB", kSqlLongVarChar, kLongPrecision, 0, ArgUse::None, false},
    {"LONG VARCHAR", kSqlLongVarChar, kLongPrecision, 0, ArgUse::None, false},
    {"LONGVARCHAR", kSqlLongVarChar, kLongPrecision, 0, ArgUse::None, false},
    {"BINARY", kSqlBinary, 1, 0, ArgUse::Length, false},
    {"VARBINARY", kSqlVarBinary, kVarDefault, 0, ArgUse::Length, false},
    {"BLOB", kSqlLongVarBinary, kLongPrecision, 0, ArgUse::None, false},
    {"LONG VARBINARY", kSqlLongVarBinary, kLongPrecision, 0, ArgUse::None, false},
    {"LONGVARBINARY", kSqlLongVarBinary, kLongPrecision, 0, ArgUse::None, false},
    {"DATE", kSqlDate, 10, 0, ArgUse::None, false},
    {"TIME", kSqlTime, 8, 0, ArgUse::None, false},
    {"TIMESTAMP", kSqlTimestamp, kTimestampPrecision, 0, ArgUse::Fraction, false},
    {"DATETIME", kSqlTimestamp, kTimestampPrecision, 0, ArgUse::Fraction, false},
};

// SQLite's own rule for a type it does not know by name, in its order.
struct AffinityRule {
    std::string_view contains;
    SqlType sqlType;
    int32_t precision;
};

// Each rule is a substring test, and the first match wins, so order matters: "FLOATING POINT"
// contains INT and becomes INTEGER before FLOA is tried.
constexpr AffinityRule kAffinityRules[] = {
    {"INT", kSqlInteger, 10},
    {"CHAR", kSqlVarChar, kVarDefault},
    {"CLOB", kSqlVarChar, kVarDefault},
    {"TEXT", kSqlVarChar, kVarDefault},
    {"BLOB", kSqlLongVarBinary, kLongPrecision},
    {"REAL", kSqlDouble, 15},
    {"FLOA", kSqlDouble, 15},
    {"DOUB", kSqlDouble, 15},
};

// The negative codes are resolved against the column's precision by Resolve.
struct DisplayRule {
    SqlType sqlType;
    int32_t length;   // -1: the precision; -2: precision + 2
    int32_t display;  // -1: the precision; -2: precision + 2; -3: precision * 2
};

constexpr DisplayRule kDisplayRules[] = {
    {kSqlBit, 1, 1},           {kSqlTinyInt, 1, 4},
    {kSqlSmallInt, 2, 6},      {kSqlInteger, 4, 11},
    {kSqlBigInt, 20, 20},      {kSqlReal, 4, 13},
    {kSqlFloat, 8, 22},        {kSqlDouble, 8, 22},
    {kSqlNumeric, -2, -2},     {kSqlDecimal, -2, -2},
    {kSqlChar, -1, -1},        {kSqlVarChar, -1, -1},
    {kSqlLongVarChar, -1, -1}, {kSqlBinary, -1, -3},
    {kSqlVarBinary, -1, -3},   {kSqlLongVarBinary, -1, -3},
    {kSqlDate, 6, 10},         {kSqlTime, 6, 8},
    {kSqlTimestamp, 16, 23},
};

// Negative codes derive the size from the precision and saturate at INT32_MAX instead of
// overflowing. VARBINARY(100) with display -3 gives 200; DECIMAL(10,2) with -2 gives 12.
int32_t Resolve(int32_t rule, int32_t precision) {
    switch (rule) {
    case -1:
        return precision;
    case -2:
        return precision > INT32_MAX - 2 ? INT32_MAX : precision + 2;
    case -3:
        return precision > INT32_MAX / 2 ? INT32_MAX : precision * 2;
    default:
        return rule;
    }
}

// This handles ASCII only; every other byte, including non-ASCII, passes through unchanged.
char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The declared type split into its name words (upper case, one blank between, UNSIGNED and
// SIGNED taken out) and the numbers in its parentheses.
struct ParsedType {
    std::string name;
    bool isUnsigned = false;
    int32_t args[2] = {-1, -1};
    int argCount = 0;
};

// "int(10) unsigned" yields name "INT", args {10} and isUnsigned. "DECIMAL ( 10 , 2 )" yields name
// "DECIMAL" and args {10, 2}, because blanks before '(' only end a word.
ParsedType Parse(std::string_view declared) {
    ParsedType out;
    size_t i = 0;
    std::string word;
    auto endWord = [&] {
        if (word.empty()) return;
        if (word == "UNSIGNED") {
            out.isUnsigned = true;
        } else if (word != "SIGNED") {
            if (!out.name.empty()) out.name += ' ';
            out.name += word;
        }
        word.clear();
    };
    // Name words stop at the first '('; runs of blanks collapse to one separator, and SIGNED and
    // UNSIGNED are left out of the name.
    for (; i < declared.size() && declared[i] != '('; ++i) {
        if (IsBlank(declared[i]))
            endWord();
        else
            word += Upper(declared[i]);
    }
    endWord();
    // The numbers: digits separated by commas and blanks, up to ')'. Anything else ends them.
    if (i < declared.size()) ++i;
    // At most two numbers are read. A third, or any non-digit, stops the loop with i on that
    // character, and the loop after the parentheses then reads it as part of a word.
    while (i < declared.size() && declared[i] != ')' && out.argCount < 2) {
        while (i < declared.size() && (IsBlank(declared[i]) || declared[i] == ',')) ++i;
        if (i >= declared.size() || declared[i] < '0' || declared[i] > '9') break;
        int64_t value = 0;
        while (i < declared.size() && declared[i] >= '0' && declared[i] <= '9') {
            value = value * 10 + (declared[i] - '0');
            // Clamping each step keeps a long digit run from overflowing int64 and keeps the
            // int32_t cast exact.
            if (value > INT32_MAX) value = INT32_MAX;
            ++i;
        }
        out.args[out.argCount++] = static_cast<int32_t>(value);
    }
    // Words after the parentheses ("INTEGER(10) UNSIGNED").
    for (; i < declared.size(); ++i) {
        // Past the parentheses only UNSIGNED has an effect; other words and ')' are dropped. word
        // starts empty here because endWord cleared it.
        if (IsBlank(declared[i]) || declared[i] == ')') {
            if (word == "UNSIGNED") out.isUnsigned = true;
            word.clear();
        } else {
            word += Upper(declared[i]);
        }
    }
    if (word == "UNSIGNED") out.isUnsigned = true;
    return out;
}

}  // namespace

// An exact name match in kDeclaredTypes returns at once; the affinity rules apply only when no
// name matches.
SqlTypeInfo SqlTypeForDeclared(std::string_view declared) {
    ParsedType parsed = Parse(declared);
    SqlTypeInfo info;
    info.isUnsigned = parsed.isUnsigned;
    for (const DeclaredType& entry : kDeclaredTypes) {
        if (entry.name != parsed.name) continue;
        info.sqlType = entry.sqlType;
        info.precision = entry.precision;
        info.scale = entry.scale;
        info.money = entry.money;
        switch (entry.args) {
        case ArgUse::None:
            break;
        case ArgUse::Length:
            // A missing or zero length keeps the default, so VARCHAR(0) stays at 255 and CHAR
            // alone is 1.
            if (parsed.argCount >= 1 && parsed.args[0] > 0) info.precision = parsed.args[0];
            break;
        case ArgUse::PrecisionScale:
            if (parsed.argCount >= 1 && parsed.args[0] > 0) info.precision = parsed.args[0];
            // The scale is taken only if it does not exceed the precision already chosen:
            // DECIMAL(5,7) keeps scale 0, while DECIMAL(5,2) gets 2.
            if (parsed.argCount >= 2 && parsed.args[1] <= info.precision)
                info.scale = static_cast<int16_t>(parsed.args[1]);
            break;
        case ArgUse::Fraction:
            // Only 1 to 9 fraction digits count; TIMESTAMP(0) or TIMESTAMP(12) keep precision 19
            // and scale 0.
            if (parsed.argCount >= 1 && parsed.args[0] > 0 && parsed.args[0] <= 9) {
                info.scale = static_cast<int16_t>(parsed.args[0]);
                info.precision = kTimestampPrecision + 1 + parsed.args[0];
            }
            break;
        }
        return info;
    }
    for (const AffinityRule& rule : kAffinityRules) {
        if (parsed.name.find(rule.contains) == std::string::npos) continue;
        info.sqlType = rule.sqlType;
        info.precision = rule.precision;
        // "UNSIGNED BIG INT" parses to the name "BIG INT", which is not in kDeclaredTypes; it
        // contains INT and BIG, so it becomes BIGINT with precision 19, still marked unsigned.
        if (rule.sqlType == kSqlInteger && parsed.name.find("BIG") != std::string::npos) {
            info.sqlType = kSqlBigInt;
            info.precision = 19;
        }
        return info;
    }
    // If no rule matched, the type is VARCHAR(255) from SqlTypeInfo's defaults, and only the
    // unsigned flag comes from the text.
    return info;
}

bool IsBinarySqlType(int32_t sqlType) {
    return sqlType == kSqlBinary || sqlType == kSqlVarBinary || sqlType == kSqlLongVarBinary;
}

bool IsCharSqlType(int32_t sqlType) {
    return sqlType == kSqlChar || sqlType == kSqlVarChar || sqlType == kSqlLongVarChar;
}

int32_t DisplaySize(const SqlTypeInfo& type) {
    for (const DisplayRule& rule : kDisplayRules)
        if (rule.sqlType == type.sqlType) return Resolve(rule.display, type.precision);
    // A type with no display rule reports 0.
    return 0;
}

int32_t OctetLength(const SqlTypeInfo& type) {
    for (const DisplayRule& rule : kDisplayRules)
        if (rule.sqlType == type.sqlType) return Resolve(rule.length, type.precision);
    return 0;
}

namespace {

struct MessageRule {
    std::string_view text;  // found anywhere in SQLite's message
    uint32_t hostError;
};

// Checked in order; SQLite reports all of these as SQLITE_ERROR and says which in words.
constexpr MessageRule kMessageRules[] = {
    {"syntax error", kHostErrorSyntax},
    {"incomplete input", kHostErrorSyntax},
    {"unrecognized token", kHostErrorSyntax},
    {"no such function", kHostErrorSyntax},
    {"wrong number of arguments", kHostErrorSyntax},
    {"ambiguous column name", kHostErrorSyntax},
    {"no such table", 1708},
    {"no such view", 1708},
    {"no such column", 1709},
    {"no such index", 1768},
    {"duplicate column name", 1716},
    {"values for", 1720},
    {"values were supplied", 1720},
};

struct CodeRule {
    int primaryCode;
    uint32_t hostError;
};

// These are compared with the primary code only, so every extended code maps the same way as its
// primary code.
constexpr CodeRule kCodeRules[] = {
    {SQLITE_CONSTRAINT, 1702}, {SQLITE_MISMATCH, 1722}, {SQLITE_BUSY, 1788}, {SQLITE_LOCKED, 1788},
    {SQLITE_READONLY, 1721},   {SQLITE_PERM, 1721},     {SQLITE_AUTH, 1721},
};

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

// The primary code is the low byte of the extended code. Code rules are checked before any text,
// so a constraint failure maps to 1702 whatever its message says. "index x already exists" gives
// 1776, and any other "already exists" gives 1717.
uint32_t HostErrorForSqlite(int extendedCode, std::string_view message) {
    int primary = extendedCode & 0xFF;
    for (const CodeRule& rule : kCodeRules)
        if (rule.primaryCode == primary) return rule.hostError;
    if (message.find("already exists") != std::string_view::npos) {
        if (StartsWith(message, "index ")) return 1776;
        return 1717;
    }
    for (const MessageRule& rule : kMessageRules)
        if (message.find(rule.text) != std::string_view::npos) return rule.hostError;
    return kHostErrorSqlFailed;
}

}  // namespace velmhost
