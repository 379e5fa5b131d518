// A session's access plans: the host's statements. The driver allocates one per ODBC statement
// and refers to it by its one-byte number in every later request about that statement.
#pragma once

#include "host/reply.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct sqlite3_stmt;

namespace velmhost {

// The plan number travels in a single byte, and 0 means "no plan" to the driver.
constexpr uint32_t kMaxPlans = 255;

struct StatementFinalizer {
    void operator()(sqlite3_stmt* stmt) const;
};
using StatementHandle = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// A parameter value as the client last sent it: the SQL type decides whether the bytes are
// bound as text or as a blob.
struct ParamValue {
    int32_t sqlType = 0;
    bool isNull = true;
    std::vector<uint8_t> bytes;
};

// Where the plan's compiled statement stands. A query that has been executed keeps its
// statement stepped onto its first row, so fetching reads the row that is ready and steps on.
enum class CursorState : uint8_t {
    Idle,      // prepared, not executed (or its result was closed)
    RowReady,  // executed; the statement is positioned on a row not yet handed out
    Done,      // executed; no (further) row
    Scrolled,  // read whole into `scroll` by a block fetch; the statement is reset
};

// One value of a result row as SQLite gave it, kept for the rows a block fetch scrolls over.
struct CellValue {
    bool isNull = true;
    bool isBlob = false;
    std::string bytes;  // the value's text, or the blob's bytes
};
using ResultRow = std::vector<CellValue>;

// One value as SQLite gave it: a text's or blob's bytes, a number as its decimal text (the same
// in every row form), no bytes for NULL. The reply it goes into is written when it is sent, by
// the controls then in force (row form, null text, shared tables).
struct KeptValue {
    size_t at = 0;  // the bytes are [at, at + size) of KeptRows::bytes
    size_t size = 0;
    bool isNull = false;
    bool isBlob = false;
};

// Rows of an executed query read ahead of the client: while the client works on one fetch reply,
// the session steps the statement on by up to a reply's worth, and the next fetch (or the block
// fetch) hands these out before it steps further. The room is the plan's from reply to reply.
struct KeptRows {
    std::vector<KeptValue> values;  // `columns` per row, row after row
    std::vector<char> bytes;
    size_t columns = 0;
    size_t rows = 0;
    size_t next = 0;  // the first row not handed out yet
    // What the statement met after the last kept row. A failure is reported by the fetch that
    // reaches it, as it would have been without reading ahead; that fetch resets the statement.
    enum class After : uint8_t { Row, Done, Failed };
    After after = After::Row;
    std::optional<HostReply> failure;
    // SQLite ends a statement's read when it steps to the end, before any reset: after the end
    // was met reading ahead, this statement, stopped on its one row, keeps the connection reading
    // until the fetch that reaches the end, as the query's own statement would have without
    // reading ahead (a DROP TABLE on the session is refused as locked meanwhile, a writer of
    // another session waits for the lock). Empty otherwise.
    StatementHandle holdingRead;

    bool Holds() const { return next < rows; }
    void Discard() {
        values.clear();
        bytes.clear();
        rows = next = 0;
        after = After::Row;
        failure.reset();
        holdingRead.reset();
    }
    // The same, and the room too when one large result grew it: a plan closed or executed again
    // does not keep it.
    void Release() {
        Discard();
        constexpr size_t kKeptRoom = 256 * 1024;
        if (bytes.capacity() > kKeptRoom) std::vector<char>().swap(bytes);
        if (values.capacity() * sizeof(KeptValue) > kKeptRoom)
            std::vector<KeptValue>().swap(values);
    }
};

// A result read whole for scrolling. SQLite steps forward only, so the first block fetch reads
// every row; later ones move a window over them.
struct ScrollState {
    std::vector<ResultRow> rows;
    // 0-based index of the current rowset's first row: -1 before the first row, rows.size()
    // after the last; `count` rows of it were sent.
    int64_t first = -1;
    uint32_t count = 0;
    int64_t positioned = -1;  // 0-based row a set-position request put the cursor on
    // The table row behind each result row, for positioned UPDATE and DELETE; empty when the
    // result does not come from exactly one table's rows.
    std::vector<int64_t> rowids;
};

// One live access plan. Closing it keeps the record and only ends what runs on it.
struct PlanRecord {
    uint8_t number = 0;
    bool cursorOpen = false;

    // The statement prepared on the plan, empty for a plan only allocated. A text of several
    // statements is compiled one at a time: `pendingSql` holds what follows the current one,
    // compiled when the client asks for more results (the next statement may depend on what
    // the current one does, a table it creates for instance).
    StatementHandle stmt;
    std::string pendingSql;
    // Parameters are numbered across the whole text; the current statement's first parameter
    // is number paramBase + 1.
    uint32_t paramBase = 0;
    std::map<uint32_t, ParamValue> params;  // by parameter number, 1-based
    CursorState cursor = CursorState::Idle;
    // Rows changed by the last execution (summed over the rows of a parameter array); -1
    // before any execution and for statements that return rows.
    int64_t rowCount = -1;
    // Valid only while `cursor` is Scrolled: an execution moves the state away from it.
    ScrollState scroll;
    // Valid only while `cursor` is RowReady: the rows handed out next.
    KeptRows ahead;

    // Forgets the statement and everything that came with it; the plan stays live.
    void ClearStatement();
    // Ends a running query so its read lock on the database goes.
    void CloseCursor();
};

class PlanTable {
public:
    // The lowest free number, so a dropped plan's number comes back first; none when all 255
    // are live.
    std::optional<uint8_t> Allocate();
    // Forgets the plan; false when it was not live.
    bool Drop(uint32_t number);
    PlanRecord* Find(uint32_t number);
    uint32_t LiveCount() const { return live_; }

private:
    std::array<std::optional<PlanRecord>, kMaxPlans + 1> plans_{};  // [0] stays empty
    uint32_t live_ = 0;
};

}  // namespace velmhost
