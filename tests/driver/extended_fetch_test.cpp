// Block fetching on hosts of level 27 against the emulator: rowsets of real SQLite tables in
// column-wise and row-wise buffers, the request bytes, the row statuses of short rowsets and
// failed rows, replies with more rows than a rowset, and rows left over by a single-row fetch.
#include "driver/diagnostics.h"
#include "driver/handles.h"
#include "driver/prepare.h"
#include "tests/support/hex.h"
#include "tests/support/connected_session.h"

#include <gtest/gtest.h>
#include <sqlext.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

using testsupport::Hex;

namespace {

using testsupport::Text;

using testsupport::Functions;
using F = std::vector<uint16_t>;
using Statuses = std::vector<SQLUSMALLINT>;

const std::string kHeader("\x07\x00", 2);
// Not a row status value, so any entry still holding it was never written by the driver.
constexpr SQLUSMALLINT kUntouched = 99;

class ExtendedFetchTest : public testsupport::ConnectedSession {
protected:
    void ConfigureConnection() override { dbc->MaxCols = 255; }
    // An executed result of character columns on the made-up plan 7.
    void MadeUpResult(uint16_t columns, int32_t rowsetSize) {
        madeUpPlan = true;
        stmt->AccessPlan = 7;
        stmt->ColumnCount = columns;
        // Columns are filled from index 1, as ODBC numbers them.
        ASSERT_EQ(GetColumnStorage(stmt, columns), 0);
        for (uint16_t i = 1; i <= columns; ++i) {
            stmt->lpColumns[i].iCol = i;
            stmt->lpColumns[i].iColSqlType = SQL_VARCHAR;
            stmt->lpColumns[i].iColPrecision = 30;
        }
        // The state is set directly, so block fetching is accepted without any execute request.
        stmt->StmtState = StmtState::kExecutedWithResult;
        stmt->RowSetSize = rowsetSize;
    }
    // A table of `rows` rows (ID, PRICE, NAME), selected in order, with a rowset of `size`.
    void RealResult(int rows, SQLULEN size) {
        Run("CREATE TABLE R (ID INTEGER, PRICE DOUBLE, NAME VARCHAR(7))");
        for (int i = 1; i <= rows; ++i) {
            // Row i holds (i, i.25, 'ni'); for example, row 2 is (2, 2.25, 'n2').
            std::string sql = "INSERT INTO R VALUES (" + std::to_string(i) + ", " +
                              std::to_string(i) + ".25, 'n" + std::to_string(i) + "')";
            Run(sql.c_str());
        }
        Run("SELECT ID, PRICE, NAME FROM R ORDER BY ID");
        // The rowset size is set after the SELECT has run, and the record is cleared so that Take
        // returns only the fetch's own requests.
        ASSERT_EQ(SQLSetStmtOption(hstmt, SQL_ROWSET_SIZE, size), SQL_SUCCESS) << StmtState();
        host.Control("record clear");
    }
};

// Three rows against a rowset of ten make a short rowset: the count is 3, and the status array
// gets SQL_ROW_SUCCESS (0) for the filled rows and SQL_ROW_NOROW (3) for the other seven.
TEST_F(ExtendedFetchTest, AShortRowsetInColumnWiseArraysThenNoData) {
    RealResult(3, 10);
    SQLINTEGER ids[10] = {};
    double prices[10] = {};
    SQLLEN priceLengths[10] = {};
    // The integer column has no length buffer, so the driver must convert into `ids` without
    // writing any length.
    ASSERT_EQ(SQLBindCol(hstmt, 1, SQL_C_SLONG, ids, 0, nullptr), SQL_SUCCESS);
    ASSERT_EQ(SQLBindCol(hstmt, 2, SQL_C_DOUBLE, prices, 0, priceLengths), SQL_SUCCESS);
    Statuses status(10, kUntouched);
    SQLULEN count = 99;

    ASSERT_EQ(SQLExtendedFetch(hstmt, SQL_FETCH_NEXT, 0, &count, status.data()), SQL_SUCCESS)
        << StmtState();
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(status, (Statuses{0, 0, 0, 3, 3, 3, 3, 3, 3, 3}));
    for (int r = 0; r < 3; ++r) {
        EXPECT_EQ(ids[r], r + 1);
        // Column-wise: the third row's double lies 16 bytes past the first.
        EXPECT_EQ(prices[r], r + 1.25);
        EXPECT_EQ(priceLengths[r], 8);
    }
    EXPECT_EQ(stmt->StmtState, StmtState::kExtendedFetch);
    // Every row of the reply was handed out, so none stay buffered for a later fetch.
    EXPECT_EQ(stmt->RowsInBuf, 0);
    EXPECT_EQ(stmt->StmtFlags & 0x2, 0);
    auto requests = Take();
    ASSERT_EQ(Functions(requests), (F{0x8067}));
    // The request body holds the access plan, the fetch type's ODBC number (1 for SQL_FETCH_NEXT)
    // and the row offset, each followed by 0xFE, with 0xFF at the end.
    EXPECT_EQ(requests[0].data, std::to_string(stmt->AccessPlan) +
                                    "\xFE"
                                    "1\xFE"
                                    "0\xFE\xFF");

    Statuses after(10, kUntouched);
    // After the short rowset the next fetch finds no data, and the status array it was given stays
    // at kUntouched.
    EXPECT_EQ(SQLExtendedFetch(hstmt, SQL_FETCH_NEXT, 0, &count, after.data()), SQL_NO_DATA_FOUND);
    EXPECT_EQ(after, Statuses(10, kUntouched));

    // Without a status array the rows are converted and counted all the same.
    ASSERT_EQ(SQLExtendedFetch(hstmt, SQL_FETCH_FIRST, 0, &count, nullptr), SQL_SUCCESS);
    // SQL_FETCH_FIRST brings back the same three rows, so the count is again 3.
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(ids[2], 3);
}

struct RowBinding {
    SQLINTEGER id;
    SQLLEN idLength;
    double price;
    SQLLEN priceLength;
    char name[8];
};
// id (4 bytes, then 4 of padding), idLength, price and priceLength (8 each) and name (8) add up to
// 40 on a 64-bit build. SQL_BIND_TYPE is given this size as the stride between rows.
static_assert(sizeof(RowBinding) == 40);

TEST_F(ExtendedFetchTest, RowWiseBindingAddressesEachRowByTheStructureSize) {
    RealResult(5, 3);
    // A bind type equal to the structure size selects row-wise binding: row r's value is placed at
    // the bound address plus r × 40.
    ASSERT_EQ(SQLSetStmtOption(hstmt, SQL_BIND_TYPE, sizeof(RowBinding)), SQL_SUCCESS);
    RowBinding rows[3] = {};
    // Only the first element's addresses are bound; the later rows are reached through the stride
    // alone.
    ASSERT_EQ(SQLBindCol(hstmt, 1, SQL_C_SLONG, &rows[0].id, 0, &rows[0].idLength), SQL_SUCCESS);
    ASSERT_EQ(SQLBindCol(hstmt, 2, SQL_C_DOUBLE, &rows[0].price, 0, &rows[0].priceLength),
              SQL_SUCCESS);
    // Eight bytes hold 'n2' to 'n4' with their terminator.
    ASSERT_EQ(SQLBindCol(hstmt, 3, SQL_C_CHAR, rows[0].name, sizeof rows[0].name, nullptr),
              SQL_SUCCESS);
    SQLULEN count = 0;
    Statuses status(3, kUntouched);
    // An absolute fetch at row 2 of five, with a rowset of three, returns rows 2, 3 and 4.
    ASSERT_EQ(SQLExtendedFetch(hstmt, SQL_FETCH_ABSOLUTE, 2, &count, status.data()), SQL_SUCCESS)
        << StmtState();
    EXPECT_EQ(count, 3u);
    for (int r = 0; r < 3; ++r) {
        SCOPED_TRACE(r);
        EXPECT_EQ(rows[r].id, r + 2);
        EXPECT_EQ(rows[r].idLength, 4);
        EXPECT_EQ(rows[r].price, r + 2.25);
        EXPECT_EQ(rows[r].priceLength, 8);
        EXPECT_EQ(std::string(rows[r].name), "n" + std::to_string(r + 2));
    }
}

TEST_F(ExtendedFetchTest, RequestBodiesAndRefusals) {
    MadeUpResult(1, 1);
    struct Case {
        SQLUSMALLINT type;
        SQLLEN irow;
        std::string body;
    };
    // The fetch types are SQL_FETCH_NEXT (1), ABSOLUTE (5) and RELATIVE (6); the extreme 32-bit
    // offsets must be written out in full decimal.
    const Case cases[] = {
        {SQL_FETCH_NEXT, 0,
         "7\xFE"
         "1\xFE"
         "0\xFE\xFF"},
        {SQL_FETCH_ABSOLUTE, -1,
         "7\xFE"
         "5\xFE"
         "-1\xFE\xFF"},
        {SQL_FETCH_ABSOLUTE, INT32_MAX,
         "7\xFE"
         "5\xFE"
         "2147483647\xFE\xFF"},
        {SQL_FETCH_RELATIVE, INT32_MIN,
         "7\xFE"
         "6\xFE"
         "-2147483648\xFE\xFF"},
    };
    for (const Case& c : cases) {
        host.Answer(0x8067, "", 3);
        // Both the count pointer and the status pointer may be null.
        EXPECT_EQ(SQLExtendedFetch(hstmt, c.type, c.irow, nullptr, nullptr), SQL_NO_DATA_FOUND);
        auto requests = Take();
        ASSERT_EQ(requests.size(), 1u);
        // Comparing in hex shows the differing bytes when a case fails.
        EXPECT_EQ(Hex(requests[0].data), Hex(c.body));
    }
    // The host's row field has 32 bits: cut to them, these rows would be rows 2 and 3.
    const Case beyond[] = {
        {SQL_FETCH_ABSOLUTE, (SQLLEN{1} << 32) + 2, ""},
        {SQL_FETCH_RELATIVE, (SQLLEN{1} << 32) + 3, ""},
        {SQL_FETCH_ABSOLUTE, SQLLEN{INT32_MAX} + 1, ""},
        {SQL_FETCH_RELATIVE, SQLLEN{INT32_MIN} - 1, ""},
    };
    for (const Case& c : beyond) {
        host.Answer(0x8067, kHeader + std::string("1 1 a\x01\x02"));
        // These offsets fall outside 32 bits and are refused with S1107 before any request is
        // sent. The queued answer would otherwise hand back a row.
        EXPECT_EQ(SQLExtendedFetch(hstmt, c.type, c.irow, nullptr, nullptr), SQL_ERROR) << c.irow;
        EXPECT_EQ(StmtState(), "S1107");
        EXPECT_TRUE(Take().empty()) << c.irow;
        // No request used the queued answer, so the emulator is cleared before the next case.
        host.Control("clear");
    }

    // A single-row fetch positions the result for SQLFetch only.
    host.Answer(0x8039, kHeader + std::string("2 1 a\x01\x02"
                                              "1 b\x01\x02"));
    ASSERT_EQ(SQLFetch(hstmt), SQL_SUCCESS);
    EXPECT_EQ(Functions(Take()), (F{0x8039}));
    EXPECT_EQ(SQLExtendedFetch(hstmt, SQL_FETCH_NEXT, 0, nullptr, nullptr), SQL_ERROR);
    // Once SQLFetch has positioned the result, block fetching is refused with 24000.
    EXPECT_EQ(StmtState(), "24000");

    dbc->ServerVersion = 26;
    // The state is put back to executed-with-result, so that only the host's level (26, below 27)
    // can cause the refusal.
    stmt->StmtState = StmtState::kExecutedWithResult;
    EXPECT_EQ(SQLExtendedFetch(hstmt, SQL_FETCH_NEXT, 0, nullptr, nullptr), SQL_ERROR);
    EXPECT_EQ(StmtState(), "S1C00");
    EXPECT_TRUE(Take().empty());
}

TEST_F(ExtendedFetchTest, MoreRowsThanTheRowsetIsABrokenReply) {
    MadeUpResult(1, 2);
    char values[2][4] = {};
    ASSERT_EQ(SQLBindCol(hstmt, 1, SQL_C_CHAR, values, 4, nullptr), SQL_SUCCESS);
    // The emulator answers the fetch with three rows for a rowset of two.
    host.Control("badrows 8067 surplus rows=3");
    Statuses status(2, kUntouched);
    SQLULEN count = 99;
    EXPECT_EQ(SQLExtendedFetch(hstmt, SQL_FETCH_NEXT, 0, &count, status.data()), SQL_ERROR);
    EXPECT_EQ(StmtState(), "08S01");
    // The broken reply leaves the status array, the count (set to 0) and the bound buffer without
    // any row written.
    EXPECT_EQ(status, Statuses(2, kUntouched));
    EXPECT_EQ(count, 0u);
    EXPECT_STREQ(values[0], "");
    // Nothing of the broken reply is handed out later.
    host.Answer(0x8067, "", 3);
    EXPECT_EQ(SQLExtendedFetch(hstmt, SQL_FETCH_NEXT, 0, &count, status.data()), SQL_NO_DATA_FOUND);
    // The next fetch asks the host again and does not hand out the surplus rows.
    EXPECT_EQ(Functions(Take()), (F{0x8067, 0x8067}));
}

// A failed conversion marks its row; a warning counts also for a short rowset.
TEST_F(ExtendedFetchTest, RowStatusesOfFailedAndWarnedRows) {
    MadeUpResult(1, 5);
    SQLINTEGER numbers[5] = {};
    ASSERT_EQ(SQLBindCol(hstmt, 1, SQL_C_SLONG, numbers, 0, nullptr), SQL_SUCCESS);
    struct Case {
        std::string rows;
        SQLULEN count;
        Statuses status;
        const char* state;
        std::vector<SQLINTEGER> numbers;
    };
    // In the first case row 2's 'x' fails conversion, giving SQL_ROW_ERROR (5), 22005, and leaving
    // numbers[1] at 0. In the second case 12.7 is cut to 12 with 01004, and the row still counts
    // as a success.
    const Case cases[] = {
        {"3 1 1\x01\x02"
         "1 x\x01\x02"
         "1 3\x01\x02",
         3,
         {0, 5, 0, 3, 3},
         "22005",
         {1, 0, 3}},
        {"2 4 12.7\x01\x02"
         "1 8\x01\x02",
         2,
         {0, 0, 3, 3, 3},
         "01004",
         {12, 8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        // The buffers are reused from case to case; zeroing them lets an unwritten row be
        // recognised.
        std::memset(numbers, 0, sizeof numbers);
        // Each fetch moves the statement out of the executed state, so every case starts it again.
        stmt->StmtState = StmtState::kExecutedWithResult;
        host.Answer(0x8067, kHeader + c.rows);
        Statuses status(5, kUntouched);
        SQLULEN count = 0;
        EXPECT_EQ(SQLExtendedFetch(hstmt, SQL_FETCH_NEXT, 0, &count, status.data()),
                  SQL_SUCCESS_WITH_INFO);
        EXPECT_EQ(StmtState(), c.state);
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(status, c.status);
        for (size_t r = 0; r < c.numbers.size(); ++r) EXPECT_EQ(numbers[r], c.numbers[r]) << r;
    }
}

// Rows that a single-row fetch left in the buffer (its conversion failed, so the result is
// still open for block fetching) are the next rowset, once; then the host is asked again.
TEST_F(ExtendedFetchTest, RowsLeftByASingleRowFetchAreReturnedOnce) {
    MadeUpResult(1, 10);
    SQLINTEGER numbers[10] = {};
    ASSERT_EQ(SQLBindCol(hstmt, 1, SQL_C_SLONG, numbers, 0, nullptr), SQL_SUCCESS);
    host.Answer(0x8039, kHeader + std::string("3 1 x\x01\x02"
                                              "1 2\x01\x02"
                                              "1 3\x01\x02"));
    // The 'x' in the first row fails conversion, so SQLFetch errs and leaves the result open for
    // block fetching.
    EXPECT_EQ(SQLFetch(hstmt), SQL_ERROR);
    EXPECT_EQ(stmt->StmtState, StmtState::kExecutedWithResult);
    SQLULEN count = 0;
    Statuses status(10, kUntouched);
    ASSERT_EQ(SQLExtendedFetch(hstmt, SQL_FETCH_NEXT, 0, &count, status.data()), SQL_SUCCESS);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(numbers[0], 2);
    EXPECT_EQ(numbers[1], 3);
    // The two rows left over fill the rowset without a new request being sent.
    EXPECT_EQ(Functions(Take()), (F{0x8039}));
    host.Answer(0x8067, "", 3);
    // Once the leftover rows have been handed out, the next fetch sends 0x8067 to the host.
    EXPECT_EQ(SQLExtendedFetch(hstmt, SQL_FETCH_NEXT, 0, &count, status.data()), SQL_NO_DATA_FOUND);
    EXPECT_EQ(Functions(Take()), (F{0x8067}));
}

}  // namespace
