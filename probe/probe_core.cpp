/*
 * Turns drvprobe's command line into ProbeOptions and builds the text the session prints, with no
 * ODBC calls. ParseArgs walks argv once, then checks the -c length through ConnectionStringIn and
 * classifies the -s text. ConnectionStringIn and MaxConnStrValue share one size sum, so a value is
 * refused exactly when the built string would not fit. HeadingCell and ValueCell both clamp their
 * width through CellWidth.
 */
#include "probe/probe_core.h"

#include "driver/common/password_mask.h"

#include <sql.h>

#include <algorithm>

namespace drvprobe {
namespace {

bool IsLetterOrDigit(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

// Only text is upper-cased, so prefix must already be upper case; leading blanks are not skipped,
// so " CREATE TABLE t" matches nothing.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (Upper(text[i]) != prefix[i]) return false;
    return true;
}

struct ClassPrefix {
    std::string_view prefix;  // upper case
    StatementClass statementClass;
};

// Checked in this order; the first match wins.
constexpr ClassPrefix kClassPrefixes[] = {
    {"CREATE TABLE", StatementClass::kCreate}, {"DROP TABLE", StatementClass::kDrop},
    {"INSERT INTO", StatementClass::kInsert},  {"UPDATE", StatementClass::kUpdate},
    {"DELETE FROM", StatementClass::kDelete},
};

struct ClassMessage {
    StatementClass statementClass;
    const char* format;  // %s takes the row count
    bool counted;
};

constexpr ClassMessage kClassMessages[] = {
    {StatementClass::kCreate, "Table created.\n", false},
    {StatementClass::kDrop, "Table dropped.\n", false},
    {StatementClass::kInsert, "%s Rows inserted.\n", true},
    {StatementClass::kUpdate, "%s Rows updated.\n", true},
    {StatementClass::kDelete, "%s Rows deleted.\n", true},
};

// Copies every character except each %s, which takes value: "%s Rows inserted." with "3" gives "3
// Rows inserted.".
std::string Format(const char* format, std::string_view value) {
    std::string out;
    for (const char* p = format; *p; ++p) {
        if (p[0] == '%' && p[1] == 's') {
            out.append(value);
            ++p;
        } else {
            out += *p;
        }
    }
    return out;
}

}  // namespace

std::string UsageText() {
    std::string text;
    for (const char* line : kUsageLines) text += line;
    return text;
}

// The first matching prefix decides: "delete from t" gives kDelete, but "DELETE t" gives kNone
// since the entry needs DELETE FROM.
StatementClass ClassifyStatement(std::string_view sql) {
    for (const ClassPrefix& entry : kClassPrefixes)
        if (StartsWithNoCase(sql, entry.prefix)) return entry.statementClass;
    return StatementClass::kNone;
}

// Words not starting with '-' are skipped, and a repeated option replaces the earlier one. Each
// case checks opt.verbose as it runs, so "-v -d X" reports the DSN and "-d X -v" does not.
ParseResult ParseArgs(int argc, const char* const* argv) {
    ParseResult result;
    ProbeOptions& opt = result.options;
    // Marks a usage error for an early return; the report gathered so far stays in the result.
    auto usage = [&result]() -> ParseResult& {
        result.outcome = ParseOutcome::kUsage;
        return result;
    };

    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg.empty() || arg[0] != '-') continue;
        // Only the second character counts, so "-vx" acts as -v and a bare "-" falls to usage.
        char letter = arg.size() > 1 ? arg[1] : '\0';

        const char* value = nullptr;
        if (letter == 'd' || letter == 'c' || letter == 's' || letter == 'u') {
            if (letter == 'd' && opt.connStrGiven) return usage();
            if (letter == 'c' && opt.dsnGiven) return usage();
            // "-dX" carries its value in the same word; "-d X" takes the next word, and i moves
            // past it so it is not read as an option.
            if (arg.size() > 2) {
                value = argv[i] + 2;
            } else {
                if (i + 1 >= argc) return usage();
                value = argv[++i];
            }
            // A value must start with an ASCII letter or digit, so "-d -v" is usage, as is an
            // empty next word.
            if (!IsLetterOrDigit(value[0])) return usage();
        }

        switch (letter) {
        case 'd':
            opt.dsnGiven = true;
            opt.dsn = value;
            if (opt.verbose) result.output += "Found DSN '" + std::string(value) + "'\n";
            break;
        case 'c':
            opt.connStrGiven = true;
            opt.connStr = value;
            if (opt.verbose) result.output += "Found CONSTR '" + MaskConnectString(value) + "'\n";
            break;
        case 's':
            opt.sql = value;
            if (opt.verbose) result.output += "Found SQL statement '" + std::string(value) + "'\n";
            break;
        case 'u': {
            std::string_view text = value;
            // Splits at the first comma: "bob,pw" gives user bob and password pw, "bob," an empty
            // password, "bob" none, and "a,b,c" the password b,c.
            size_t comma = text.find(',');
            opt.hasUserId = true;
            opt.userId = std::string(text.substr(0, comma));
            if (comma == std::string_view::npos)
                opt.password.reset();
            else
                opt.password = std::string(text.substr(comma + 1));
            if (opt.verbose) {
                // The mask stands in whether or not a password was given, so the line does
                // not even tell that much.
                result.output += "Found UserId, argv=" + MaskLogonText(text) + "\n";
                result.output += "UserId=" + opt.userId + "~" + std::string(kPasswordMask) + "\n";
            }
            break;
        }
        case 'p':
            opt.properties = true;
            if (opt.verbose) result.output += "Found Properties '1'\n";
            break;
        case 'e':
            opt.envCount = 2;
            if (opt.verbose) result.output += "Found 'Environments '2'\n";
            break;
        case 'v':
            opt.verbose = true;
            result.output += "Found Verbose '1'\n";
            break;
        default:
            return usage();
        }
    }

    // Refused rather than cut: a cut string could end inside a value and connect with
    // something the user never wrote.
    if (opt.connStrGiven && !ConnectionStringIn(opt.connStr)) {
        result.outcome = ParseOutcome::kRefused;
        result.output += "The connection string is too long: at most " +
                         std::to_string(MaxConnStrValue()) + " characters may follow -c.\n";
        return result;
    }
    // With -p and a data source no -s is needed; the statement class stays kNone.
    if (opt.properties && (opt.dsnGiven || opt.connStrGiven)) {
        result.outcome = ParseOutcome::kRun;
        return result;
    }
    if (!(opt.dsnGiven || opt.connStrGiven) || !opt.sql) return usage();
    opt.statementClass = ClassifyStatement(opt.sql);
    result.outcome = ParseOutcome::kRun;
    return result;
}

// The input buffer less its NUL, the 8 characters of DRIVER=; and the 20-character driver name:
// 512 - 1 - 8 - 20 = 483.
size_t MaxConnStrValue() {
    return kConnStrInSize - 1 - std::string_view("DRIVER=;").size() - kDriverName.size();
}

// A 483-character value builds a 511-character string that fits with its NUL; 484 characters give
// none.
std::optional<std::string> ConnectionStringIn(std::string_view value) {
    if (value.size() > MaxConnStrValue()) return std::nullopt;
    std::string text = "DRIVER=";
    text.append(kDriverName);
    text += ';';
    text.append(value);
    return text;
}

size_t CellWidth(int64_t displaySize) {
    if (displaySize < 0) return 0;
    if (displaySize > static_cast<int64_t>(kMaxCellWidth)) return kMaxCellWidth;
    return static_cast<size_t>(displaySize);
}

// Name ID at size 5 gives "ID... "; name CUSTOMER at size 4 gives "CUST ".
std::string HeadingCell(std::string_view name, int64_t displaySize) {
    size_t width = CellWidth(displaySize);
    std::string cell(width, '.');
    cell.replace(0, std::min(name.size(), width), name.substr(0, width));
    cell += ' ';
    return cell;
}

std::string ValueCell(const char* buffer, size_t bufferSize, int64_t indicator,
                      int64_t displaySize) {
    size_t width = CellWidth(displaySize);
    std::string cell(width, ' ');
    if (indicator != SQL_NULL_DATA && buffer && bufferSize > 0) {
        // The driver wrote at most bufferSize - 1 characters and a NUL; the indicator may be
        // the whole value's length, larger than what arrived, or SQL_NO_TOTAL.
        size_t received = bufferSize - 1;
        // Indicator 3 keeps 3 characters; SQL_NO_TOTAL or a length of bufferSize - 1 or more keeps
        // bufferSize - 1.
        if (indicator >= 0 && static_cast<uint64_t>(indicator) < received)
            received = static_cast<size_t>(indicator);
        std::string_view text(buffer, received);
        size_t nul = text.find('\0');
        if (nul != std::string_view::npos) text = text.substr(0, nul);
        // "abc" at width 5 gives abc and three blanks, the last being the separator; at width 2 it
        // gives "ab ".
        text = text.substr(0, width);
        cell.replace(0, text.size(), text);
    }
    cell += ' ';
    return cell;
}

// kInsert with 3 gives "3 Rows inserted."; kCreate ignores the count; kNone matches no entry and
// gives an empty string.
std::string RowCountMessage(StatementClass statementClass, int64_t rowCount) {
    for (const ClassMessage& entry : kClassMessages) {
        if (entry.statementClass != statementClass) continue;
        return Format(entry.format, entry.counted ? std::to_string(rowCount) : std::string());
    }
    return {};
}

}  // namespace drvprobe
