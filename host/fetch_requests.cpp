#include "host/fetch_requests.h"

#include "host/cursor_requests.h"
#include "host/info_requests.h"
#include "host/sql_requests.h"
#include "host/sql_types.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace velmhost {

namespace {

constexpr uint8_t kRequestEnd = 0xFF;
// Counted row form: the byte after the row count and after each length is a separator the
// driver skips; FE, as in the output-parameter reply. Each value ends in 01, each row in 02.
constexpr uint8_t kSeparator = 0xFE;
constexpr uint8_t kValueEnd = 0x01;
constexpr uint8_t kRowEnd = 0x02;
// Text row form: each value closed by 00, each row by FE, the reply's last row followed by FF.
constexpr uint8_t kTextValueEnd = 0x00;
constexpr uint8_t kTextRowEnd = 0xFE;
constexpr uint8_t kTextReplyEnd = 0xFF;
constexpr int64_t kNullLength = -1;

constexpr uint32_t kRowsetSizeOption = 9;

// ODBC fetch types as the driver passes them through.
enum FetchType : uint32_t {
    kFetchNext = 1,
    kFetchFirst = 2,
    kFetchLast = 3,
    kFetchPrior = 4,
    kFetchAbsolute = 5,
    kFetchRelative = 6,
};

// Either a number of rows or a budget of bytes; the other is 0.
struct FetchLimit {
    uint32_t rows = 0;
    uint32_t bytes = kDefaultFetchBytes;
};
std::atomic<FetchLimit> gFetchLimit{FetchLimit{}};

std::mutex gSharedMutex;
std::set<std::string, std::less<>> gSharedTables;

// The null text of shared tables as the session answers information type 1000.
constexpr uint8_t kNullTextInfo[] = {'1', '0', '0', '0', 0xFE};
std::string SessionNullText(SessionContext& session) {
    HostReply info = GetInfo(session, Bytes(kNullTextInfo, sizeof kNullTextInfo));
    if (info.qualifier.empty() || info.qualifier[0] != 0 || info.data.empty()) return {};
    return std::string(info.data.begin() + 1, info.data.end());
}

// SQLite writes large and small doubles with an exponent; the driver's readers want plain
// decimal digits, so those go out in fixed notation.
std::string DecimalText(double value) {
    char text[400];
    auto shortest = std::to_chars(text, text + sizeof text, value);
    std::string_view out(text, static_cast<size_t>(shortest.ptr - text));
    if (out.find('e') == std::string_view::npos) return std::string(out);
    auto fixed = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
    return std::string(text, fixed.ptr);
}

CellValue ReadCell(sqlite3_stmt* stmt, int column) {
    CellValue cell;
    switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_NULL:
        return cell;
    case SQLITE_FLOAT:
        cell.bytes = DecimalText(sqlite3_column_double(stmt, column));
        break;
    case SQLITE_BLOB: {
        auto* data = static_cast<const char*>(sqlite3_column_blob(stmt, column));
        cell.bytes.assign(data ? data : "",
                          static_cast<size_t>(sqlite3_column_bytes(stmt, column)));
        cell.isBlob = true;
        break;
    }
    default: {  // integers and text: SQLite's own text is already plain decimal for integers
        auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
        cell.bytes.assign(text ? text : "",
                          static_cast<size_t>(sqlite3_column_bytes(stmt, column)));
        break;
    }
    }
    cell.isNull = false;
    return cell;
}

// The row's values from column `first` on (1 skips a leading rowid).
ResultRow ReadRow(sqlite3_stmt* stmt, int first = 0) {
    ResultRow row;
    int columns = sqlite3_column_count(stmt);
    row.reserve(static_cast<size_t>(columns > first ? columns - first : 0));
    for (int i = first; i < columns; ++i) row.push_back(ReadCell(stmt, i));
    return row;
}

void PutText(std::vector<uint8_t>& out, std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
}

void PutCountedRow(std::vector<uint8_t>& out, const ResultRow& row) {
    for (const CellValue& cell : row) {
        PutText(out, std::to_string(cell.isNull ? kNullLength
                                                : static_cast<int64_t>(cell.bytes.size())));
        out.push_back(kSeparator);
        PutText(out, cell.bytes);
        out.push_back(kValueEnd);
    }
    out.push_back(kRowEnd);
}

// The text form cannot carry a 00 or FE inside a value: the driver would take either for the
// value's or the row's end. Text is cut at the first of them (neither occurs in UTF-8 text but
// a NUL can be stored); binary values, which a host of this level does not have as such, go as
// hexadecimal digits. NULL is the empty text, or `nullText` in a column of a shared table
// (`shared` per column).
void PutTextRow(std::vector<uint8_t>& out, const ResultRow& row, const std::vector<bool>& shared,
                const std::string& nullText) {
    for (size_t i = 0; i < row.size(); ++i) {
        const CellValue& cell = row[i];
        const std::string& text =
            cell.isNull && i < shared.size() && shared[i] ? nullText : cell.bytes;
        if (cell.isBlob) {
            PutText(out, HexText(AsBytes(cell.bytes)));
        } else {
            for (char c : text) {
                auto b = static_cast<uint8_t>(c);
                if (b == kTextValueEnd || b == kTextRowEnd) break;
                out.push_back(b);
            }
        }
        out.push_back(kTextValueEnd);
    }
    out.push_back(kTextRowEnd);
}

HostReply NoDataReply(std::vector<uint8_t> data = {}) {
    HostReply reply;
    reply.qualifier = StatusArea(ReplyClass::kNoData, 0);
    reply.data = std::move(data);
    return reply;
}

HostReply SqliteFailure(SessionContext& session, int rc) {
    sqlite3* db = session.db.get();
    const char* message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    return ErrorReply(HostErrorForSqlite(db ? sqlite3_extended_errcode(db) : rc, message), message);
}

std::optional<HostReply> FindCursor(SessionContext& session, uint16_t function,
                                    std::optional<uint32_t> number, PlanRecord** plan) {
    if (!number) return MalformedRequest(function, "expected plan FE");
    *plan = session.plans.Find(*number);
    if (!*plan) return PlanNotLive(*number);
    if (!(*plan)->stmt || sqlite3_column_count((*plan)->stmt.get()) == 0)
        return ErrorReply(kHostErrorNoCursor,
                          "Access plan " + std::to_string(*number) + " holds no query");
    return std::nullopt;
}

// The rows from where the statement stands, as many as the fetch limit allows. The reply
// begins with the plan and a zero byte, which the driver skips. The end of the result is class
// 3; in the counted form its data still says 0 rows, as the host writes it.
HostReply FetchRows(SessionContext& session, uint16_t function, Bytes body, bool counted) {
    ByteReader reader(body);
    auto number = reader.DecimalField(kFieldEnd);
    if (number && !reader.AtEnd()) number.reset();
    PlanRecord* plan = nullptr;
    if (auto failed = FindCursor(session, function, number, &plan)) return *failed;
    std::vector<uint8_t> header{plan->number, 0};
    if (plan->cursor != CursorState::RowReady) {
        if (!counted) return NoDataReply();
        header.push_back('0');
        header.push_back(kSeparator);
        return NoDataReply(std::move(header));
    }
    sqlite3_stmt* stmt = plan->stmt.get();
    std::vector<bool> shared;
    std::string nullText;
    if (!counted) {
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
            const char* table = sqlite3_column_table_name(stmt, i);
            shared.push_back(table && IsSharedTable(table));
        }
        nullText = SessionNullText(session);
    }
    std::vector<uint8_t> rows;
    const FetchLimit limit = gFetchLimit.load();
    uint32_t count = 0;
    while (plan->cursor == CursorState::RowReady && (limit.rows == 0 || count < limit.rows)) {
        size_t rowStart = rows.size();
        ResultRow row = ReadRow(stmt);
        counted ? PutCountedRow(rows, row) : PutTextRow(rows, row, shared, nullText);
        // A row that would take the reply past its budget stays current for the next fetch,
        // unless it is the reply's first.
        if (limit.rows == 0 && count > 0 && rows.size() > limit.bytes) {
            rows.resize(rowStart);
            break;
        }
        ++count;
        int rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE) {
            // Resetting ends the read: the database's lock goes with it.
            sqlite3_reset(stmt);
            plan->cursor = CursorState::Done;
        } else if (rc != SQLITE_ROW) {
            HostReply failed = SqliteFailure(session, rc);
            sqlite3_reset(stmt);
            plan->cursor = CursorState::Done;
            return failed;
        }
    }
    std::vector<uint8_t> data = std::move(header);
    if (counted) {
        PutText(data, std::to_string(count));
        data.push_back(kSeparator);
        data.insert(data.end(), rows.begin(), rows.end());
    } else {
        data.insert(data.end(), rows.begin(), rows.end());
        data.push_back(kTextReplyEnd);
    }
    return SuccessReply(std::move(data));
}

bool SameWord(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [&](char x, char y) { return lower(x) == lower(y); });
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The words of a text from its end backwards, blanks and a closing semicolon skipped.
class TailWords {
public:
    explicit TailWords(std::string_view text) : text_(text) {
        while (!text_.empty() && (IsBlank(text_.back()) || text_.back() == ';'))
            text_.remove_suffix(1);
    }
    std::string_view Previous() {
        while (!text_.empty() && IsBlank(text_.back())) text_.remove_suffix(1);
        size_t end = text_.size();
        while (!text_.empty() && IsNameChar(text_.back())) text_.remove_suffix(1);
        return std::string_view(text_.data() + text_.size(), end - text_.size());
    }
    size_t Offset() const { return text_.size(); }

private:
    std::string_view text_;
};

// The same query again with the rowid in front, when its columns all come from one table and
// SQLite accepts the rowid there (no grouping, no join naming two tables); empty otherwise. The
// expanded text carries the parameter values the execution used.
StatementHandle CompanionQuery(SessionContext& session, sqlite3_stmt* stmt) {
    int columns = sqlite3_column_count(stmt);
    const char* table = nullptr;
    for (int i = 0; i < columns; ++i) {
        const char* own = sqlite3_column_table_name(stmt, i);
        if (!own || (table && std::string_view(own) != table)) return {};
        table = own;
    }
    std::unique_ptr<char, decltype(&sqlite3_free)> expanded(sqlite3_expanded_sql(stmt),
                                                            sqlite3_free);
    if (!expanded) return {};
    std::string_view text(expanded.get());
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    if (text.size() < 7 || !SameWord(text.substr(0, 6), "SELECT") || !IsBlank(text[6])) return {};
    std::string withRowid = "SELECT rowid, " + std::string(text.substr(7));
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(session.db.get(), withRowid.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        return {};
    }
    StatementHandle companion(raw);
    if (!raw || sqlite3_column_count(raw) != columns + 1) return {};
    return companion;
}

// The rowids of a query's rows, in the order the query gave them.
std::vector<int64_t> RowidsOf(SessionContext& session, sqlite3_stmt* stmt, size_t rows) {
    StatementHandle companion = CompanionQuery(session, stmt);
    sqlite3_stmt* raw = companion.get();
    if (!raw) return {};
    std::vector<int64_t> rowids;
    while (sqlite3_step(raw) == SQLITE_ROW) rowids.push_back(sqlite3_column_int64(raw, 0));
    if (rowids.size() != rows) return {};
    return rowids;
}

// Reads the rest of the query into the plan for scrolling, once per execution.
std::optional<HostReply> LoadScroll(SessionContext& session, PlanRecord& plan) {
    if (plan.cursor == CursorState::Scrolled) return std::nullopt;
    if (plan.cursor == CursorState::Idle)
        return ErrorReply(kHostErrorNoCursor,
                          "Access plan " + std::to_string(plan.number) + " has not been executed");
    sqlite3_stmt* stmt = plan.stmt.get();
    plan.scroll = {};
    int rc = SQLITE_DONE;
    if (plan.cursor == CursorState::RowReady) {
        do {
            plan.scroll.rows.push_back(ReadRow(stmt));
        } while ((rc = sqlite3_step(stmt)) == SQLITE_ROW);
    }
    if (rc != SQLITE_DONE) {
        HostReply failed = SqliteFailure(session, rc);
        sqlite3_reset(stmt);
        plan.cursor = CursorState::Scrolled;
        return failed;
    }
    // Only a result read from its first row lines up with the companion query's rows.
    if (plan.cursor == CursorState::RowReady && !plan.scroll.rows.empty())
        plan.scroll.rowids = RowidsOf(session, stmt, plan.scroll.rows.size());
    sqlite3_reset(stmt);
    plan.cursor = CursorState::Scrolled;
    return std::nullopt;
}

// Reads the kept rows [from, from + count) again from their table rows, so that the next block
// fetch over them shows what positioned updates wrote. A row whose table row is gone, or a
// result not made of one table's rows, keeps what it had.
void RefreshRows(SessionContext& session, PlanRecord& plan, int64_t from, int64_t count) {
    ScrollState& scroll = plan.scroll;
    if (scroll.rowids.size() != scroll.rows.size()) return;
    StatementHandle companion = CompanionQuery(session, plan.stmt.get());
    if (!companion) return;
    std::map<int64_t, size_t> wanted;
    for (int64_t i = from; i < from + count && i < static_cast<int64_t>(scroll.rows.size()); ++i)
        if (i >= 0) wanted.emplace(scroll.rowids[static_cast<size_t>(i)], static_cast<size_t>(i));
    while (!wanted.empty() && sqlite3_step(companion.get()) == SQLITE_ROW) {
        auto found = wanted.find(sqlite3_column_int64(companion.get(), 0));
        if (found == wanted.end()) continue;
        scroll.rows[found->second] = ReadRow(companion.get(), 1);
        wanted.erase(found);
    }
}

uint32_t RowsetSize(SessionContext& session, uint32_t plan) {
    auto options = session.planOptions.find(plan);
    if (options == session.planOptions.end()) return 1;
    auto size = options->second.find(kRowsetSizeOption);
    if (size == options->second.end() || size->second < 1) return 1;
    return static_cast<uint32_t>(size->second);
}

// The signed row number of a block fetch: the driver sends the low 32 bits of its SQLLEN.
std::optional<int64_t> SignedField(ByteReader& reader) {
    auto field = reader.Field(kFieldEnd);
    if (!field) return std::nullopt;
    std::string_view text = AsText(*field);
    int32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The first row of the rowset a fetch type asks for, by ODBC's scrolling rules; a result
// before the first row is -1, one past the last is the row count.
std::optional<int64_t> RowsetStart(const ScrollState& scroll, uint32_t type, int64_t irow,
                                   int64_t size) {
    const auto total = static_cast<int64_t>(scroll.rows.size());
    int64_t start = 0;
    switch (type) {
    case kFetchNext:
        // The rows the last rowset had, not the current size: a rowset size changed between
        // two fetches applies from the new rowset on, and rows are neither skipped nor repeated.
        start = scroll.first < 0 ? 0 : scroll.first + (scroll.count ? scroll.count : size);
        break;
    case kFetchFirst:
        start = 0;
        break;
    case kFetchLast:
        start = std::max<int64_t>(0, total - size);
        break;
    case kFetchPrior:
        if (scroll.first <= 0) return -1;
        start = std::max<int64_t>(0, std::min(scroll.first, total) - size);
        break;
    case kFetchAbsolute:
        if (irow == 0) return -1;
        start = irow > 0 ? irow - 1 : total + irow;
        if (start < 0) return -1;
        break;
    case kFetchRelative:
        start = (scroll.first < 0 ? -1 : scroll.first) + irow;
        if (scroll.first < 0 && irow > 0) start = irow - 1;
        if (start < 0) return -1;
        break;
    default:
        return std::nullopt;
    }
    return std::min(start, total);
}

}  // namespace

void SetSharedTable(std::string_view table) {
    std::lock_guard<std::mutex> lock(gSharedMutex);
    gSharedTables.emplace(table);
}

void ClearSharedTables() {
    std::lock_guard<std::mutex> lock(gSharedMutex);
    gSharedTables.clear();
}

bool IsSharedTable(std::string_view table) {
    if (table.empty()) return false;
    std::lock_guard<std::mutex> lock(gSharedMutex);
    return gSharedTables.find(table) != gSharedTables.end();
}

void SetFetchBatch(uint32_t rows) {
    gFetchLimit = FetchLimit{std::clamp<uint32_t>(rows, 1, kMaxFetchBatch), 0};
}

void SetFetchBytes(uint32_t bytes) {
    gFetchLimit = FetchLimit{0, std::clamp<uint32_t>(bytes, 1, kMaxFetchBytes)};
}

HostReply FetchText(SessionContext& session, Bytes body) {
    return FetchRows(session, HostFn::kFetchText, body, false);
}

HostReply Fetch(SessionContext& session, Bytes body) {
    return FetchRows(session, HostFn::kFetch, body, true);
}

// One rowset in the counted row form; outside the result, class 3 with 0 rows.
HostReply ExtendedFetch(SessionContext& session, Bytes body) {
    ByteReader reader(body);
    auto number = reader.DecimalField(kFieldEnd);
    auto type = number ? reader.DecimalField(kFieldEnd) : std::nullopt;
    auto irow = type ? SignedField(reader) : std::nullopt;
    auto end = irow ? reader.U8() : std::nullopt;
    if (!end || *end != kRequestEnd || !reader.AtEnd())
        return MalformedRequest(HostFn::kExtendedFetch, "expected plan FE type FE irow FE FF");
    PlanRecord* plan = nullptr;
    if (auto failed = FindCursor(session, HostFn::kExtendedFetch, number, &plan)) return *failed;
    if (auto failed = LoadScroll(session, *plan)) return *failed;
    ScrollState& scroll = plan->scroll;
    const int64_t size = RowsetSize(session, plan->number);
    auto start = RowsetStart(scroll, *type, *irow, size);
    if (!start)
        return ErrorReply(kHostErrorBadFetch,
                          "Fetch type " + std::to_string(*type) + " is not supported");
    const auto total = static_cast<int64_t>(scroll.rows.size());
    scroll.first = *start;
    scroll.positioned = -1;
    scroll.count = 0;
    std::vector<uint8_t> data{plan->number, 0};
    if (*start < 0 || *start >= total) {
        PutText(data, "0");
        data.push_back(kSeparator);
        return NoDataReply(std::move(data));
    }
    scroll.count = static_cast<uint32_t>(std::min(size, total - *start));
    PutText(data, std::to_string(scroll.count));
    data.push_back(kSeparator);
    for (uint32_t i = 0; i < scroll.count; ++i)
        PutCountedRow(data, scroll.rows[static_cast<size_t>(*start + i)]);
    return SuccessReply(std::move(data));
}

// Positions the cursor on row `irow` (1-based) of the last rowset, or refreshes it; 0 names the
// whole rowset and leaves the cursor on its first row. The driver reads only the status.
HostReply SetPos(SessionContext& session, Bytes body) {
    ByteReader reader(body);
    auto number = reader.DecimalField(kFieldEnd);
    auto irow = number ? SignedField(reader) : std::nullopt;
    auto option = irow ? reader.DecimalField(kFieldEnd) : std::nullopt;
    auto end = option ? reader.U8() : std::nullopt;
    if (!end || *end != kRequestEnd || !reader.AtEnd() || *option > 1)
        return MalformedRequest(HostFn::kSetPos, "expected plan FE irow FE 0|1 FE FF");
    PlanRecord* plan = nullptr;
    if (auto failed = FindCursor(session, HostFn::kSetPos, number, &plan)) return *failed;
    ScrollState& scroll = plan->scroll;
    if (plan->cursor != CursorState::Scrolled || scroll.count == 0 || *irow < 0 ||
        *irow > scroll.count)
        return ErrorReply(kHostErrorBadFetch,
                          "Row " + std::to_string(*irow) + " is not in the current rowset");
    scroll.positioned = scroll.first + (*irow == 0 ? 0 : *irow - 1);
    if (*option == 1) {
        int64_t from = *irow == 0 ? scroll.first : scroll.positioned;
        RefreshRows(session, *plan, from, *irow == 0 ? scroll.count : 1);
    }
    return SuccessReply();
}

PositionedText ResolveCurrentOf(SessionContext& session, std::string_view text) {
    TailWords words(text);
    std::string_view cursor = words.Previous();
    size_t clauseEnd = words.Offset() + cursor.size();
    if (cursor.empty() || !SameWord(words.Previous(), "OF") ||
        !SameWord(words.Previous(), "CURRENT") || !SameWord(words.Previous(), "WHERE"))
        return {std::string(text), std::nullopt};
    size_t clauseStart = words.Offset();
    const PlanRecord* owner = nullptr;
    for (uint32_t number = 1; number <= kMaxPlans && !owner; ++number) {
        const PlanRecord* plan = session.plans.Find(number);
        auto named = session.cursorNames.find(number);
        std::string name =
            named != session.cursorNames.end() ? named->second : DefaultCursorName(number);
        if (plan && SameWord(name, cursor)) owner = plan;
    }
    if (!owner)
        return {{},
                ErrorReply(kHostErrorBadFetch, "Cursor " + std::string(cursor) + " is not open")};
    const ScrollState& scroll = owner->scroll;
    if (owner->cursor != CursorState::Scrolled || scroll.positioned < 0 ||
        static_cast<size_t>(scroll.positioned) >= scroll.rowids.size())
        return {{},
                ErrorReply(kHostErrorBadFetch,
                           "Cursor " + std::string(cursor) + " is not positioned on a table row")};
    std::string out(text.substr(0, clauseStart));
    out += "WHERE rowid = " + std::to_string(scroll.rowids[static_cast<size_t>(scroll.positioned)]);
    out += text.substr(clauseEnd);
    return {std::move(out), std::nullopt};
}

std::optional<std::vector<uint8_t>> MalformedRowReply(std::string_view kind, uint32_t rows) {
    // One column per row, after the two header bytes the driver skips.
    std::vector<uint8_t> data{0, 0};
    auto put = [&](std::string_view text) { PutText(data, text); };
    if (kind == "no01") {  // the value is followed by the row end instead of its own end
        put("1\xFE"
            "1\xFE"
            "a\x02");
    } else if (kind == "overlong") {  // the length promises more than the reply holds
        put("1\xFE"
            "99\xFE"
            "a\x01\x02");
    } else if (kind == "noend") {  // counted: the row never ends
        put("1\xFE"
            "1\xFE"
            "a\x01");
    } else if (kind == "textnoend") {  // text form: values without FE or FF after them
        data.insert(data.end(), {'1', 0, 'a', 0});
    } else if (kind == "negcount") {
        put("-5\xFE"
            "1\xFE"
            "a\x01\x02");
    } else if (kind == "surplus") {  // more rows than any rowset the test asked for
        put(std::to_string(rows));
        data.push_back(kSeparator);
        for (uint32_t i = 0; i < rows; ++i)
            put("1\xFE"
                "a\x01\x02");
    } else {
        return std::nullopt;
    }
    return data;
}

}  // namespace velmhost
