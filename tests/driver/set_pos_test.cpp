// Set position against the host emulator at level 27: the position and refresh request, the
// refusals that send nothing, and positioned UPDATE and DELETE run end to end on SQLite through
// a second statement, with the values of the named rowset row.
#include "driver/diagnostics.h"
#include "tests/support/connected_session.h"
#include "tests/support/temp_dir.h"
#include "tests/support/alloc_fault.h"

#include <gtest/gtest.h>
#include <sqlext.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using testsupport::Text;

// Fixture for SQLSetPos tests on a connected session. Run and Rows use statements of their own, so
// the test statement's cursor and bindings stay as the test left them. Rowset runs a query on
// hstmt and fills `fetched` and `status`. Functions, SentText and StatementsOfConnection inspect
// what the host was sent and which statements the connection holds.
class SetPosTest : public testsupport::ConnectedSession {
protected:
    SetPosTest() : ConnectedSession({.packetSizeUnset = false, .dsn = nullptr}) {}
    void SetUp() override {
        // The trace is started before the session's own setup; RefusalsSendNothing later searches
        // Log() for the SQLSetPos trace lines.
        StartTrace();
        // A fatal assertion inside the base setup ends this setup here, before a test body runs on
        // a half-made session.
        ASSERT_NO_FATAL_FAILURE(ConnectedSession::SetUp());
    }

    void Run(const std::string& sql) {
        // A fresh handle each time, dropped at the end, so hstmt's open cursor, bindings and
        // rowset are never disturbed; ASSERT returns from this void helper if the handle cannot be
        // had.
        SQLHSTMT h = nullptr;
        ASSERT_EQ(SQLAllocStmt(hdbc, &h), SQL_SUCCESS);
        EXPECT_EQ(SQLExecDirect(h, Text(sql), SQL_NTS), SQL_SUCCESS) << sql;
        SQLFreeStmt(h, SQL_DROP);
    }
    // Every row of a query as "v1|v2|...", NULL as "NULL", binary values in hexadecimal.
    std::vector<std::string> Rows(const std::string& sql) {
        // Each column is read through SQLGetData as SQL_C_CHAR into 64 bytes, so longer values
        // come back cut; the loop ends at the first fetch that is not SQL_SUCCESS. Example: the
        // row (2, 'two', NULL) gives "2|two|NULL".
        std::vector<std::string> out;
        SQLHSTMT h = nullptr;
        EXPECT_EQ(SQLAllocStmt(hdbc, &h), SQL_SUCCESS);
        EXPECT_EQ(SQLExecDirect(h, Text(sql), SQL_NTS), SQL_SUCCESS) << sql;
        SQLSMALLINT columns = 0;
        SQLNumResultCols(h, &columns);
        while (SQLFetch(h) == SQL_SUCCESS) {
            std::string row;
            for (SQLUSMALLINT c = 1; c <= columns; ++c) {
                char value[64] = {};
                SQLLEN length = 0;
                SQLGetData(h, c, SQL_C_CHAR, value, sizeof value, &length);
                // The "|" separator goes in only before columns 2 and up, so a one-column row has
                // none.
                row += (c > 1 ? "|" : "") + std::string(length == SQL_NULL_DATA ? "NULL" : value);
            }
            out.push_back(row);
        }
        SQLFreeStmt(h, SQL_DROP);
        return out;
    }
    // Runs `sql` on the test's statement and fetches its first rowset of `size` rows.
    void Rowset(const std::string& sql, SQLUINTEGER size) {
        // The size is set before the execute. `status` has four entries, so every caller asks for
        // four rows or fewer.
        ASSERT_EQ(SQLSetStmtOption(hstmt, SQL_ROWSET_SIZE, size), SQL_SUCCESS);
        ASSERT_EQ(SQLExecDirect(hstmt, Text(sql), SQL_NTS), SQL_SUCCESS) << sql;
        ASSERT_EQ(SQLExtendedFetch(hstmt, SQL_FETCH_NEXT, 0, &fetched, status), SQL_SUCCESS);
    }
    std::vector<uint16_t> Functions() {
        // Function codes of the requests recorded since the last "record clear", in the order they
        // were sent.
        std::vector<uint16_t> out;
        for (const auto& request : host.Requests()) out.push_back(request.function);
        return out;
    }
    bool SentText(const std::string& text) {
        // A substring match in any recorded request's data, so a hit does not say which request
        // carried the text.
        for (const auto& request : host.Requests())
            if (request.data.find(text) != std::string::npos) return true;
        return false;
    }
    int StatementsOfConnection() {
        int n = 0;
        // Walks the connection's statement list, hstmt included; the tests compare it before and
        // after a positioned write to show that the second statement is gone again.
        for (StmtRecord* s = dbc->lpStmtHead; s; s = s->NextStmt) ++n;
        return n;
    }

    SQLULEN fetched = 0;
    // Preset to 9, so any entry that neither the fetch nor SQLSetPos writes keeps that value.
    SQLUSMALLINT status[4] = {9, 9, 9, 9};
};

// A table of three rows bound as rowset buffers: id, name and a binary value.
class BoundRowsetTest : public SetPosTest {
protected:
    // Three rows are bound column-wise into four-row arrays and fetched with a rowset size of 4,
    // so `fetched` is 3 and the fourth entry of each array is left for the fetch's no-row status.
    void SetUp() override {
        SetPosTest::SetUp();
        Run("CREATE TABLE t (id INTEGER, name VARCHAR(20), data BLOB)");
        Run("INSERT INTO t VALUES (1, 'one', X'0102'), (2, 'two', NULL), (3, 'three', X'00FF')");
        ASSERT_EQ(SQLBindCol(hstmt, 1, SQL_C_SLONG, id, 0, idLength), SQL_SUCCESS);
        ASSERT_EQ(SQLBindCol(hstmt, 2, SQL_C_CHAR, name, sizeof name[0], nameLength), SQL_SUCCESS);
        ASSERT_EQ(SQLBindCol(hstmt, 3, SQL_C_BINARY, data, sizeof data[0], dataLength),
                  SQL_SUCCESS);
        Rowset("SELECT id, name, data FROM t ORDER BY id", 4);
        ASSERT_EQ(fetched, 3u);
        // Expected cursor name in WHERE CURRENT OF, built from the plan number: plan 3 would give
        // "SQL_CUR3".
        cursor = "SQL_CUR" + std::to_string(stmt->AccessPlan);
        // Cleared so each test sees only the requests its own calls make.
        host.Control("record clear");
    }
    int32_t id[4] = {};
    SQLLEN idLength[4] = {};
    // 21 bytes hold a VARCHAR(20) value and its terminating zero.
    char name[4][21] = {};
    SQLLEN nameLength[4] = {};
    // 8 bytes per row is room for the 2- and 3-byte values these tests use.
    unsigned char data[4][8] = {};
    SQLLEN dataLength[4] = {};
    std::string cursor;
};

// Every case fails on a statement with no plan. With AccessPlan 0, the cases before the last three
// still report their own states rather than 24000, so those checks run before the cursor check. No
// case may reach the host.
TEST_F(SetPosTest, RefusalsSendNothing) {
    struct Case {
        int16_t level;
        SQLUSMALLINT option, lock;
        const char* state;
        const char* trace;
        // Row 1 unless a case names another.
        SQLSETPOSIROW irow = 1;
    };
    const Case cases[] = {
        {26, SQL_POSITION, SQL_LOCK_NO_CHANGE, "S1C00", "SQLSetPos: State=S1C00"},
        {27, 5, SQL_LOCK_NO_CHANGE, "S1009", "SQLSetPos: State=S1009"},
        {27, SQL_UPDATE, 1, "42000", "SQLSetPos: State=42000, Unsupported Lock Type"},
        // rows the host's 32-bit row field cannot name: their low bits would name row 3
        {27, SQL_POSITION, SQL_LOCK_NO_CHANGE, "S1107", "SQLSetPos: State=S1107",
         (SQLSETPOSIROW{1} << 32) + 3},
        {27, SQL_REFRESH, SQL_LOCK_NO_CHANGE, "S1107", "SQLSetPos: State=S1107", 2147483648u},
        // no plan: plan 0 would name no cursor on the host
        {27, SQL_POSITION, SQL_LOCK_NO_CHANGE, "24000", "SQLSetPos: State=24000"},
        {27, SQL_REFRESH, SQL_LOCK_NO_CHANGE, "24000", "SQLSetPos: State=24000"},
        {27, SQL_DELETE, SQL_LOCK_NO_CHANGE, "24000", "SQLSetPos: State=24000"},
    };
    // Precondition for the 24000 cases: the statement has no plan yet.
    ASSERT_EQ(stmt->AccessPlan, 0);
    host.Control("record clear");
    for (const Case& c : cases) {
        // The level changes from case to case and stays at the last one, 27.
        dbc->ServerVersion = c.level;
        EXPECT_EQ(SQLSetPos(hstmt, c.irow, c.option, c.lock), SQL_ERROR) << c.state;
        EXPECT_EQ(StmtState(), c.state);
        EXPECT_NE(Log().find(c.trace), std::string::npos) << c.trace;
    }
    EXPECT_TRUE(host.Requests().empty());
}

TEST_F(SetPosTest, PositionAndRefreshSendTheRowAndLeaveTheRowsetsRowsAlone) {
    // A plan set by hand, so the request can be checked for a plan number that is known in
    // advance.
    stmt->AccessPlan = 7;
    // The reply carries bytes that would overwrite the rows if received into the row buffer.
    host.Control("reply 8068 class=0 data=AABBCCDDEEFF times=2");
    // The first four bytes of the row buffer are stamped, so the check at the end shows the two
    // replies were not written into it.
    std::memcpy(stmt->lpRowBuf, "rows", 4);
    host.Control("record clear");
    EXPECT_EQ(SQLSetPos(hstmt, 3, SQL_POSITION, SQL_LOCK_NO_CHANGE), SQL_SUCCESS);
    EXPECT_EQ(SQLSetPos(hstmt, 3, SQL_REFRESH, SQL_LOCK_NO_CHANGE), SQL_SUCCESS);
    auto requests = host.Requests();
    ASSERT_EQ(requests.size(), 2u);
    // 0x8068 is the same code the update and delete tests expect right after their first request.
    EXPECT_EQ(requests[0].function, 0x8068);
    // The fields are the plan (7), the row (3) and the option (SQL_POSITION is 0, SQL_REFRESH is
    // 1), each followed by 0xFE, with 0xFF at the end. The literal is split because "\xFE3" would
    // read as one hex escape.
    EXPECT_EQ(requests[0].data,
              "7\xFE"
              "3\xFE"
              "0\xFE\xFF");
    EXPECT_EQ(requests[1].data,
              "7\xFE"
              "3\xFE"
              "1\xFE\xFF");
    EXPECT_EQ(std::memcmp(stmt->lpRowBuf, "rows", 4), 0);
}

// Only column 1 is bound, so column 2 comes through SQLGetData, which must follow the row that
// SQLSetPos made current.
TEST_F(SetPosTest, GetDataReadsTheRowTheCursorIsPositionedOn) {
    Run("CREATE TABLE g (id INTEGER, name VARCHAR(20))");
    Run("INSERT INTO g VALUES (1, 'one'), (2, 'two'), (3, 'three')");
    int32_t ids[3] = {};
    ASSERT_EQ(SQLBindCol(hstmt, 1, SQL_C_SLONG, ids, 0, nullptr), SQL_SUCCESS);
    Rowset("SELECT id, name FROM g ORDER BY id", 3);
    ASSERT_EQ(fetched, 3u);
    // `room` is the buffer length handed to SQLGetData; 21 fits every name here, and smaller
    // values cut the read short.
    auto name = [&](SQLLEN room = 21) {
        char value[21] = {};
        SQLLEN length = 0;
        SQLRETURN rc = SQLGetData(hstmt, 2, SQL_C_CHAR, value, room, &length);
        EXPECT_TRUE(SQL_SUCCEEDED(rc)) << StmtState();
        return std::string(value);
    };
    // Before any positioning the rowset's first row is the current one.
    EXPECT_EQ(name(), "one");

    struct Step {
        SQLSETPOSIROW row;
        SQLUSMALLINT option;
        const char* name;
    };
    // SQL_POSITION and SQL_REFRESH both make the named row current, so each step reads that row's
    // name.
    const Step steps[] = {
        {3, SQL_POSITION, "three"},
        {2, SQL_REFRESH, "two"},
        {1, SQL_POSITION, "one"},
    };
    for (const Step& step : steps) {
        ASSERT_EQ(SQLSetPos(hstmt, step.row, step.option, SQL_LOCK_NO_CHANGE), SQL_SUCCESS)
            << StmtState();
        EXPECT_EQ(name(), step.name) << step.row;
    }
    // A value partly read on one row is read whole on the next.
    ASSERT_EQ(SQLSetPos(hstmt, 3, SQL_POSITION, SQL_LOCK_NO_CHANGE), SQL_SUCCESS);
    // A room of 3 holds two characters and the terminator, so "three" comes back as "th"; the
    // truncation warning still passes SQL_SUCCEEDED.
    EXPECT_EQ(name(3), "th");
    ASSERT_EQ(SQLSetPos(hstmt, 2, SQL_POSITION, SQL_LOCK_NO_CHANGE), SQL_SUCCESS);
    // Repositioning starts the read afresh: "two" comes back whole, not as the rest of "three".
    EXPECT_EQ(name(), "two");
}

TEST_F(SetPosTest, ColumnsOfTwoTablesAreRefusedBeforeAnythingIsSent) {
    Run("CREATE TABLE a (x INTEGER)");
    Run("CREATE TABLE b (y INTEGER)");
    Run("INSERT INTO a VALUES (1)");
    Run("INSERT INTO b VALUES (2)");
    int32_t x = 0, y = 0;
    SQLBindCol(hstmt, 1, SQL_C_SLONG, &x, 0, nullptr);
    SQLBindCol(hstmt, 2, SQL_C_SLONG, &y, 0, nullptr);
    // A cross join of one row each, so the one-row rowset always has a row 1.
    Rowset("SELECT a.x, b.y FROM a, b", 1);
    host.Control("record clear");
    // SQL_ADD is refused as well as update and delete.
    for (SQLUSMALLINT option : {SQL_UPDATE, SQL_DELETE, SQL_ADD}) {
        EXPECT_EQ(SQLSetPos(hstmt, 1, option, SQL_LOCK_NO_CHANGE), SQL_ERROR);
        EXPECT_EQ(StmtState(), "S1C00");
    }
    EXPECT_TRUE(host.Requests().empty());
}

TEST_F(SetPosTest, NamesThatCannotBeWrittenAreRefusedBeforeAnythingIsSent) {
    struct Case {
        const char* create;
        const char* query;
    };
    const Case cases[] = {
        {"CREATE TABLE c1 (v INTEGER)", "SELECT v AS \"a\tb\" FROM c1"},  // a control byte
        {"CREATE TABLE \"c\x01\" (v INTEGER)", "SELECT v FROM \"c\x01\""},
    };
    for (const Case& c : cases) {
        Run(c.create);
        // Closes the cursor left on hstmt by the previous case, so the next SQLExecDirect on it
        // can run.
        SQLFreeStmt(hstmt, SQL_CLOSE);
        int32_t v = 0;
        SQLBindCol(hstmt, 1, SQL_C_SLONG, &v, 0, nullptr);
        ASSERT_EQ(SQLExecDirect(hstmt, Text(c.query), SQL_NTS), SQL_SUCCESS) << c.query;
        host.Control("record clear");
        // No fetch runs before this call; the refusal is S1C00 either way, and nothing is sent.
        EXPECT_EQ(SQLSetPos(hstmt, 1, SQL_UPDATE, SQL_LOCK_NO_CHANGE), SQL_ERROR) << c.query;
        EXPECT_EQ(StmtState(), "S1C00");
        EXPECT_TRUE(host.Requests().empty()) << c.query;
    }
}

TEST_F(SetPosTest, OtherNamesGoInDelimitedWithTheirQuotesDoubled) {
    // The table name has a space and the column name an embedded double quote, so both must go out
    // delimited.
    Run("CREATE TABLE \"my tab\" (\"we\"\"ird\" VARCHAR(10))");
    Run("INSERT INTO \"my tab\" VALUES ('old')");
    char value[11] = {};
    SQLLEN length = 0;
    SQLBindCol(hstmt, 1, SQL_C_CHAR, value, sizeof value, &length);
    Rowset("SELECT \"we\"\"ird\" FROM \"my tab\"", 1);
    // The buffer is changed after the fetch; SQL_NTS lets the driver measure "new" itself.
    std::strcpy(value, "new");
    length = SQL_NTS;
    EXPECT_EQ(SQLSetPos(hstmt, 1, SQL_UPDATE, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << StmtState();
    // The match stops at "SQL_CUR" because this test does not work out the plan number.
    EXPECT_TRUE(SentText("UPDATE \"my tab\" SET \"we\"\"ird\" = ? WHERE CURRENT OF SQL_CUR"));
    EXPECT_EQ(Rows("SELECT * FROM \"my tab\""), std::vector<std::string>{"new"});
}

TEST_F(BoundRowsetTest, UpdatePositionsFirstAndWritesTheNamedRowsValuesNullAndBinaryKept) {
    std::strcpy(name[1], "TWO");
    nameLength[1] = SQL_NTS;
    // 0x00 inside the value, with an explicit length of 3, checks that the bytes go out as binary
    // and are not cut at the zero.
    const unsigned char bytes[] = {0x00, 0xFE, 0x7F};
    std::memcpy(data[1], bytes, sizeof bytes);
    dataLength[1] = sizeof bytes;
    nameLength[0] = SQL_NULL_DATA;  // row 1 is not written by an update of row 2
    // Count taken before the call, so a second statement left over afterwards would show.
    int before = StatementsOfConnection();

    EXPECT_EQ(SQLSetPos(hstmt, 2, SQL_UPDATE, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << StmtState();
    // The host's cursor name, then the cursor on row 2, then the statement naming it.
    auto requests = host.Requests();
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests[0].function, 0x8066);
    EXPECT_EQ(requests[1].function, 0x8068);
    // The row is named as "2" and the option is 0, which is SQL_POSITION: the update positions the
    // host's cursor first.
    EXPECT_EQ(requests[1].data, std::to_string(stmt->AccessPlan) +
                                    "\xFE"
                                    "2\xFE"
                                    "0\xFE\xFF");
    EXPECT_NE(requests[2].data.find("UPDATE t SET"), std::string::npos);
    // All three bound columns go in as parameters, even though only name and data were changed.
    EXPECT_TRUE(SentText("UPDATE t SET id = ?, name = ?, data = ? WHERE CURRENT OF " + cursor));
    EXPECT_EQ(StatementsOfConnection(), before) << "the second statement is dropped";
    // Status entries count from 0, so row 2's entry is status[1].
    EXPECT_EQ(status[1], SQL_ROW_UPDATED);
    // "00FE7F" is the hex form of the three bytes; row 2's data, which was NULL, is now written.
    EXPECT_EQ(Rows("SELECT id, name, data FROM t ORDER BY id"),
              (std::vector<std::string>{"1|one|0102", "2|TWO|00FE7F", "3|three|00FF"}));

    // Row 1's id and data buffers still hold the values that were fetched, so only its name, now
    // NULL, changes.
    EXPECT_EQ(SQLSetPos(hstmt, 1, SQL_UPDATE, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << StmtState();
    EXPECT_EQ(Rows("SELECT name FROM t WHERE id = 1"), std::vector<std::string>{"NULL"});
}

TEST_F(BoundRowsetTest, DeleteRemovesOnlyThePositionedRow) {
    // Deletes the last of the three fetched rows.
    EXPECT_EQ(SQLSetPos(hstmt, 3, SQL_DELETE, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << StmtState();
    EXPECT_TRUE(SentText("DELETE FROM t WHERE CURRENT OF " + cursor));
    // Position comes second here, as in the update: the first request comes before it.
    EXPECT_EQ(Functions().at(1), 0x8068);
    EXPECT_EQ(status[2], SQL_ROW_DELETED);
    EXPECT_EQ(Rows("SELECT id FROM t ORDER BY id"), (std::vector<std::string>{"1", "2"}));
}

// The delete names the cursor by the host's default name; that name belongs to the plan, and a
// later plan of the statement keeps its own instead of being given the old one as if the
// application had set it.
TEST_F(BoundRowsetTest, TheHostsDefaultNameReadForADeleteIsNotSetOnTheNextPlan) {
    ASSERT_EQ(SQLSetPos(hstmt, 1, SQL_DELETE, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << StmtState();
    EXPECT_TRUE(SentText("DELETE FROM t WHERE CURRENT OF " + cursor));
    // Reading the host's default name for the delete leaves the statement's own cursor name empty.
    EXPECT_STREQ(stmt->szCursorName, "");
    ASSERT_EQ(SQLFreeStmt(hstmt, SQL_CLOSE), SQL_SUCCESS);
    host.Control("record clear");
    // A catalog request prepares on a new plan.
    ASSERT_EQ(SQLTables(hstmt, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0), SQL_SUCCESS)
        << StmtState();
    std::vector<uint16_t> functions = Functions();
    // Not one 0x8065 request is among those of the new plan.
    EXPECT_EQ(std::count(functions.begin(), functions.end(), 0x8065), 0);
}

TEST_F(BoundRowsetTest, RowZeroWritesEveryFetchedRowOfTheRowset) {
    // The fetch brought three rows into a rowset of four, so the fourth entry reads SQL_ROW_NOROW.
    ASSERT_EQ(status[3], SQL_ROW_NOROW);
    for (int r = 0; r < 3; ++r) {
        // Gives each fetched row its own name, "row1" to "row3".
        std::snprintf(name[r], sizeof name[r], "row%d", r + 1);
        nameLength[r] = SQL_NTS;
    }
    EXPECT_EQ(SQLSetPos(hstmt, 0, SQL_UPDATE, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << StmtState();
    EXPECT_EQ(Rows("SELECT name FROM t ORDER BY id"),
              (std::vector<std::string>{"row1", "row2", "row3"}));
    EXPECT_EQ(status[3], SQL_ROW_NOROW) << "the row the fetch did not fill is left alone";

    // Row 0 covers the three fetched rows, which is every row in the table, so the table ends up
    // empty.
    EXPECT_EQ(SQLSetPos(hstmt, 0, SQL_DELETE, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << StmtState();
    EXPECT_TRUE(Rows("SELECT id FROM t").empty());
}

TEST_F(BoundRowsetTest, TheSecondStatementsFailureReachesTheApplicationsStatement) {
    // The trigger fails the UPDATE of the second statement whenever the new name is empty.
    Run("CREATE TRIGGER no_empty BEFORE UPDATE ON t WHEN NEW.name = '' "
        "BEGIN SELECT RAISE(ABORT, 'names must not be empty'); END");
    name[0][0] = '\0';
    // A length of 0 with an empty string writes '', which is what the trigger rejects.
    nameLength[0] = 0;
    int before = StatementsOfConnection();
    EXPECT_EQ(SQLSetPos(hstmt, 1, SQL_UPDATE, SQL_LOCK_NO_CHANGE), SQL_ERROR);
    testsupport::Diagnostic d = testsupport::FirstDiagnostic(nullptr, nullptr, hstmt);
    // "none" means no diagnostic record at all; here one must be on hstmt.
    EXPECT_NE(d.state, "none");
    EXPECT_NE(d.message.find("names must not be empty"), std::string::npos) << d.message;
    // The failed second statement is not left on the connection.
    EXPECT_EQ(StatementsOfConnection(), before);
    EXPECT_EQ(Rows("SELECT name FROM t WHERE id = 1"), std::vector<std::string>{"one"});
}

TEST_F(BoundRowsetTest, ARowBeyondTheRowsetIsRefusedBeforeItsBuffersAreRead) {
    // Row 5 is beyond the rowset size of 4, and the status array has only four entries.
    EXPECT_EQ(SQLSetPos(hstmt, 5, SQL_UPDATE, SQL_LOCK_NO_CHANGE), SQL_ERROR);
    EXPECT_EQ(StmtState(), "S1107");
    EXPECT_TRUE(host.Requests().empty());
}

// Each allocation of a positioned update and delete fails in turn, the second statement's
// among them: every failure is S1001 on the application's statement and leaves no second
// statement behind, and the next attempt writes the row.
TEST_F(BoundRowsetTest, EachFailedAllocationOfAPositionedWriteIsS1001) {
    std::strcpy(name[1], "TWO");
    nameLength[1] = SQL_NTS;
    // Counted once for both operations: every attempt, failed or not, must leave this many
    // statements.
    const int before = StatementsOfConnection();
    for (SQLUSMALLINT op : {SQL_UPDATE, SQL_DELETE}) {
        SCOPED_TRACE(op == SQL_UPDATE ? "update" : "delete");
        // Row 2 is updated and row 3 deleted, so the final table shows the result of both passes.
        const SQLSETPOSIROW row = op == SQL_UPDATE ? 2 : 3;
        int failures = testsupport::EachAllocationFailing([&](int n) {
            // The callback gets the attempt number `n` and returns true once the call succeeds;
            // every failed attempt must be S1001 with no statement left behind.
            SQLRETURN rc = SQLSetPos(hstmt, row, op, SQL_LOCK_NO_CHANGE);
            EXPECT_EQ(StatementsOfConnection(), before) << n;
            if (rc == SQL_SUCCESS) return true;
            EXPECT_EQ(rc, SQL_ERROR) << n;
            EXPECT_EQ(StmtState(), "S1001") << n;
            return false;
        });
        EXPECT_GE(failures, 3);  // at least the second statement's record and its two buffers
    }
    EXPECT_EQ(status[1], SQL_ROW_UPDATED);
    EXPECT_EQ(status[2], SQL_ROW_DELETED);
    // Row 2's data stays NULL because its data buffer still holds the NULL from the fetch.
    EXPECT_EQ(Rows("SELECT id, name, data FROM t ORDER BY id"),
              (std::vector<std::string>{"1|one|0102", "2|TWO|NULL"}));
}

}  // namespace
