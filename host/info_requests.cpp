#include "host/info_requests.h"

#include "host/requests.h"

#include <cstdio>
#include <iterator>
#include <string>

namespace velmhost {

namespace {

// Where a default's value text comes from: the table, the session itself, or for what came
// with scrollable cursors the table's second text from HostLevel::kScrollCursors on.
enum class InfoSource { Fixed, System, User, Level, Scrolling };

struct InfoDefault {
    uint16_t type;
    char letter;
    const char* text;
    InfoSource source = InfoSource::Fixed;
    const char* scrollingText = nullptr;  // InfoSource::Scrolling, from kScrollCursors on
};

// What the host says about itself. The letter follows the width ODBC gives each type: the
// driver writes 2 bytes for 'I' and 4 for 'L' and 'M' into the caller's buffer, so a type
// whose buffer is 16 bits must never be answered with 'L'. The values describe the SQLite
// engine behind the emulator.
constexpr InfoDefault kInfoDefaults[] = {
    {1, 'I', "0"},  // SQL_ACTIVE_STATEMENTS: no limit
    // Below 27 rows come only forward. From 27 the block fetch moves its window by every
    // fetch type but bookmarks and resume: next, first, last, prior, absolute, relative.
    {8, 'M', "1", InfoSource::Scrolling, "3F"},  // SQL_FETCH_DIRECTION
    {9, 'I', "1"},                               // SQL_ODBC_API_CONFORMANCE: level 1
    {11, 'S', "N"},                              // SQL_ROW_UPDATES
    {12, 'I', "1"},                              // SQL_ODBC_SAG_CLI_CONFORMANCE
    {13, 'S', "VELMORA"},                        // SQL_SERVER_NAME
    {14, 'S', "\\"},                             // SQL_SEARCH_PATTERN_ESCAPE
    {15, 'I', "1"},                              // SQL_ODBC_SQL_CONFORMANCE: core
    {16, 'S', "", InfoSource::System},           // SQL_DATABASE_NAME: the host system logged on to
    {17, 'S', "Velmora"},                        // SQL_DBMS_NAME
    {18, 'S', "", InfoSource::Level},            // SQL_DBMS_VER: "LL.00.0000" from the host level
    {19, 'S', "Y"},                              // SQL_ACCESSIBLE_TABLES
    {20, 'S', "Y"},                              // SQL_ACCESSIBLE_PROCEDURES
    {21, 'S', "N"},                              // SQL_PROCEDURES
    {22, 'I', "0"},                              // SQL_CONCAT_NULL_BEHAVIOR: null
    // A commit leaves SQLite's cursors where they are; a rollback aborts them.
    {23, 'I', "2"},    // SQL_CURSOR_COMMIT_BEHAVIOR: preserve
    {24, 'I', "1"},    // SQL_CURSOR_ROLLBACK_BEHAVIOR: close
    {25, 'S', "N"},    // SQL_DATA_SOURCE_READ_ONLY
    {26, 'L', "8"},    // SQL_DEFAULT_TXN_ISOLATION: serializable
    {27, 'S', "Y"},    // SQL_EXPRESSIONS_IN_ORDERBY
    {28, 'I', "4"},    // SQL_IDENTIFIER_CASE: mixed, compared without case
    {29, 'S', "\""},   // SQL_IDENTIFIER_QUOTE_CHAR
    {30, 'I', "128"},  // SQL_MAX_COLUMN_NAME_LEN
    {31, 'I', "18"},   // SQL_MAX_CURSOR_NAME_LEN
    {32, 'I', "128"},  // SQL_MAX_OWNER_NAME_LEN
    {33, 'I', "128"},  // SQL_MAX_PROCEDURE_NAME_LEN
    // No qualifiers: 0, which the driver turns into its default limit.
    {34, 'I', "0"},          // SQL_MAX_QUALIFIER_NAME_LEN
    {35, 'I', "128"},        // SQL_MAX_TABLE_NAME_LEN
    {36, 'S', "N"},          // SQL_MULT_RESULT_SETS
    {37, 'S', "Y"},          // SQL_MULTIPLE_ACTIVE_TXN
    {38, 'S', "Y"},          // SQL_OUTER_JOINS
    {39, 'S', "owner"},      // SQL_OWNER_TERM
    {40, 'S', "procedure"},  // SQL_PROCEDURE_TERM
    {41, 'S', ""},           // SQL_QUALIFIER_NAME_SEPARATOR
    {42, 'S', ""},           // SQL_QUALIFIER_TERM
    {43, 'M', "1"},          // SQL_SCROLL_CONCURRENCY: read only
    // From 27 the block fetch scrolls over the whole result read at its first call: a static
    // cursor, whatever cursor type the statement asked for. Keyset-driven and dynamic cursors,
    // which would see other changes when scrolling, are not claimed.
    {44, 'M', "1", InfoSource::Scrolling, "11"},  // SQL_SCROLL_OPTIONS: forward only, static
    {45, 'S', "table"},                           // SQL_TABLE_TERM
    {46, 'I', "2"},                               // SQL_TXN_CAPABLE: all statements
    {47, 'S', "", InfoSource::User},              // SQL_USER_NAME: the logon's user
    {48, 'M', "0"},                               // SQL_CONVERT_FUNCTIONS
    // The scalar functions of {fn ...}: the escape renames a few and passes every other name
    // to SQLite as it stands, so a bit stands only for a function that SQLite runs under the
    // ODBC name with the ODBC meaning. Left out although SQLite knows the name: ATAN2 (SQLite
    // takes y before x), LOG (base 10 in SQLite, natural in ODBC), ROUND (SQLite ignores a
    // negative precision) and LENGTH (SQLite counts trailing blanks).
    // ABS ACOS ASIN ATAN CEILING COS EXP FLOOR MOD SIGN SIN SQRT TAN PI DEGREES LOG10 POWER
    // RADIANS
    {49, 'M', "3DFB6F"},  // SQL_NUMERIC_FUNCTIONS
    // LTRIM LCASE REPLACE RTRIM SUBSTRING UCASE CHAR SOUNDEX
    {50, 'M', "25D48"},  // SQL_STRING_FUNCTIONS
    {51, 'M', "4"},      // SQL_SYSTEM_FUNCTIONS: IFNULL
    {52, 'M', "203"},    // SQL_TIMEDATE_FUNCTIONS: NOW CURDATE CURTIME
    // {fn CONVERT(...)} reaches SQLite as a function it does not have: no conversion at all.
    {53, 'M', "0"},      // SQL_CONVERT_BIGINT
    {54, 'M', "0"},      // SQL_CONVERT_BINARY
    {55, 'M', "0"},      // SQL_CONVERT_BIT
    {56, 'M', "0"},      // SQL_CONVERT_CHAR
    {57, 'M', "0"},      // SQL_CONVERT_DATE
    {58, 'M', "0"},      // SQL_CONVERT_DECIMAL
    {59, 'M', "0"},      // SQL_CONVERT_DOUBLE
    {60, 'M', "0"},      // SQL_CONVERT_FLOAT
    {61, 'M', "0"},      // SQL_CONVERT_INTEGER
    {62, 'M', "0"},      // SQL_CONVERT_LONGVARCHAR
    {63, 'M', "0"},      // SQL_CONVERT_NUMERIC
    {64, 'M', "0"},      // SQL_CONVERT_REAL
    {65, 'M', "0"},      // SQL_CONVERT_SMALLINT
    {66, 'M', "0"},      // SQL_CONVERT_TIME
    {67, 'M', "0"},      // SQL_CONVERT_TIMESTAMP
    {68, 'M', "0"},      // SQL_CONVERT_TINYINT
    {69, 'M', "0"},      // SQL_CONVERT_VARBINARY
    {70, 'M', "0"},      // SQL_CONVERT_VARCHAR
    {71, 'M', "0"},      // SQL_CONVERT_LONGVARBINARY
    {72, 'M', "8"},      // SQL_TXN_ISOLATION_OPTION: serializable
    {73, 'S', "N"},      // SQL_ODBC_SQL_OPT_IEF
    {74, 'I', "2"},      // SQL_CORRELATION_NAME: any
    {75, 'I', "1"},      // SQL_NON_NULLABLE_COLUMNS: NOT NULL allowed
    {78, 'M', "0"},      // SQL_LOCK_TYPES
    {79, 'M', "0"},      // SQL_POS_OPERATIONS
    {80, 'M', "0"},      // SQL_POSITIONED_STATEMENTS
    {81, 'M', "3"},      // SQL_GETDATA_EXTENSIONS: any column, any order
    {82, 'M', "0"},      // SQL_BOOKMARK_PERSISTENCE
    {83, 'M', "0"},      // SQL_STATIC_SENSITIVITY
    {84, 'I', "0"},      // SQL_FILE_USAGE: not a single-tier driver
    {85, 'I', "1"},      // SQL_NULL_COLLATION: nulls sort low
    {86, 'M', "1"},      // SQL_ALTER_TABLE: add column
    {87, 'S', "Y"},      // SQL_COLUMN_ALIAS
    {88, 'I', "2"},      // SQL_GROUP_BY: contains the select list
    {89, 'S', ""},       // SQL_KEYWORDS
    {90, 'S', "N"},      // SQL_ORDER_BY_COLUMNS_IN_SELECT
    {91, 'M', "0"},      // SQL_OWNER_USAGE
    {92, 'M', "0"},      // SQL_QUALIFIER_USAGE
    {93, 'I', "4"},      // SQL_QUOTED_IDENTIFIER_CASE: mixed
    {94, 'S', ""},       // SQL_SPECIAL_CHARACTERS
    {95, 'M', "1F"},     // SQL_SUBQUERIES: comparison, exists, in, quantified, correlated
    {96, 'M', "3"},      // SQL_UNION: union, union all
    {97, 'I', "0"},      // SQL_MAX_COLUMNS_IN_GROUP_BY
    {98, 'I', "0"},      // SQL_MAX_COLUMNS_IN_INDEX
    {99, 'I', "0"},      // SQL_MAX_COLUMNS_IN_ORDER_BY
    {100, 'I', "2000"},  // SQL_MAX_COLUMNS_IN_SELECT
    {101, 'I', "2000"},  // SQL_MAX_COLUMNS_IN_TABLE
    {102, 'L', "0"},     // SQL_MAX_INDEX_SIZE
    {103, 'S', "Y"},     // SQL_MAX_ROW_SIZE_INCLUDES_LONG
    {104, 'L', "0"},     // SQL_MAX_ROW_SIZE
    {105, 'L', "0"},     // SQL_MAX_STATEMENT_LEN
    {106, 'I', "64"},    // SQL_MAX_TABLES_IN_SELECT
    {107, 'I', "128"},   // SQL_MAX_USER_NAME_LEN
    {108, 'L', "0"},     // SQL_MAX_CHAR_LITERAL_LEN
    {109, 'M', "0"},     // SQL_TIMEDATE_ADD_INTERVALS
    {110, 'M', "0"},     // SQL_TIMEDATE_DIFF_INTERVALS
    {111, 'S', "N"},     // SQL_NEED_LONG_DATA_LEN
    {112, 'L', "0"},     // SQL_MAX_BINARY_LITERAL_LEN
    {113, 'S', "Y"},     // SQL_LIKE_ESCAPE_CLAUSE
    {114, 'I', "0"},     // SQL_QUALIFIER_LOCATION: no qualifiers
    {1000, 'S', ""},     // the null text of shared tables: none
    // SQL_OJ_CAPABILITIES under its ODBC 2 number (ODBC 3 moved it to 115), the one type
    // above 1000 that the driver passes on: left, full, nested, inner, all comparison
    // operators.
    {65003, 'M', "6D"},
};

constexpr bool UniqueTypes() {
    for (size_t i = 0; i < std::size(kInfoDefaults); ++i)
        for (size_t j = i + 1; j < std::size(kInfoDefaults); ++j)
            if (kInfoDefaults[i].type == kInfoDefaults[j].type) return false;
    return true;
}
static_assert(UniqueTypes(), "one default per information type");

constexpr bool ScrollingHaveTheirSecondText() {
    for (const InfoDefault& entry : kInfoDefaults)
        if ((entry.source == InfoSource::Scrolling) != (entry.scrollingText != nullptr))
            return false;
    return true;
}
static_assert(ScrollingHaveTheirSecondText(), "a second text exactly for the scrolling answers");

constexpr std::string_view kInfoLetters = "ILMS";

std::string DefaultText(const InfoDefault& entry, const SessionContext& session) {
    switch (entry.source) {
    case InfoSource::System:
        return session.system;
    case InfoSource::User:
        return session.user;
    case InfoSource::Level: {
        char text[16];
        std::snprintf(text, sizeof text, "%02u.00.0000", session.level);
        return text;
    }
    case InfoSource::Scrolling:
        return session.level >= HostLevel::kScrollCursors ? entry.scrollingText : entry.text;
    case InfoSource::Fixed:
        break;
    }
    return entry.text;
}

HostReply InfoReply(char letter, std::string_view text) {
    std::vector<uint8_t> data;
    data.reserve(text.size() + 1);
    data.push_back(static_cast<uint8_t>(letter));
    data.insert(data.end(), text.begin(), text.end());
    return SuccessReply(std::move(data));
}

}  // namespace

bool ParseInfoOverride(std::string_view text, std::vector<InfoValue>& into, std::string& error) {
    ByteReader reader(text);
    auto typeText = reader.Field('=');
    auto type = typeText ? ParseDecimal(*typeText, UINT16_MAX) : std::nullopt;
    auto letter = type ? reader.U8() : std::nullopt;
    if (!letter || kInfoLetters.find(static_cast<char>(*letter)) == std::string_view::npos) {
        error =
            "expected TYPE=LETTERvalue with TYPE 0 to 65535 and LETTER one of I, L, M, S, "
            "got '" +
            std::string(text) + "'";
        return false;
    }
    for (const InfoValue& known : into) {
        if (known.type == *type) {
            error = "information type " + std::to_string(*type) + " is given twice";
            return false;
        }
    }
    into.push_back(
        {static_cast<uint16_t>(*type), static_cast<char>(*letter), ToString(reader.Rest())});
    return true;
}

HostReply GetInfo(SessionContext& session, Bytes body) {
    ByteReader reader(body);
    auto type = reader.DecimalField(kFieldEnd);
    if (!type || !reader.AtEnd()) return MalformedRequest(HostFn::kInfo, "expected type FE");
    for (const InfoValue& value : session.info)
        if (value.type == *type) return InfoReply(value.letter, value.text);
    for (const InfoDefault& entry : kInfoDefaults)
        if (entry.type == *type) return InfoReply(entry.letter, DefaultText(entry, session));
    return ErrorReply(kHostErrorUnknownInfoType,
                      "Information type " + std::to_string(*type) + " is not known");
}

}  // namespace velmhost
