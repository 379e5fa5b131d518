#include "host/fetch_requests.h"

#include "host/cursor_requests.h"
#include "host/decimal_text.h"
#include "host/info_requests.h"
#include "host/sql_requests.h"
#include "host/sql_types.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <chrono>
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
std::atomic<bool> gReadAhead{false};

std::mutex gSharedMutex;
std::set<std::string, std::less<>> gSharedTables;

// The null text of shared tables as the session answers information type 1000.
constexpr uint8_t kNullTextInfo[] = {'1', '0', '0', '0', 0xFE};
std::string SessionNullText(SessionContext& session) {
    HostReply info = GetInfo(session, Bytes(kNullTextInfo, sizeof kNullTextInfo));
    if (info.qualifier.empty() || info.qualifier[0] != 0 || info.data.empty()) return {};
    return std::string(info.data.begin() + 1, info.data.end());
}

// A value of the statement's current row as the reply carries it, read in place: SQLite's own
// bytes for text and blobs (valid until the statement steps), numbers written into `number`.
struct ColumnValue {
    std::string_view bytes;
    bool isNull = false;
    bool isBlob = false;
};

[[gnu::always_inline]] inline ColumnValue ReadColumn(sqlite3_stmt* stmt, int column,
                                                     NumberText& number) {
    // One call into the statement per value: each sqlite3_column_* call locates the column
    // afresh and checks the connection for a failed allocation, several times the cost of
    // reading the value itself. The connection is this session's alone (opened without
    // SQLite's mutexes), so the value needs no protection while it is read.
    sqlite3_value* cell = sqlite3_column_value(stmt, column);
    switch (sqlite3_value_type(cell)) {
    case SQLITE_NULL:
        return {"", true, false};
    case SQLITE_INTEGER: {
        // As SQLite would write it as text, without its conversion.
        auto end = std::to_chars(number, number + sizeof number, sqlite3_value_int64(cell));
        return {{number, static_cast<size_t>(end.ptr - number)}, false, false};
    }
    case SQLITE_FLOAT:
        return {DecimalText(sqlite3_value_double(cell), number), false, false};
    case SQLITE_BLOB: {
        auto* data = static_cast<const char*>(sqlite3_value_blob(cell));
        return {{data ? data : "", data ? static_cast<size_t>(sqlite3_value_bytes(cell)) : 0},
                false,
                true};
    }
    default: {
        auto* text = reinterpret_cast<const char*>(sqlite3_value_text(cell));
        return {{text ? text : "", text ? static_cast<size_t>(sqlite3_value_bytes(cell)) : 0},
                false,
                false};
    }
    }
}

// A kept value as ReadColumn read it from the statement.
[[gnu::always_inline]] inline ColumnValue ReadKept(const KeptValue& value, const char* bytes) {
    return {value.size ? std::string_view(bytes + value.at, value.size) : "", value.isNull,
            value.isBlob};
}

// The row a plan hands out next, read through one of these: the statement's current row, or a
// row read ahead.
struct StatementRow {
    sqlite3_stmt* stmt;
    [[gnu::always_inline]] ColumnValue operator()(int column, NumberText& number) const {
        return ReadColumn(stmt, column, number);
    }
};
struct KeptRow {
    const KeptValue* values;
    const char* bytes;
    [[gnu::always_inline]] ColumnValue operator()(int column, NumberText&) const {
        return ReadKept(values[column], bytes);
    }
};

KeptRow NextKeptRow(const KeptRows& ahead) {
    return {ahead.values.data() + ahead.next * ahead.columns, ahead.bytes.data()};
}

// The row's values from column `first` on (1 skips a leading rowid).
template <class Row>
ResultRow ReadRow(const Row& read, int columns, int first = 0) {
    ResultRow row;
    row.reserve(static_cast<size_t>(columns > first ? columns - first : 0));
    NumberText number;
    for (int i = first; i < columns; ++i) {
        ColumnValue value = read(i, number);
        row.push_back({value.isNull, value.isBlob, std::string(value.bytes)});
    }
    return row;
}
ResultRow ReadRow(sqlite3_stmt* stmt, int first = 0) {
    return ReadRow(StatementRow{stmt}, sqlite3_column_count(stmt), first);
}

void PutText(std::vector<uint8_t>& out, std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
}

// Appends to a buffer that keeps its room from reply to reply: it grows in large steps and is
// never cut back, so once it has reached a reply's size a row costs no allocation. The bytes
// written are the first Size() of the buffer; writing starts at `from`. The write position and
// the end of the room are kept as pointers, so that a value's room is one comparison.
class RowWriter {
public:
    explicit RowWriter(std::vector<uint8_t>& buffer, size_t from = 0) : buffer_(buffer) {
        Point(std::min(from, buffer.size()));
    }

    size_t Size() const { return static_cast<size_t>(at_ - buffer_.data()); }
    Bytes Written() const { return {buffer_.data(), Size()}; }
    void Truncate(size_t size) { Point(std::min(Size(), size)); }
    // Room for `bytes` more at the end; Commit takes what was written there.
    char* Room(size_t bytes) {
        if (static_cast<size_t>(end_ - at_) < bytes) {
            size_t used = Size();
            buffer_.resize(std::max(buffer_.size() * 2, used + bytes + kMinimumGrowth));
            Point(used);
        }
        return reinterpret_cast<char*>(at_);
    }
    void Commit(char* end) { at_ = reinterpret_cast<uint8_t*>(end); }

private:
    void Point(size_t used) {
        at_ = buffer_.data() + used;
        end_ = buffer_.data() + buffer_.size();
    }

    static constexpr size_t kMinimumGrowth = 16 * 1024;
    std::vector<uint8_t>& buffer_;
    uint8_t* at_ = nullptr;
    uint8_t* end_ = nullptr;
};

// A length in decimal and a separator take at most this many bytes.
constexpr size_t kLengthRoom = 24;

// The digits of a value's length in the counted form.
size_t CountedLengthSize(size_t length) {
    size_t digits = 1;
    for (; length >= 10; length /= 10) ++digits;
    return digits;
}

// Moves `size` bytes, from Size / 2 to Size of them, as two moves of Size / 2 bytes, one from
// each end; they overlap in the middle when `size` is below Size.
template <size_t Size>
void MoveBothEnds(char* to, const char* from, size_t size) {
    std::memcpy(to, from, Size / 2);
    std::memcpy(to + size - Size / 2, from + size - Size / 2, Size / 2);
}

// Most values are a few bytes to a few dozen: those are moved inline, by fixed-size moves that
// read and write only within the value, at a fraction of the cost of a call to memcpy, in
// line like the rest of the value's writing.
[[gnu::always_inline]] inline char* PutBytes(char* at, std::string_view bytes) {
    const char* from = bytes.data();
    const size_t size = bytes.size();
    if (size >= 16 && size <= 32)
        MoveBothEnds<32>(at, from, size);
    else if (size >= 8 && size < 16)
        MoveBothEnds<16>(at, from, size);
    else if (size >= 4 && size < 8)
        MoveBothEnds<8>(at, from, size);
    else if (size != 0)
        std::memcpy(at, from, size);
    return at + size;
}

// Inlined into the row loops, as is ReadColumn: a call per value cost more than the value's
// own writing.
[[gnu::always_inline]] inline void PutCountedValue(RowWriter& out, bool isNull,
                                                   std::string_view bytes) {
    char* at = out.Room(kLengthRoom + bytes.size() + 1);
    const size_t length = bytes.size();
    // Most values are shorter than 100 bytes: their length is written without the general
    // conversion.
    if (isNull) {
        at = std::to_chars(at, at + kLengthRoom, kNullLength).ptr;
    } else if (length < 10) {
        *at++ = static_cast<char>('0' + length);
    } else if (length < 100) {
        at[0] = static_cast<char>('0' + length / 10);
        at[1] = static_cast<char>('0' + length % 10);
        at += 2;
    } else {
        at = std::to_chars(at, at + kLengthRoom, length).ptr;
    }
    *at++ = static_cast<char>(kSeparator);
    at = PutBytes(at, bytes);
    *at++ = static_cast<char>(kValueEnd);
    out.Commit(at);
}

[[gnu::always_inline]] inline void PutRowEnd(RowWriter& out, uint8_t end) {
    char* at = out.Room(1);
    *at++ = static_cast<char>(end);
    out.Commit(at);
}

// The plan's next row in the counted form.
template <class Row>
void PutCountedRow(RowWriter& out, const Row& read, int columns) {
    NumberText number;
    for (int i = 0; i < columns; ++i) {
        ColumnValue value = read(i, number);
        PutCountedValue(out, value.isNull, value.bytes);
    }
    PutRowEnd(out, kRowEnd);
}

// A row kept for scrolling, in the same form.
void PutCountedRow(RowWriter& out, const ResultRow& row) {
    for (const CellValue& cell : row) PutCountedValue(out, cell.isNull, cell.bytes);
    PutRowEnd(out, kRowEnd);
}

// The text form cannot carry a 00 or FE inside a value: the driver would take either for the
// value's or the row's end. Text is cut at the first of them (neither occurs in UTF-8 text but
// a NUL can be stored); binary values, which a host of this level does not have as such, go as
// hexadecimal digits. NULL is the empty text, or `nullText` in a column of a shared table
// (`shared` per column).
// The text of a value in the text form: `nullText` for a NULL of a shared table's column, and a
// text cut before a 00 or FE in it.
std::string_view TextFormValue(const ColumnValue& value, bool shared, std::string_view nullText) {
    std::string_view text = value.isNull && shared ? nullText : value.bytes;
    if (value.isBlob) return text;
    size_t cut = strnlen(text.data(), text.size());
    if (const void* fe = std::memchr(text.data(), kTextRowEnd, cut))
        cut = static_cast<size_t>(static_cast<const char*>(fe) - text.data());
    return text.substr(0, cut);
}

// What the text form writes beyond the values: which columns come from shared tables, and the
// session's null text for their NULLs.
struct TextForm {
    std::vector<bool> shared;
    std::string nullText;

    bool IsShared(int column) const {
        return static_cast<size_t>(column) < shared.size() && shared[static_cast<size_t>(column)];
    }
    std::string_view Text(const ColumnValue& value, int column) const {
        return TextFormValue(value, IsShared(column), nullText);
    }
};

// The text form's settings for the rows of `stmt`; none are needed in the counted form.
TextForm TextFormOf(SessionContext& session, sqlite3_stmt* stmt, int columns, bool counted) {
    TextForm form;
    if (counted) return form;
    for (int i = 0; i < columns; ++i) {
        const char* table = sqlite3_column_table_name(stmt, i);
        form.shared.push_back(table && IsSharedTable(table));
    }
    form.nullText = SessionNullText(session);
    return form;
}

template <class Row>
void PutTextRow(RowWriter& out, const Row& read, int columns, const TextForm& form) {
    NumberText number;
    for (int i = 0; i < columns; ++i) {
        ColumnValue value = read(i, number);
        std::string_view text = form.Text(value, i);
        char* at;
        if (value.isBlob)
            at = PutHexText(AsBytes(text), out.Room(2 * text.size() + 1));
        else
            at = PutBytes(out.Room(text.size() + 1), text);
        *at++ = static_cast<char>(kTextValueEnd);
        out.Commit(at);
    }
    PutRowEnd(out, kTextRowEnd);
}

// After a row's end the driver takes an FF for the end of the reply: a text row whose first
// value begins with FF would end the result there without a word. Such a row goes in no reply,
// not even as a reply's first row, which is read right only because nothing looks for the end
// there. Cut where a 00 or FE is cut, the value would become the empty text, that is NULL; the
// fetch that reaches the row gets an error instead.
bool TextRowCannotGo(Bytes row) { return !row.empty() && row[0] == kTextReplyEnd; }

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

// Moves the plan on from the statement's row it just handed out: SQLITE_ROW when a row
// follows. At the end SQLITE_DONE; on a failure SQLITE_ERROR with the reply in *failed. Either
// leaves the statement reset and the cursor Done.
[[gnu::always_inline]] inline int Step(SessionContext& session, PlanRecord& plan,
                                       HostReply* failed) {
    sqlite3_stmt* stmt = plan.stmt.get();
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) return rc;
    if (rc != SQLITE_DONE) {
        *failed = SqliteFailure(session, rc);
        rc = SQLITE_ERROR;
    }
    // Resetting ends the read: the database's lock goes with it.
    sqlite3_reset(stmt);
    plan.cursor = CursorState::Done;
    return rc;
}

// The same from a kept row: on to the next kept row, or to what the statement met after the
// last one, reported now as Step would have reported it then.
int NextKeptOrStep(SessionContext& session, PlanRecord& plan, HostReply* failed) {
    KeptRows& ahead = plan.ahead;
    if (!ahead.Holds()) return Step(session, plan, failed);
    if (++ahead.next < ahead.rows) return SQLITE_ROW;
    KeptRows::After after = ahead.after;
    if (after == KeptRows::After::Failed) *failed = std::move(*ahead.failure);
    ahead.Discard();
    if (after == KeptRows::After::Row) return SQLITE_ROW;  // the statement stands on it
    sqlite3_reset(plan.stmt.get());
    plan.cursor = CursorState::Done;
    return after == KeptRows::After::Done ? SQLITE_DONE : SQLITE_ERROR;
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
    const int columns = sqlite3_column_count(stmt);
    const TextForm form = TextFormOf(session, stmt, columns, counted);
    // The rows go after room for the frame header and the data's own head (plan, zero byte,
    // and in the counted form the row count), which are filled in once the count is known:
    // the frame is then sent from this buffer as it is.
    constexpr size_t kFront = kReplyHeaderRoom + 2 + kLengthRoom;
    RowWriter rows(session.rowBuffer);
    rows.Commit(rows.Room(kFront) + kFront);
    const FetchLimit limit = gFetchLimit.load();
    uint32_t count = 0;
    // Writes the plan's next row. kFull, with nothing written, when it would take the reply past
    // its budget, unless it is the reply's first: it stays the next row. A text row that would
    // begin with FF is never sent (see TextRowCannotGo): kFull after other rows, so that the
    // reply ends in front of it, and kRefused as the reply's first row, which the fetch then
    // passes over.
    enum class Put { kWritten, kFull, kRefused };
    auto put = [&](const auto& row) {
        size_t rowStart = rows.Size();
        if (counted)
            PutCountedRow(rows, row, columns);
        else
            PutTextRow(rows, row, columns, form);
        if (!counted && TextRowCannotGo(rows.Written().subspan(rowStart))) {
            rows.Truncate(rowStart);
            return count > 0 ? Put::kFull : Put::kRefused;
        }
        if (limit.rows == 0 && count > 0 && rows.Size() - kFront > limit.bytes) {
            rows.Truncate(rowStart);
            return Put::kFull;
        }
        ++count;
        return Put::kWritten;
    };
    auto more = [&] {
        return plan->cursor == CursorState::RowReady && (limit.rows == 0 || count < limit.rows);
    };
    HostReply failed;
    // Rows read ahead go first, written now by the controls in force now.
    Put last = Put::kWritten;
    while (plan->ahead.Holds() && more() && last == Put::kWritten) {
        last = put(NextKeptRow(plan->ahead));
        if (last != Put::kFull && NextKeptOrStep(session, *plan, &failed) == SQLITE_ERROR)
            return failed;
    }
    const StatementRow current{stmt};
    while (more() && last == Put::kWritten) {
        last = put(current);
        if (last != Put::kFull && Step(session, *plan, &failed) == SQLITE_ERROR) return failed;
    }
    if (last == Put::kRefused)
        return ErrorReply(kHostErrorTextRowRefused,
                          "Access plan " + std::to_string(plan->number) +
                              ": a row whose first value begins with the byte FF cannot be sent "
                              "in the text row form; the row is passed over");
    if (plan->cursor == CursorState::RowReady && gReadAhead.load(std::memory_order_relaxed)) {
        session.readAheadPlan = plan->number;
        session.readAheadCounted = counted;
    }
    if (!counted) PutRowEnd(rows, kTextReplyEnd);
    HostReply reply = SuccessReply();
    reply.dataEnd = rows.Size();
    uint8_t* head = session.rowBuffer.data() + kFront;
    if (counted) {
        char digits[kLengthRoom];
        auto end = std::to_chars(digits, digits + sizeof digits, count).ptr;
        *--head = kSeparator;
        head -= end - digits;
        std::memcpy(head, digits, static_cast<size_t>(end - digits));
    }
    *--head = 0;
    *--head = plan->number;
    reply.dataStart = static_cast<size_t>(head - session.rowBuffer.data());
    reply.framed = std::move(session.rowBuffer);
    return reply;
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
    const int columns = sqlite3_column_count(stmt);
    plan.scroll = {};
    const bool rowReady = plan.cursor == CursorState::RowReady;
    if (rowReady) {
        HostReply failed;
        int rc = SQLITE_ROW;
        do {
            plan.scroll.rows.push_back(plan.ahead.Holds()
                                           ? ReadRow(NextKeptRow(plan.ahead), columns)
                                           : ReadRow(StatementRow{stmt}, columns));
        } while ((rc = NextKeptOrStep(session, plan, &failed)) == SQLITE_ROW);
        if (rc != SQLITE_DONE) {
            plan.cursor = CursorState::Scrolled;
            return failed;
        }
    }
    // Only a result read from its first row lines up with the companion query's rows.
    if (rowReady && !plan.scroll.rows.empty())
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

void SetReadAhead(bool on) { gReadAhead = on; }

// A statement stopped on a row of the main database's schema: while it is, the connection reads
// (see KeptRows::holdingRead). Taken only while the connection already reads the main
// database, so that it shares that read and never waits for a lock: a query that does not read
// it (no table, TEMP or attached tables only) must not start holding it. Empty otherwise.
StatementHandle HoldRead(sqlite3* db) {
    if (sqlite3_txn_state(db, "main") == SQLITE_TXN_NONE) return {};
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_schema", -1, &raw, nullptr) !=
        SQLITE_OK) {
        sqlite3_finalize(raw);
        return {};
    }
    StatementHandle hold(raw);
    if (sqlite3_step(raw) != SQLITE_ROW) return {};
    return hold;
}

void ReadAhead(SessionContext& session, const ReadAheadStops& stops) {
    PlanRecord* plan = session.plans.Find(session.readAheadPlan);
    const bool counted = session.readAheadCounted;
    session.readAheadPlan = 0;
    // Rows still kept (a reply that took fewer than were read) are enough for the next reply.
    if (!plan || !plan->stmt || plan->cursor != CursorState::RowReady || plan->ahead.rows != 0)
        return;
    sqlite3_stmt* stmt = plan->stmt.get();
    const int columns = sqlite3_column_count(stmt);
    const TextForm form = TextFormOf(session, stmt, columns, counted);
    KeptRows& ahead = plan->ahead;
    ahead.Discard();
    ahead.columns = static_cast<size_t>(columns);
    // On the connection the statement belongs to, which after an XA start may not be the
    // session's current one.
    sqlite3* db = sqlite3_db_handle(stmt);
    // Let go on every way out: a connection kept for a later session must not call back into
    // this one's checks.
    struct StopScope {
        sqlite3* db;
        ~StopScope() { InterruptAlsoWhen(db, nullptr); }
    } scope{db};
    InterruptAlsoWhen(db, &stops.linkClosed);
    // Taken while the statement still stands on a row, before the step that may end its read.
    StatementHandle hold = HoldRead(db);
    // A reply's worth by the limit in force now, each row measured as the fetch would write it.
    const FetchLimit limit = gFetchLimit.load();
    size_t total = 0;
    NumberText number;
    using Clock = std::chrono::steady_clock;
    constexpr auto kWaitingCheck = std::chrono::microseconds(kWaitingCheckMicroseconds);
    // The caller has just looked.
    Clock::time_point checked = Clock::now();
    while (limit.rows == 0 || ahead.rows < limit.rows) {
        // The client's next request, a closed link or the end of the emulator stops it before
        // the next row: the request is answered from the rows kept so far. Looked for before
        // each row, but by a system call only when some time has passed since the last look;
        // reading the clock costs no system call.
        if (ahead.rows > 0) {
            const Clock::time_point now = Clock::now();
            if (now - checked >= kWaitingCheck) {
                checked = now;
                if (stops.requestWaiting.stop(stops.requestWaiting.context)) break;
            }
        }
        const size_t bytesBefore = ahead.bytes.size();
        size_t rowSize = 1;  // the row's end
        for (int i = 0; i < columns; ++i) {
            // Read as the fetch reads it: a number is kept as its decimal text, written once.
            ColumnValue read = ReadColumn(stmt, i, number);
            ahead.values.push_back(
                {ahead.bytes.size(), read.bytes.size(), read.isNull, read.isBlob});
            ahead.bytes.insert(ahead.bytes.end(), read.bytes.begin(), read.bytes.end());
            if (counted) {
                rowSize +=
                    read.isNull ? 4 : CountedLengthSize(read.bytes.size()) + read.bytes.size() + 2;
            } else {
                std::string_view text = form.Text(read, i);
                rowSize += (read.isBlob ? 2 * text.size() : text.size()) + 1;
            }
        }
        if (limit.rows == 0 && ahead.rows > 0 && total + rowSize > limit.bytes) {
            ahead.values.resize(ahead.rows * ahead.columns);
            ahead.bytes.resize(bytesBefore);
            break;
        }
        total += rowSize;
        ++ahead.rows;
        int rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW) continue;
        if (rc == SQLITE_DONE) {
            ahead.after = KeptRows::After::Done;
        } else {
            ahead.after = KeptRows::After::Failed;
            ahead.failure = SqliteFailure(session, rc);
        }
        // The statement is reset by the fetch that reports this, as that fetch would have
        // stepped here itself; until then the connection goes on reading.
        ahead.holdingRead = std::move(hold);
        break;
    }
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
    RowWriter rows(data, data.size());
    for (uint32_t i = 0; i < scroll.count; ++i)
        PutCountedRow(rows, scroll.rows[static_cast<size_t>(*start + i)]);
    data.resize(rows.Size());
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
