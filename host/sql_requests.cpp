#include "host/sql_requests.h"

#include "host/fetch_requests.h"
#include "host/option_requests.h"
#include "host/sql_types.h"

#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <vector>

namespace velmhost {

namespace {

constexpr uint8_t kRequestEnd = 0xFF;

// Flag word of a result column, as the driver reads it.
enum ColumnFlag : uint32_t {
    kFlagUnsigned = 1u << 31,
    kFlagUpdatableKnown = 1u << 30,
    kFlagUpdatable = 1u << 29,
    kFlagNullableKnown = 1u << 28,
    kFlagNullable = 1u << 27,
    kFlagCaseSensitive = 1u << 26,
    kFlagSearchableShift = 24,  // two bits
    kFlagAutoIncrement = 1u << 23,
    kFlagMoney = 1u << 22,
    kFlagSharedTable = 1u << 21,  // below level 26 a NULL comes as the session's null text
};
constexpr uint32_t kSearchable = 3;     // SQL_SEARCHABLE
constexpr uint32_t kAllExceptLike = 2;  // SQL_ALL_EXCEPT_LIKE

HostReply SqliteFailure(sqlite3* db, int rc) {
    const char* message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    int code = db ? sqlite3_extended_errcode(db) : rc;
    return ErrorReply(HostErrorForSqlite(code, message), message);
}

HostReply NoData() {
    HostReply reply;
    reply.qualifier = StatusArea(ReplyClass::kNoData, 0);
    return reply;
}

// `plan FE`, the whole body of the requests that name only a plan.
std::optional<uint32_t> PlanOnly(Bytes body) {
    ByteReader reader(body);
    auto plan = reader.DecimalField(kFieldEnd);
    if (!plan || !reader.AtEnd()) return std::nullopt;
    return plan;
}

void PutText(std::vector<uint8_t>& out, std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
}
void PutField(std::vector<uint8_t>& out, std::string_view text) {
    PutText(out, text);
    out.push_back(0);
}
void PutNumber(std::vector<uint8_t>& out, int64_t value) { PutField(out, std::to_string(value)); }

std::string Hex32(uint32_t value) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out(8, '0');
    for (int i = 7; i >= 0; --i, value >>= 4) out[static_cast<size_t>(i)] = kDigits[value & 0xF];
    return out;
}

bool SameWord(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [&](char x, char y) { return lower(x) == lower(y); });
}

// ---- describing a prepared statement --------------------------------------------------------

struct ColumnDescription {
    std::string table;
    std::string name;
    SqlTypeInfo type;
    uint32_t flags = 0;
};

// A column without a declared type is an expression. Its type shows only in a value, so a
// query that can run without parameters and change nothing is stepped once to look at its first
// row; otherwise (and for a NULL) it stays the default text type.
// An integer value that needs more than 32 bits, told apart from SQLite's storage classes.
constexpr int kWideInteger = 100;

std::vector<int> PeekValueTypes(sqlite3_stmt* stmt) {
    int columns = sqlite3_column_count(stmt);
    std::vector<int> types(static_cast<size_t>(columns), SQLITE_NULL);
    // BEGIN and COMMIT count as read-only too, but have no columns and must not run here.
    bool untyped = false;
    for (int i = 0; i < columns; ++i) untyped = untyped || !sqlite3_column_decltype(stmt, i);
    if (!untyped || !sqlite3_stmt_readonly(stmt) || sqlite3_bind_parameter_count(stmt) != 0)
        return types;
    if (sqlite3_step(stmt) == SQLITE_ROW) {
        for (int i = 0; i < columns; ++i) {
            int type = sqlite3_column_type(stmt, i);
            sqlite3_int64 value = type == SQLITE_INTEGER ? sqlite3_column_int64(stmt, i) : 0;
            if (value < INT32_MIN || value > INT32_MAX) type = kWideInteger;
            types[static_cast<size_t>(i)] = type;
        }
    }
    sqlite3_reset(stmt);
    return types;
}

SqlTypeInfo TypeOfValue(int storageClass) {
    SqlTypeInfo info;
    switch (storageClass) {
    case SQLITE_INTEGER:
        info.sqlType = kSqlInteger;
        info.precision = 10;
        break;
    case kWideInteger:
        info.sqlType = kSqlBigInt;
        info.precision = 19;
        break;
    case SQLITE_FLOAT:
        info.sqlType = kSqlDouble;
        info.precision = 15;
        break;
    case SQLITE_BLOB:
        info.sqlType = kSqlLongVarBinary;
        info.precision = 65535;
        break;
    default:
        break;
    }
    return info;
}

ColumnDescription DescribeColumn(sqlite3* db, sqlite3_stmt* stmt, int i, int peekedType) {
    ColumnDescription column;
    const char* name = sqlite3_column_name(stmt, i);
    column.name = name ? name : "";
    const char* table = sqlite3_column_table_name(stmt, i);
    const char* origin = sqlite3_column_origin_name(stmt, i);
    const char* database = sqlite3_column_database_name(stmt, i);
    const char* declared = sqlite3_column_decltype(stmt, i);

    const char* collation = nullptr;
    int notNull = 0, primaryKey = 0, autoIncrement = 0;
    bool fromTable =
        table && origin &&
        sqlite3_table_column_metadata(db, database, table, origin, nullptr, &collation, &notNull,
                                      &primaryKey, &autoIncrement) == SQLITE_OK;
    if (declared) {
        column.type = SqlTypeForDeclared(declared);
    } else if (!fromTable) {
        column.type = TypeOfValue(peekedType);
    }
    if (fromTable) column.table = table;

    uint32_t flags = 0;
    if (column.type.isUnsigned) flags |= kFlagUnsigned;
    if (column.type.money) flags |= kFlagMoney;
    // A table's column can be written through; an expression cannot.
    flags |= kFlagUpdatableKnown;
    if (fromTable) flags |= kFlagUpdatable;
    if (fromTable) {
        // The only column SQLite keeps from being NULL without NOT NULL is the rowid alias, an
        // INTEGER PRIMARY KEY, which also numbers new rows by itself.
        bool rowidAlias = primaryKey && declared && SameWord(declared, "INTEGER");
        flags |= kFlagNullableKnown;
        if (!notNull && !rowidAlias) flags |= kFlagNullable;
        if (rowidAlias || autoIncrement) flags |= kFlagAutoIncrement;
    }
    if (IsCharSqlType(column.type.sqlType) && !(collation && SameWord(collation, "NOCASE")))
        flags |= kFlagCaseSensitive;
    uint32_t searchable = IsBinarySqlType(column.type.sqlType) ? kAllExceptLike : kSearchable;
    flags |= searchable << kFlagSearchableShift;
    column.flags = flags;
    return column;
}

// The prepare reply: plan, a byte, then NUL-closed fields.
HostReply DescribeStatement(const SessionContext& session, const PlanRecord& plan) {
    sqlite3_stmt* stmt = plan.stmt.get();
    bool withParams = session.level >= HostLevel::kHostParamCount;
    std::vector<uint8_t> data{plan.number, 0};
    if (withParams) PutNumber(data, sqlite3_bind_parameter_count(stmt));
    int columns = sqlite3_column_count(stmt);
    PutNumber(data, columns);
    std::vector<int> peeked = PeekValueTypes(stmt);
    for (int i = 0; i < columns; ++i) {
        ColumnDescription column =
            DescribeColumn(session.db.get(), stmt, i, peeked[static_cast<size_t>(i)]);
        if (IsSharedTable(column.table)) column.flags |= kFlagSharedTable;
        PutNumber(data, i + 1);
        PutField(data, "");  // SQLite has no owners
        PutField(data, column.table);
        PutField(data, column.name);
        PutField(data, column.name);  // the label: the name or the alias the query gave
        PutNumber(data, column.type.sqlType);
        PutNumber(data, column.type.precision);
        PutNumber(data, column.type.scale);
        PutField(data, Hex32(column.flags));
        if (withParams) {
            // Display size, length in bytes, and the radix of a number (0 for other types).
            PutNumber(data, DisplaySize(column.type));
            PutNumber(data, OctetLength(column.type));
            bool numeric = !IsCharSqlType(column.type.sqlType) &&
                           !IsBinarySqlType(column.type.sqlType) &&
                           column.type.sqlType != kSqlDate && column.type.sqlType != kSqlTime &&
                           column.type.sqlType != kSqlTimestamp;
            PutNumber(data, numeric ? 10 : 0);
        }
    }
    return SuccessReply(std::move(data));
}

// ---- compiling and running -----------------------------------------------------------------

// Compiles the next statement of `text` onto the plan and keeps what follows it. Texts made
// only of blanks, comments and semicolons compile to nothing: *compiled stays false.
std::optional<HostReply> CompileNext(SessionContext& session, PlanRecord& plan,
                                     std::string_view text, bool* compiled) {
    *compiled = false;
    sqlite3* db = session.db.get();
    if (!db) return ErrorReply(kHostErrorSqlFailed, "The session has no database");
    // SQLite would stop at a NUL and take the rest for the tail of the text over and over.
    if (text.find('\0') != std::string_view::npos)
        return ErrorReply(kHostErrorSyntax, "The statement text holds a NUL byte");
    while (!text.empty()) {
        sqlite3_stmt* raw = nullptr;
        const char* tail = nullptr;
        int rc = sqlite3_prepare_v2(db, text.data(), static_cast<int>(text.size()), &raw, &tail);
        if (rc != SQLITE_OK) {
            sqlite3_finalize(raw);
            return SqliteFailure(db, rc);
        }
        size_t used = tail ? static_cast<size_t>(tail - text.data()) : text.size();
        if (used == 0 || used > text.size()) used = text.size();
        text.remove_prefix(used);
        if (raw) {
            plan.stmt.reset(raw);
            plan.pendingSql.assign(text);
            *compiled = true;
            return std::nullopt;
        }
    }
    plan.pendingSql.clear();
    return std::nullopt;
}

std::optional<HostReply> CompileText(SessionContext& session, PlanRecord& plan,
                                     std::string_view text) {
    plan.ClearStatement();
    auto native = ConvertEscapes(text);
    if (!native) return ErrorReply(kHostErrorSyntax, "An escape clause of the text cannot be read");
    auto positioned = ResolveCurrentOf(session, *native);
    if (positioned.failed) return positioned.failed;
    bool compiled = false;
    if (auto failed = CompileNext(session, plan, positioned.text, &compiled)) return failed;
    if (!compiled) return ErrorReply(kHostErrorSyntax, "The text holds no statement");
    return std::nullopt;
}

// Prepares on a new plan, which is given back when the text does not compile.
HostReply PrepareOnNewPlan(SessionContext& session, Bytes body) {
    ForgetDroppedPlans(session);
    auto number = session.plans.Allocate();
    if (!number)
        return ErrorReply(kHostErrorNoFreePlan, "All 255 access plans of the session are in use");
    PlanRecord& plan = *session.plans.Find(*number);
    if (auto failed = CompileText(session, plan, AsText(body))) {
        session.plans.Drop(*number);
        return *failed;
    }
    return DescribeStatement(session, plan);
}

bool BindParams(sqlite3_stmt* stmt, const PlanRecord& plan) {
    static const char kEmpty[] = "";
    sqlite3_clear_bindings(stmt);
    int count = sqlite3_bind_parameter_count(stmt);
    for (int i = 1; i <= count; ++i) {
        auto found = plan.params.find(plan.paramBase + static_cast<uint32_t>(i));
        if (found == plan.params.end() || found->second.isNull) continue;  // NULL
        const ParamValue& value = found->second;
        const char* bytes =
            value.bytes.empty() ? kEmpty : reinterpret_cast<const char*>(value.bytes.data());
        int size = static_cast<int>(value.bytes.size());
        int rc = IsBinarySqlType(value.sqlType)
                     ? (size == 0 ? sqlite3_bind_zeroblob(stmt, i, 0)
                                  : sqlite3_bind_blob(stmt, i, bytes, size, SQLITE_TRANSIENT))
                     : sqlite3_bind_text(stmt, i, bytes, size, SQLITE_TRANSIENT);
        if (rc != SQLITE_OK) return false;
    }
    return true;
}

// Runs the plan's current statement with the values sent for it. A query stays on its first
// row for fetching; anything else runs to its end. `accumulate` adds the changed rows to those
// of the earlier rows of a parameter array.
HostReply RunStatement(SessionContext& session, PlanRecord& plan, bool accumulate) {
    sqlite3* db = session.db.get();
    sqlite3_stmt* stmt = plan.stmt.get();
    if (!stmt)
        return ErrorReply(kHostErrorNoStatement, "Access plan " + std::to_string(plan.number) +
                                                     " holds no prepared statement");
    sqlite3_reset(stmt);
    plan.cursor = CursorState::Idle;
    plan.ahead.Release();
    plan.cursorOpen = false;
    if (!BindParams(stmt, plan)) {
        HostReply failed = SqliteFailure(db, sqlite3_errcode(db));
        sqlite3_clear_bindings(stmt);
        return failed;
    }
    sqlite3_int64 before = sqlite3_total_changes64(db);
    int rc = sqlite3_step(stmt);
    bool query = sqlite3_column_count(stmt) > 0;
    int64_t changed = -1;
    if (rc == SQLITE_ROW) {
        plan.cursor = CursorState::RowReady;
        plan.cursorOpen = true;
    } else if (rc == SQLITE_DONE) {
        // sqlite3_changes keeps the count of the last INSERT, UPDATE or DELETE, so it is this
        // statement's only when the total moved; DDL and the like changed no rows.
        if (!query) changed = sqlite3_total_changes64(db) != before ? sqlite3_changes64(db) : 0;
        plan.cursor = CursorState::Done;
        plan.cursorOpen = query;
        sqlite3_reset(stmt);
    } else {
        HostReply failed = SqliteFailure(db, rc);
        sqlite3_reset(stmt);
        return failed;
    }
    if (accumulate && plan.rowCount >= 0 && changed >= 0)
        plan.rowCount += changed;
    else
        plan.rowCount = changed;
    return SuccessReply();
}

HostReply ExecuteAs(SessionContext& session, uint16_t function, Bytes body, bool accumulate) {
    auto number = PlanOnly(body);
    if (!number) return MalformedRequest(function, "expected plan FE");
    PlanRecord* plan = session.plans.Find(*number);
    if (!plan) return PlanNotLive(*number);
    return RunStatement(session, *plan, accumulate);
}

// ---- escape clauses ------------------------------------------------------------------------

struct FunctionRename {
    std::string_view odbc;
    std::string_view sqlite;
    bool dropEmptyArgs;  // CURRENT_DATE and the like take no parentheses
};

constexpr FunctionRename kFunctionRenames[] = {
    {"UCASE", "UPPER", false},
    {"LCASE", "LOWER", false},
    {"SUBSTRING", "SUBSTR", false},
    {"NOW", "CURRENT_TIMESTAMP", true},
    {"CURDATE", "CURRENT_DATE", true},
    {"CURTIME", "CURRENT_TIME", true},
    {"CURRENT_DATE", "CURRENT_DATE", true},
    {"CURRENT_TIME", "CURRENT_TIME", true},
    {"CURRENT_TIMESTAMP", "CURRENT_TIMESTAMP", true},
};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsWordChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string_view TrimBlanks(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

// The index after a quoted run, comment or bracketed name starting at `i`, or `i` when none
// starts there. An unclosed one runs to the end: SQLite will say what is wrong with it.
size_t SkipQuoted(std::string_view text, size_t i) {
    char c = text[i];
    auto until = [&](std::string_view close, size_t from) {
        size_t end = text.find(close, from);
        return end == std::string_view::npos ? text.size() : end + close.size();
    };
    if (c == '\'' || c == '"' || c == '`') return until(std::string_view(&text[i], 1), i + 1);
    if (c == '[') return until("]", i + 1);
    if (c == '-' && i + 1 < text.size() && text[i + 1] == '-') return until("\n", i + 2);
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') return until("*/", i + 2);
    return i;
}

bool ConvertInto(std::string_view text, std::string& out, int depth);

bool ConvertFunction(std::string_view inner, std::string& out, int depth) {
    std::string converted;
    if (!ConvertInto(inner, converted, depth)) return false;
    std::string_view body = TrimBlanks(converted);
    size_t nameEnd = 0;
    while (nameEnd < body.size() && IsWordChar(body[nameEnd])) ++nameEnd;
    std::string_view name = body.substr(0, nameEnd);
    std::string_view rest = body.substr(nameEnd);
    for (const FunctionRename& rename : kFunctionRenames) {
        if (!SameWord(name, rename.odbc)) continue;
        if (rename.dropEmptyArgs) {
            std::string_view args = TrimBlanks(rest);
            if (args.size() >= 2 && args.front() == '(' &&
                TrimBlanks(args.substr(1)).substr(0, 1) == ")") {
                size_t close = rest.find(')');
                rest = rest.substr(close + 1);
            }
        }
        out += rename.sqlite;
        out += rest;
        return true;
    }
    out += body;
    return true;
}

// One escape clause, the text between its braces.
bool ConvertEscape(std::string_view inner, std::string& out, int depth) {
    std::string_view body = TrimBlanks(inner);
    size_t keywordEnd = 0;
    while (keywordEnd < body.size() && IsWordChar(body[keywordEnd])) ++keywordEnd;
    std::string_view keyword = body.substr(0, keywordEnd);
    std::string_view rest = body.substr(keywordEnd);
    if (keyword.empty() ||
        (keywordEnd < body.size() && !IsBlank(body[keywordEnd]) && body[keywordEnd] != '\''))
        return false;
    if (SameWord(keyword, "fn")) return ConvertFunction(rest, out, depth);
    if (SameWord(keyword, "d") || SameWord(keyword, "t") || SameWord(keyword, "ts")) {
        std::string_view literal = TrimBlanks(rest);
        if (literal.size() < 2 || literal.front() != '\'' || literal.back() != '\'') return false;
        out += literal;
        return true;
    }
    if (SameWord(keyword, "oj")) return ConvertInto(TrimBlanks(rest), out, depth);
    if (SameWord(keyword, "escape")) {
        out += "ESCAPE ";
        return ConvertInto(TrimBlanks(rest), out, depth);
    }
    return false;
}

constexpr int kMaxEscapeDepth = 16;

bool ConvertInto(std::string_view text, std::string& out, int depth) {
    if (depth > kMaxEscapeDepth) return false;
    size_t i = 0;
    while (i < text.size()) {
        size_t skipped = SkipQuoted(text, i);
        if (skipped != i) {
            out.append(text.substr(i, skipped - i));
            i = skipped;
            continue;
        }
        if (text[i] == '}') return false;
        if (text[i] != '{') {
            out += text[i++];
            continue;
        }
        // The matching brace, past nested escapes and quoted runs.
        size_t j = i + 1;
        int open = 1;
        while (j < text.size() && open > 0) {
            size_t past = SkipQuoted(text, j);
            if (past != j) {
                j = past;
                continue;
            }
            if (text[j] == '{') ++open;
            if (text[j] == '}') --open;
            ++j;
        }
        if (open != 0) return false;
        if (!ConvertEscape(text.substr(i + 1, j - i - 2), out, depth + 1)) return false;
        i = j;
    }
    return true;
}

}  // namespace

std::optional<std::string> ConvertEscapes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    if (!ConvertInto(text, out, 0)) return std::nullopt;
    return out;
}

HostReply PlanNotLive(uint32_t plan) {
    return ErrorReply(kOptionErrorUnknownPlan,
                      "Access plan " + std::to_string(plan) + " is not live");
}

// The statement text is the whole body.
HostReply PrepareOld(SessionContext& session, Bytes body) {
    return PrepareOnNewPlan(session, body);
}

HostReply Prepare(SessionContext& session, Bytes body) { return PrepareOnNewPlan(session, body); }

// `plan FE text FE FF`: the text replaces what the plan held; its options and cursor name stay.
// SQL text never holds the bytes FE and FF (they are not UTF-8), so the text is all between the
// plan's field and the closing pair.
HostReply PrepareOnPlan(SessionContext& session, Bytes body) {
    ByteReader reader(body);
    auto number = reader.DecimalField(kFieldEnd);
    Bytes rest = number ? reader.Rest() : Bytes{};
    if (!number || rest.size() < 2 || rest[rest.size() - 2] != kFieldEnd ||
        rest.back() != kRequestEnd)
        return MalformedRequest(HostFn::kPrepareOnPlan, "expected plan FE text FE FF");
    ForgetDroppedPlans(session);
    PlanRecord* plan = session.plans.Find(*number);
    if (!plan) return PlanNotLive(*number);
    if (auto failed = CompileText(session, *plan, AsText(rest.first(rest.size() - 2))))
        return *failed;
    return DescribeStatement(session, *plan);
}

HostReply Execute(SessionContext& session, Bytes body) {
    return ExecuteAs(session, HostFn::kExecute, body, false);
}

HostReply ExecuteFirstRow(SessionContext& session, Bytes body) {
    return ExecuteAs(session, HostFn::kExecuteFirstRow, body, false);
}

HostReply ExecuteNextRow(SessionContext& session, Bytes body) {
    return ExecuteAs(session, HostFn::kExecuteNextRow, body, true);
}

// The count in decimal from the first byte, nothing after it.
HostReply RowCount(SessionContext& session, Bytes body) {
    auto number = PlanOnly(body);
    if (!number) return MalformedRequest(HostFn::kRowCount, "expected plan FE");
    PlanRecord* plan = session.plans.Find(*number);
    if (!plan) return PlanNotLive(*number);
    std::vector<uint8_t> data;
    PutText(data, std::to_string(plan->rowCount));
    return SuccessReply(std::move(data));
}

// The next statement of the plan's text, compiled and run: class 0, or class 3 when the text
// has no further statement. Its parameters continue the numbering of the ones before it.
HostReply MoreResults(SessionContext& session, Bytes body) {
    auto number = PlanOnly(body);
    if (!number) return MalformedRequest(HostFn::kMoreResults, "expected plan FE");
    PlanRecord* plan = session.plans.Find(*number);
    if (!plan) return PlanNotLive(*number);
    if (!plan->stmt || plan->pendingSql.empty()) return NoData();
    uint32_t nextBase =
        plan->paramBase + static_cast<uint32_t>(sqlite3_bind_parameter_count(plan->stmt.get()));
    plan->CloseCursor();
    std::string text = std::move(plan->pendingSql);
    plan->pendingSql.clear();
    plan->stmt.reset();
    bool compiled = false;
    if (auto failed = CompileNext(session, *plan, text, &compiled)) return *failed;
    if (!compiled) return NoData();
    plan->paramBase = nextBase;
    return RunStatement(session, *plan, false);
}

// The text back in the form the host runs: escape clauses rewritten, nothing else touched.
HostReply NativeSql(SessionContext& session, Bytes body) {
    (void)session;
    auto native = ConvertEscapes(AsText(body));
    if (!native) return ErrorReply(kHostErrorSyntax, "An escape clause of the text cannot be read");
    std::vector<uint8_t> data;
    PutText(data, *native);
    return SuccessReply(std::move(data));
}

// Ends what runs on the plan and releases it.
HostReply Cancel(SessionContext& session, Bytes body) {
    auto number = PlanOnly(body);
    if (!number) return MalformedRequest(HostFn::kCancel, "expected plan FE");
    if (!session.plans.Drop(*number)) return PlanNotLive(*number);
    ForgetDroppedPlans(session);
    return SuccessReply();
}

}  // namespace velmhost
