// Binding columns and fetching rows against the host emulator: both row forms from fixed
// replies and from real SQLite tables, the end of a result with and without output
// parameters, warnings that carry rows, malformed replies, partial reads with SQLGetData, and
// a fetch that waits asynchronously.
#include "driver/diagnostics.h"
#include "driver/handles.h"
#include "driver/prepare.h"
#include "protocol/host_protocol.h"
#include "tests/support/hex.h"
#include "tests/support/connected_session.h"
#include "driver/heap.h"
#include "tests/support/alloc_fault.h"

#include <gtest/gtest.h>
#include <sqlext.h>

#include <cfloat>
#include <cstring>
#include <string>
#include <vector>

using testsupport::Hex;

namespace {

using testsupport::Text;

using testsupport::Functions;
using F = std::vector<uint16_t>;

// A character bound column: its buffer and length indicator.
struct CharCol {
    char value[64] = {};
    SQLLEN length = 0;
    std::string Shown() const { return length == SQL_NULL_DATA ? "<null>" : std::string(value); }
};

// A connection at the host level the test names, with one statement on it.
class FetchTest : public testsupport::ConnectedSession {
public:
    explicit FetchTest(int level = 27)
        : ConnectedSession(
              {.hostArgs = {"--user", "u:p", "--record", "--level", std::to_string(level)},
               .level = static_cast<int16_t>(level)}) {}

    void ConfigureConnection() override { dbc->MaxCols = 255; }

    // An executed result on the made-up plan 7 whose columns are all of `sqlType`.
    void MadeUpResult(uint16_t columns, int16_t sqlType = SQL_VARCHAR, uint32_t precision = 30) {
        madeUpPlan = true;
        stmt->AccessPlan = 7;
        stmt->ColumnCount = columns;
        ASSERT_EQ(GetColumnStorage(stmt, columns), 0);
        for (uint16_t i = 1; i <= columns; ++i) {
            stmt->lpColumns[i].iCol = i;
            stmt->lpColumns[i].iColSqlType = sqlType;
            stmt->lpColumns[i].iColPrecision = precision;
        }
        stmt->StmtState = StmtState::kExecutedWithResult;
    }
    void BindChar(SQLUSMALLINT icol, CharCol* col) {
        ASSERT_EQ(SQLBindCol(hstmt, icol, SQL_C_CHAR, col->value, sizeof col->value, &col->length),
                  SQL_SUCCESS);
    }
};

// Runs `body` on a session of its own at host `level`, for the tests that go through several
// levels (or row forms) in one case.
template <typename Body>
void AtLevel(int level, Body body) {
    struct Fixture : FetchTest {
        explicit Fixture(int level) : FetchTest(level) {}
        void TestBody() override {}
    } f(level);
    f.SetUp();
    if (!::testing::Test::HasFatalFailure()) body(f);
    f.TearDown();
}

class TextFormTest : public FetchTest {
protected:
    TextFormTest() : FetchTest(25) {}
};

const std::string kHeader("\x07\x00", 2);

TEST_F(TextFormTest, RowsOfOneReplyAreHandedOutOneByOneThenTheHostIsAskedAgain) {
    MadeUpResult(2);
    CharCol a, b;
    BindChar(1, &a);
    BindChar(2, &b);
    host.Answer(0x8026, kHeader + std::string("1\0a\0\xFE"
                                              "2\0\0\xFE\xFF",
                                              10));

    ASSERT_EQ(SQLFetch(hstmt), SQL_SUCCESS) << StmtState();
    EXPECT_EQ(a.Shown(), "1");
    EXPECT_EQ(b.Shown(), "a");
    EXPECT_EQ(stmt->RowsInBuf, 1);
    EXPECT_EQ(stmt->StmtState, StmtState::kFetched);
    ASSERT_EQ(SQLFetch(hstmt), SQL_SUCCESS) << StmtState();
    EXPECT_EQ(a.Shown(), "2");
    EXPECT_EQ(b.Shown(), "<null>");
    EXPECT_EQ(stmt->RowsInBuf, 0);

    host.Answer(0x8026, "", 3);
    EXPECT_EQ(SQLFetch(hstmt), SQL_NO_DATA_FOUND);
    auto requests = Take();
    ASSERT_EQ(Functions(requests), (F{0x8026, 0x8026}));
    EXPECT_EQ(requests[0].data, "7\xFE");
}

// A text row with fewer values than the result has columns ends at its row end: the columns
// without a value, bound or not, read as NULL, and the next row is read from after the FE.
TEST_F(TextFormTest, ColumnsBeyondTheValuesOfARowAreNull) {
    MadeUpResult(3);
    CharCol a, b;
    BindChar(1, &a);
    BindChar(2, &b);
    host.Answer(0x8026, kHeader + std::string("1\0\xFE"
                                              "2\0x\0y\0\xFE"
                                              "\xFE"
                                              "3\0\xFE\xFF",
                                              15));
    auto third = [&] {
        CharCol c;
        EXPECT_EQ(SQLGetData(hstmt, 3, SQL_C_CHAR, c.value, sizeof c.value, &c.length), SQL_SUCCESS)
            << StmtState();
        return c.Shown();
    };
    const struct {
        const char* a;
        const char* b;
        const char* c;
    } rows[] = {
        {"1", "<null>", "<null>"},
        {"2", "x", "y"},
        {"<null>", "<null>", "<null>"},  // a row of no values at all
        {"3", "<null>", "<null>"},
    };
    for (const auto& row : rows) {
        ASSERT_EQ(SQLFetch(hstmt), SQL_SUCCESS) << StmtState();
        EXPECT_EQ(a.Shown(), row.a);
        EXPECT_EQ(b.Shown(), row.b);
        EXPECT_EQ(third(), row.c);
    }
    EXPECT_EQ(stmt->RowsInBuf, 0);
    EXPECT_EQ(Functions(Take()), (F{0x8026}));

    // A value that runs into the row end without its 00 was cut: the reply is broken.
    host.Answer(0x8026, kHeader + std::string("1\0ab\xFE\xFF", 6));
    EXPECT_EQ(SQLFetch(hstmt), SQL_ERROR);
    EXPECT_EQ(StmtState(), "08S01");
}

// After a row's end the driver takes an FF for the end of the reply, so a row of a real table
// whose first value begins with FF must not end the result there: its fetch fails with the
// host's error, and the rows around it are all read.
TEST_F(TextFormTest, ARowBeginningWithFFFailsItsFetchAndTheResultGoesOn) {
    Run("CREATE TABLE FFT (V VARCHAR(10), K INTEGER)");
    Run("INSERT INTO FFT VALUES ('a', 1), (CAST(X'FF62' AS TEXT), 2), ('c', 3)");
    Run("SELECT V, K FROM FFT ORDER BY K");
    CharCol v;
    SQLINTEGER k = 0;
    BindChar(1, &v);
    ASSERT_EQ(SQLBindCol(hstmt, 2, SQL_C_SLONG, &k, 0, nullptr), SQL_SUCCESS);

    ASSERT_EQ(SQLFetch(hstmt), SQL_SUCCESS) << StmtState();
    EXPECT_EQ(v.Shown(), "a");
    EXPECT_EQ(SQLFetch(hstmt), SQL_ERROR);
    auto diag = Diag();
    EXPECT_EQ(diag.state, "S1000");
    EXPECT_EQ(diag.native, 1988);
    EXPECT_NE(diag.message.find("FF"), std::string::npos) << diag.message;
    ASSERT_EQ(SQLFetch(hstmt), SQL_SUCCESS) << StmtState();
    EXPECT_EQ(v.Shown(), "c");
    EXPECT_EQ(k, 3);
    EXPECT_EQ(SQLFetch(hstmt), SQL_NO_DATA_FOUND);
}

TEST_F(FetchTest, CountedRowsWithAnySeparatorAndANegativeLengthAsNull) {
    MadeUpResult(2);
    CharCol a, b;
    BindChar(1, &a);
    BindChar(2, &b);
    host.Answer(0x8039, kHeader + std::string("2 1 1\x01"
                                              "1 x\x01\x02"
                                              "2 ab\x01-1 \x01\x02"));

    ASSERT_EQ(SQLFetch(hstmt), SQL_SUCCESS) << StmtState();
    EXPECT_EQ(a.Shown(), "1");
    EXPECT_EQ(b.Shown(), "x");
    EXPECT_EQ(stmt->iRowsLeftInBuffer, 1);
    ASSERT_EQ(SQLFetch(hstmt), SQL_SUCCESS) << StmtState();
    EXPECT_EQ(a.Shown(), "ab");
    EXPECT_EQ(b.Shown(), "<null>");
    EXPECT_EQ(stmt->iRowsLeftInBuffer, 0);
    EXPECT_EQ(stmt->RowsInBuf, 0);
    EXPECT_EQ(Functions(Take()), (F{0x8039}));
}

// The end of a result: "no data" fetches the bound output parameters, a count of 0 does not.
TEST(FetchEndTest, NoDataFetchesOutputParametersACountOfZeroDoesNot) {
    struct Case {
        int level;
        uint16_t fetchFn, outFn;
        std::string outReply;
    };
    const Case cases[] = {
        {25, 0x8026, 0x8038, std::string("P42\0", 4)},
        {27, 0x8039, 0x803B,
         std::string("\x07\x00"
                     "1\xFE"
                     "2\xFE"
                     "42\x01\x02",
                     10)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        AtLevel(c.level, [&](FetchTest& f) {
            f.MadeUpResult(1);
            f.stmt->ParamCount = 1;
            SQLINTEGER out = 0;
            SQLLEN outLength = 0;
            ASSERT_EQ(SQLBindParameter(f.hstmt, 1, SQL_PARAM_OUTPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0,
                                       &out, 0, &outLength),
                      SQL_SUCCESS);
            f.Take();

            if (c.level >= HostLevel::kCountedValues) {
                f.host.Answer(c.fetchFn, std::string("\x07\x00"
                                                     "0 ",
                                                     4));
                EXPECT_EQ(SQLFetch(f.hstmt), SQL_NO_DATA_FOUND);
                EXPECT_EQ(Functions(f.Take()), (F{c.fetchFn}));
            }
            f.host.Answer(c.fetchFn, "", 3);
            f.host.Answer(c.outFn, c.outReply);
            EXPECT_EQ(SQLFetch(f.hstmt), SQL_NO_DATA_FOUND) << f.StmtState();
            EXPECT_EQ(Functions(f.Take()), (F{c.fetchFn, c.outFn}));
            EXPECT_EQ(out, 42);
        });
    }
}

TEST_F(FetchTest, AWarningReplyCarriesItsRowsAndTheHostsWarning) {
    MadeUpResult(1);
    CharCol a;
    BindChar(1, &a);
    std::string rows = kHeader + std::string(
                                     "2 1 p\x01\x02"
                                     "1 q\x01\x02");
    std::string warning(
        "4711\xFE"
        "careful\0",
        13);
    host.Answer(0x8039, rows + warning, 1, static_cast<int>(rows.size()) + 1);

    ASSERT_EQ(SQLFetch(hstmt), SQL_SUCCESS_WITH_INFO);
    EXPECT_EQ(a.Shown(), "p");
    auto diag = Diag();
    EXPECT_EQ(diag.state, "01000");
    EXPECT_EQ(diag.native, 4711);
    EXPECT_NE(diag.message.find("careful"), std::string::npos) << diag.message;
    // The warning belonged to the reply, not to every row of it.
    ASSERT_EQ(SQLFetch(hstmt), SQL_SUCCESS);
    EXPECT_EQ(a.Shown(), "q");
}

TEST_F(FetchTest, AFailedConversionConsumesItsRowAndLeavesTheOtherValuesReadable) {
    MadeUpResult(2);  // character columns: text after the number is refused
    SQLINTEGER number = -1;
    SQLLEN length = 0;
    ASSERT_EQ(SQLBindCol(hstmt, 1, SQL_C_SLONG, &number, 0, &length), SQL_SUCCESS);
    host.Answer(0x8039, kHeader + std::string("2 5 12abc\x01"
                                              "1 7\x01\x02"
                                              "2 13\x01"
                                              "1 8\x01\x02"));

    EXPECT_EQ(SQLFetch(hstmt), SQL_ERROR);
    EXPECT_EQ(StmtState(), "22005");
    EXPECT_EQ(stmt->StmtState, StmtState::kExecutedWithResult);
    // Column 2 of the failed row was placed before column 1 failed to convert.
    char text[8] = {};
    SQLLEN textLength = 0;
    ASSERT_EQ(SQLGetData(hstmt, 2, SQL_C_CHAR, text, sizeof text, &textLength), SQL_SUCCESS);
    EXPECT_STREQ(text, "7");

    ASSERT_EQ(SQLFetch(hstmt), SQL_SUCCESS) << StmtState();
    EXPECT_EQ(number, 13);
    EXPECT_EQ(Functions(Take()), (F{0x8039}));
}

// At the detail level each conversion's line names the column's SQL type, the C type it was
// bound as (the default resolved) and the outcome.
class FetchTraceTest : public FetchTest {
protected:
    void SetUp() override {
        testsupport::WriteFile(odbc.Path("velmsql.ini"),
                               "[QVLSQL32.DLL]\nLogFile=" + odbc.LogFile() + "\nLogLevel=5\n");
        FetchTest::SetUp();
        StartTrace();
    }
};

TEST_F(FetchTraceTest, EachConversionIsTracedWithItsTypesAndOutcome) {
    MadeUpResult(2);
    SQLINTEGER number = -1;
    SQLLEN length = 0;
    char text[8] = {};
    SQLLEN textLength = 0;
    ASSERT_EQ(SQLBindCol(hstmt, 1, SQL_C_SLONG, &number, 0, &length), SQL_SUCCESS);
    ASSERT_EQ(SQLBindCol(hstmt, 2, SQL_C_DEFAULT, text, sizeof text, &textLength), SQL_SUCCESS);
    host.Answer(0x8039, kHeader + std::string("2 3 abc\x01"
                                              "1 y\x01\x02"
                                              "2 12\x01"
                                              "1 x\x01\x02"));
    EXPECT_EQ(SQLFetch(hstmt), SQL_ERROR);
    EXPECT_EQ(StmtState(), "22005");
    ASSERT_EQ(SQLFetch(hstmt), SQL_SUCCESS) << StmtState();
    EXPECT_EQ(number, 12);
    EXPECT_STREQ(text, "x");

    std::string log = Log();
    for (const char* line : {"ConvVelmToC: SQL_VARCHAR to SQL_C_SLONG, rc=0 SUCCESS",
                             "ConvVelmToC: SQL_VARCHAR to SQL_C_CHAR, rc=0 SUCCESS",
                             "ConvVelmToC: SQL_VARCHAR to SQL_C_SLONG, rc=-1 ERROR"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

TEST_F(FetchTest, BindColRefusesWhatItCannotBind) {
    MadeUpResult(3);
    char buffer[8];
    SQLLEN length = 0;
    struct Case {
        SQLUSMALLINT icol;
        SQLSMALLINT cType;
        void* value;
        SQLLEN max;
        const char* state;
    };
    const Case cases[] = {
        {0, SQL_C_BOOKMARK, buffer, 4, "S1C00"}, {0, SQL_C_CHAR, buffer, 8, "S1003"},
        {1, SQL_C_CHAR, nullptr, 8, "S1009"},    {256, SQL_C_CHAR, buffer, 8, "S1002"},
        {1, SQL_C_CHAR, buffer, -1, "S1090"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        EXPECT_EQ(SQLBindCol(hstmt, c.icol, c.cType, c.value, c.max, &length), SQL_ERROR);
        EXPECT_EQ(StmtState(), c.state);
    }
    EXPECT_EQ(stmt->HiBoundCol, 0);

    // A statement whose connection never learnt the host's limit binds up to 255.
    stmt->MaxCols = 0;
    EXPECT_EQ(SQLBindCol(hstmt, 255, SQL_C_CHAR, buffer, 8, &length), SQL_SUCCESS);
    EXPECT_EQ(SQLBindCol(hstmt, 256, SQL_C_CHAR, buffer, 8, &length), SQL_ERROR);
    EXPECT_EQ(stmt->HiBoundCol, 255);
}

TEST_F(FetchTest, ANewPrepareTakesTheCurrentRowAway) {
    Run("CREATE TABLE R (A VARCHAR(5))");
    Run("INSERT INTO R VALUES ('x')");
    Run("SELECT A FROM R");
    ASSERT_EQ(SQLFetch(hstmt), SQL_SUCCESS);
    ASSERT_EQ(SQLPrepare(hstmt, Text("SELECT A, A FROM R"), SQL_NTS), SQL_SUCCESS);
    // The row of the old result is not a row of the new statement.
    char buffer[8] = {};
    SQLLEN length = 0;
    EXPECT_EQ(SQLGetData(hstmt, 1, SQL_C_CHAR, buffer, sizeof buffer, &length), SQL_ERROR);
    EXPECT_EQ(StmtState(), "24000");
    EXPECT_STREQ(buffer, "");
}

// A statement that holds no result is refused before anything goes to the host, which knows
// no plan 0: out of sequence until it is executed, without a cursor once a cancel released
// the plan of its result. The block fetch wants an executed result set in every case.
TEST_F(FetchTest, NothingIsAskedOfTheHostForAStatementWithoutAResult) {
    Run("CREATE TABLE R (A VARCHAR(5))");
    Run("INSERT INTO R VALUES ('x')");
    enum Step { kPrepareQuery, kPrepareInsert, kExecute, kFetchRow, kCancel };
    struct Case {
        const char* situation;
        std::vector<Step> steps;
        const char* fetchState;
    };
    const Case cases[] = {
        {"allocated", {}, "S1010"},
        {"query prepared", {kPrepareQuery}, "S1010"},
        {"insert prepared", {kPrepareInsert}, "S1010"},
        {"prepared, cancelled", {kPrepareQuery, kCancel}, "S1010"},
        {"executed, prepared again", {kPrepareQuery, kExecute, kPrepareQuery}, "S1010"},
        {"executed, cancelled", {kPrepareQuery, kExecute, kCancel}, "24000"},
        {"fetched, cancelled", {kPrepareQuery, kExecute, kFetchRow, kCancel}, "24000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.situation);
        SQLHSTMT h = NewStatement();
        for (Step step : c.steps) {
            SQLRETURN rc = SQL_ERROR;
            switch (step) {
            case kPrepareQuery:
                rc = SQLPrepare(h, Text("SELECT A FROM R"), SQL_NTS);
                break;
            case kPrepareInsert:
                rc = SQLPrepare(h, Text("INSERT INTO R VALUES ('y')"), SQL_NTS);
                break;
            case kExecute:
                rc = SQLExecute(h);
                break;
            case kFetchRow:
                rc = SQLFetch(h);
                break;
            case kCancel:
                rc = SQLCancel(h);
                break;
            }
            ASSERT_EQ(rc, SQL_SUCCESS) << "step " << step;
        }
        host.Control("record clear");

        EXPECT_EQ(SQLFetch(h), SQL_ERROR);
        EXPECT_EQ(testsupport::FirstDiagnostic(nullptr, nullptr, h).state, c.fetchState);
        SQLULEN rows = 99;
        SQLUSMALLINT status[2] = {7, 7};
        EXPECT_EQ(SQLExtendedFetch(h, SQL_FETCH_NEXT, 0, &rows, status), SQL_ERROR);
        EXPECT_EQ(testsupport::FirstDiagnostic(nullptr, nullptr, h).state, "24000");
        EXPECT_EQ(status[0], 7);
        EXPECT_TRUE(host.Requests().empty());
    }
}

TEST_F(FetchTest, GetDataOnlyAboveTheBoundColumnsOfACurrentRow) {
    MadeUpResult(4);
    CharCol first, third;
    char buffer[8];
    SQLLEN length = 0;
    // No row fetched since execution: no value has been placed.
    EXPECT_EQ(SQLGetData(hstmt, 1, SQL_C_CHAR, buffer, sizeof buffer, &length), SQL_ERROR);
    EXPECT_EQ(StmtState(), "24000");

    BindChar(1, &first);
    BindChar(3, &third);
    host.Answer(0x8039, kHeader + std::string("1 1 a\x01"
                                              "1 b\x01"
                                              "1 c\x01"
                                              "1 d\x01\x02"));
    ASSERT_EQ(SQLFetch(hstmt), SQL_SUCCESS) << StmtState();
    struct Case {
        SQLUSMALLINT icol;
        void* value;
        SQLLEN max;
        const char* state;
    };
    const Case refused[] = {
        {0, buffer, 8, "S1002"}, {2, buffer, 8, "S1002"},  {3, buffer, 8, "S1002"},
        {5, buffer, 8, "S1002"}, {4, nullptr, 8, "S1009"}, {4, buffer, -1, "S1090"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(testing::Message() << c.icol << " " << c.state);
        EXPECT_EQ(SQLGetData(hstmt, c.icol, SQL_C_CHAR, c.value, c.max, &length), SQL_ERROR);
        EXPECT_EQ(StmtState(), c.state);
    }
    ASSERT_EQ(SQLGetData(hstmt, 4, SQL_C_CHAR, buffer, sizeof buffer, &length), SQL_SUCCESS);
    EXPECT_STREQ(buffer, "d");
    // The column stays unbound: the next fetch does not write into this call's buffer.
    host.Answer(0x8039, kHeader + std::string("1 1 e\x01"
                                              "1 f\x01"
                                              "1 g\x01"
                                              "1 h\x01\x02"));
    ASSERT_EQ(SQLFetch(hstmt), SQL_SUCCESS);
    EXPECT_STREQ(buffer, "d");

    // The end of the result takes the current row with it.
    host.Answer(0x8039, "", 3);
    EXPECT_EQ(SQLFetch(hstmt), SQL_NO_DATA_FOUND);
    EXPECT_EQ(SQLGetData(hstmt, 4, SQL_C_CHAR, buffer, sizeof buffer, &length), SQL_ERROR);
    EXPECT_EQ(StmtState(), "24000");
}

TEST_F(FetchTest, PartialReadsContinuePerColumnAndStartAfreshOnEveryRow) {
    MadeUpResult(2, SQL_VARCHAR, 20);
    // The second value begins like a counted length: its bytes must stay bytes.
    host.Answer(0x8039, kHeader + std::string("3 12 abcdefghijkl\x01"
                                              "6 3 xyzw\x01\x02"
                                              "12 ABCDEFGHIJKL\x01"
                                              "1 z\x01\x02"
                                              "12 mnopqrstuvwx\x01"
                                              "1 y\x01\x02"));
    ASSERT_EQ(SQLFetch(hstmt), SQL_SUCCESS) << StmtState();
    char piece[5];
    SQLLEN length = 0;
    struct Step {
        SQLUSMALLINT icol;
        SQLRETURN rc;
        const char* text;
        SQLLEN length;
    };
    const Step steps[] = {
        {1, SQL_SUCCESS_WITH_INFO, "abcd", 12},
        {2, SQL_SUCCESS_WITH_INFO, "3 xy", 6},  // another column in between
        {1, SQL_SUCCESS_WITH_INFO, "efgh", 8},
        {2, SQL_SUCCESS, "zw", 2},
        {1, SQL_SUCCESS, "ijkl", 4},
        {1, SQL_NO_DATA_FOUND, nullptr, 0},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << "icol " << s.icol << " " << (s.text ? s.text : "-"));
        EXPECT_EQ(SQLGetData(hstmt, s.icol, SQL_C_CHAR, piece, sizeof piece, &length), s.rc);
        if (!s.text) continue;
        EXPECT_STREQ(piece, s.text);
        EXPECT_EQ(length, s.length);
        if (s.rc == SQL_SUCCESS_WITH_INFO) {
            EXPECT_EQ(StmtState(), "01004");
        }
    }
    // A half-read value of one row does not continue into the next row's value.
    ASSERT_EQ(SQLFetch(hstmt), SQL_SUCCESS);
    EXPECT_EQ(SQLGetData(hstmt, 1, SQL_C_CHAR, piece, sizeof piece, &length),
              SQL_SUCCESS_WITH_INFO);
    EXPECT_STREQ(piece, "ABCD");
    ASSERT_EQ(SQLFetch(hstmt), SQL_SUCCESS);
    EXPECT_EQ(stmt->DataRemining, 0);
    EXPECT_EQ(SQLGetData(hstmt, 1, SQL_C_CHAR, piece, sizeof piece, &length),
              SQL_SUCCESS_WITH_INFO);
    EXPECT_STREQ(piece, "mnop");
    EXPECT_EQ(length, 12);
}

// Every kind of broken row reply: 08S01, nothing read past the data, and the broken reply is
// given up so the next fetch asks the host again.
TEST(MalformedRowsTest, BrokenRepliesFailWithoutReadingPastTheData) {
    struct Case {
        int level;
        const char* kind;
        const char* function;
        uint16_t fn;
    };
    const Case cases[] = {
        {27, "no01", "8039", 0x8039},      {27, "overlong", "8039", 0x8039},
        {27, "noend", "8039", 0x8039},     {27, "negcount", "8039", 0x8039},
        {25, "textnoend", "8026", 0x8026},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        AtLevel(c.level, [&](FetchTest& f) {
            f.MadeUpResult(1);
            CharCol a;
            f.BindChar(1, &a);
            f.host.Control(std::string("badrows ") + c.function + " " + c.kind);
            EXPECT_EQ(SQLFetch(f.hstmt), SQL_ERROR);
            EXPECT_EQ(f.StmtState(), "08S01");
            EXPECT_EQ(f.stmt->RowsInBuf, 0);
            f.host.Answer(c.fn, "", 3);
            EXPECT_EQ(SQLFetch(f.hstmt), SQL_NO_DATA_FOUND);
            EXPECT_EQ(Functions(f.Take()), (F{c.fn, c.fn}));
        });
    }
}

// A short reply after a long one: the grown buffer still holds the long reply's bytes behind
// the short one's, laid out so that a reader bounded by the buffer would find a whole value.
TEST_F(FetchTest, ARowIsBoundedByItsReplyNotByTheBuffer) {
    MadeUpResult(1, SQL_VARCHAR, 6000);
    std::vector<char> big(5000);
    SQLLEN length = 0;
    ASSERT_EQ(SQLBindCol(hstmt, 1, SQL_C_CHAR, big.data(), 5000, &length), SQL_SUCCESS);
    host.Answer(0x8039, kHeader + "1 4990 " + std::string(4990, 'Q') + "\x01\x02");
    ASSERT_EQ(SQLFetch(hstmt), SQL_SUCCESS) << StmtState();
    EXPECT_EQ(length, 4990);

    host.Answer(0x8039, kHeader + "1 4990 ab");
    EXPECT_EQ(SQLFetch(hstmt), SQL_ERROR);
    EXPECT_EQ(StmtState(), "08S01");

    // Text rows: a value whose closing 00 lies only past the reply, in the NUL behind it.
    dbc->ServerVersion = 25;
    host.Answer(0x8026, kHeader + "ab");
    EXPECT_EQ(SQLFetch(hstmt), SQL_ERROR);
    EXPECT_EQ(StmtState(), "08S01");
}

TEST_F(FetchTest, RowsOfARealTableAcrossAContinuedReply) {
    Run("CREATE TABLE T (ID INTEGER, NAME VARCHAR(40), PRICE DOUBLE)");
    Run("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 300) "
        "INSERT INTO T SELECT x, 'name number ' || x, x * 0.5 FROM c");
    host.Control("fetchbatch 300");
    Run("SELECT ID, NAME, PRICE FROM T ORDER BY ID");
    SQLINTEGER id = 0;
    CharCol name;
    double price = 0;
    ASSERT_EQ(SQLBindCol(hstmt, 1, SQL_C_SLONG, &id, 0, nullptr), SQL_SUCCESS);
    BindChar(2, &name);
    ASSERT_EQ(SQLBindCol(hstmt, 3, SQL_C_DOUBLE, &price, 0, nullptr), SQL_SUCCESS);
    host.Control("record clear");
    for (int row = 1; row <= 300; ++row) {
        ASSERT_EQ(SQLFetch(hstmt), SQL_SUCCESS) << row << " " << StmtState();
        ASSERT_EQ(id, row);
        ASSERT_EQ(name.Shown(), "name number " + std::to_string(row));
        ASSERT_EQ(price, row * 0.5);
    }
    EXPECT_GT(stmt->RowDataLength, 4000u);
    EXPECT_EQ(SQLFetch(hstmt), SQL_NO_DATA_FOUND);
    EXPECT_EQ(Functions(Take()), (F{0x8039, 0x8039}));

    // Bindings outlive a new prepare of the same statement.
    ASSERT_EQ(SQLPrepare(hstmt, Text("SELECT ID, NAME, PRICE FROM T WHERE ID = 7"), SQL_NTS),
              SQL_SUCCESS);
    ASSERT_EQ(SQLExecute(hstmt), SQL_SUCCESS);
    ASSERT_EQ(SQLFetch(hstmt), SQL_SUCCESS);
    EXPECT_EQ(id, 7);
    EXPECT_EQ(name.Shown(), "name number 7");
    // After SQL_UNBIND the fetch leaves the buffers alone and SQLGetData reads every column.
    ASSERT_EQ(SQLFreeStmt(hstmt, SQL_UNBIND), SQL_SUCCESS);
    ASSERT_EQ(SQLExecute(hstmt), SQL_SUCCESS);
    id = -1;
    ASSERT_EQ(SQLFetch(hstmt), SQL_SUCCESS);
    EXPECT_EQ(id, -1);
    SQLINTEGER read = 0;
    ASSERT_EQ(SQLGetData(hstmt, 1, SQL_C_SLONG, &read, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(read, 7);
}

// Every column type of a real table through both row forms, with NULLs.
TEST(RealTableTest, EveryColumnTypeInBothRowForms) {
    for (int level : {25, 27}) {
        SCOPED_TRACE(level);
        AtLevel(level, [&](FetchTest& f) {
            f.Run(
                "CREATE TABLE K (I INTEGER, S SMALLINT, D DOUBLE, N DECIMAL(8,2), "
                "V VARCHAR(20), DT DATE, TS TIMESTAMP, B BIT)");
            f.Run(
                "INSERT INTO K VALUES (-5, 7, 2.25, 12.5, 'hello', '2024-02-29', "
                "'2024-02-29 13:14:15', 1)");
            f.Run("INSERT INTO K VALUES (NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)");
            f.Run("SELECT I, S, D, N, V, DT, TS, B FROM K ORDER BY I DESC");
            ASSERT_EQ(SQLFetch(f.hstmt), SQL_SUCCESS) << f.StmtState();
            SQLINTEGER i = 0;
            SQLSMALLINT s = 0;
            double d = 0;
            char n[16] = {}, v[16] = {};
            DATE_STRUCT date{};
            TIMESTAMP_STRUCT ts{};
            unsigned char bit = 9;
            SQLLEN length = 0;
            EXPECT_EQ(SQLGetData(f.hstmt, 1, SQL_C_SLONG, &i, 0, &length), SQL_SUCCESS);
            EXPECT_EQ(i, -5);
            EXPECT_EQ(SQLGetData(f.hstmt, 2, SQL_C_SSHORT, &s, 0, &length), SQL_SUCCESS);
            EXPECT_EQ(s, 7);
            EXPECT_EQ(SQLGetData(f.hstmt, 3, SQL_C_DOUBLE, &d, 0, &length), SQL_SUCCESS);
            EXPECT_EQ(d, 2.25);
            EXPECT_EQ(SQLGetData(f.hstmt, 4, SQL_C_CHAR, n, sizeof n, &length), SQL_SUCCESS);
            EXPECT_STREQ(n, "12.5");
            EXPECT_EQ(SQLGetData(f.hstmt, 5, SQL_C_CHAR, v, sizeof v, &length), SQL_SUCCESS);
            EXPECT_STREQ(v, "hello");
            EXPECT_EQ(SQLGetData(f.hstmt, 6, SQL_C_DATE, &date, 0, &length), SQL_SUCCESS)
                << f.StmtState();
            EXPECT_EQ(date.year * 10000 + date.month * 100 + date.day, 20240229);
            EXPECT_EQ(SQLGetData(f.hstmt, 7, SQL_C_TIMESTAMP, &ts, 0, &length), SQL_SUCCESS)
                << f.StmtState();
            EXPECT_EQ(ts.hour * 10000 + ts.minute * 100 + ts.second, 131415);
            EXPECT_EQ(SQLGetData(f.hstmt, 8, SQL_C_BIT, &bit, 0, &length), SQL_SUCCESS);
            EXPECT_EQ(bit, 1);

            ASSERT_EQ(SQLFetch(f.hstmt), SQL_SUCCESS) << f.StmtState();
            for (SQLUSMALLINT icol = 1; icol <= 8; ++icol) {
                char any[16];
                length = 0;
                EXPECT_EQ(SQLGetData(f.hstmt, icol, SQL_C_CHAR, any, sizeof any, &length),
                          SQL_SUCCESS);
                EXPECT_EQ(length, SQL_NULL_DATA) << icol;
            }
            EXPECT_EQ(SQLFetch(f.hstmt), SQL_NO_DATA_FOUND);
        });
    }
}

// FLT_MAX bound as a float parameter goes to the host with nine digits, just above FLT_MAX as a
// double, and reads back as FLT_MAX in both row forms; a value that rounds to an infinite
// float is 22003, and its row is consumed.
TEST(RealTableTest, TheLargestFloatReadsBackAsAFloat) {
    for (int level : {25, 27}) {
        SCOPED_TRACE(level);
        AtLevel(level, [&](FetchTest& f) {
            f.Run("CREATE TABLE R (K INTEGER, V REAL)");
            ASSERT_EQ(SQLPrepare(f.hstmt, Text("INSERT INTO R VALUES (?, ?)"), SQL_NTS),
                      SQL_SUCCESS);
            SQLINTEGER key = 0;
            float sent = 0;
            ASSERT_EQ(SQLBindParameter(f.hstmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0,
                                       &key, 0, nullptr),
                      SQL_SUCCESS);
            ASSERT_EQ(SQLBindParameter(f.hstmt, 2, SQL_PARAM_INPUT, SQL_C_FLOAT, SQL_REAL, 0, 0,
                                       &sent, 0, nullptr),
                      SQL_SUCCESS);
            for (float value : {FLT_MAX, -FLT_MAX}) {
                ++key;
                sent = value;
                ASSERT_EQ(SQLExecute(f.hstmt), SQL_SUCCESS) << f.StmtState();
            }
            ASSERT_EQ(SQLFreeStmt(f.hstmt, SQL_RESET_PARAMS), SQL_SUCCESS);
            f.Run("INSERT INTO R VALUES (3, 3.5e38), (4, 1.5)");
            f.Run("SELECT V FROM R ORDER BY K");
            float got = 0;
            SQLLEN length = 0;
            ASSERT_EQ(SQLBindCol(f.hstmt, 1, SQL_C_FLOAT, &got, 0, &length), SQL_SUCCESS);
            ASSERT_EQ(SQLFetch(f.hstmt), SQL_SUCCESS) << f.StmtState();
            EXPECT_EQ(got, FLT_MAX);
            ASSERT_EQ(SQLFetch(f.hstmt), SQL_SUCCESS) << f.StmtState();
            EXPECT_EQ(got, -FLT_MAX);
            EXPECT_EQ(SQLFetch(f.hstmt), SQL_ERROR);
            EXPECT_EQ(f.StmtState(), "22003");
            ASSERT_EQ(SQLFetch(f.hstmt), SQL_SUCCESS) << f.StmtState();
            EXPECT_EQ(got, 1.5f);
            EXPECT_EQ(SQLFetch(f.hstmt), SQL_NO_DATA_FOUND);
        });
    }
}

TEST_F(FetchTest, AnAsynchronousFetchReturnsStillExecutingThenItsRowsOnOneRequest) {
    MadeUpResult(1, SQL_VARCHAR, 8000);
    std::vector<char> value(7000);
    SQLLEN length = 0;
    ASSERT_EQ(SQLBindCol(hstmt, 1, SQL_C_CHAR, value.data(), 7000, &length), SQL_SUCCESS);
    stmt->AsyncEnable = 1;
    host.Control("split 8039 1000 40");
    host.Answer(0x8039, kHeader + "1 6000 " + std::string(6000, 'w') + "\x01\x02");
    SQLRETURN rc = SQLFetch(hstmt);
    EXPECT_EQ(rc, SQL_STILL_EXECUTING);
    for (int polls = 0; rc == SQL_STILL_EXECUTING && polls < 100000; ++polls) rc = SQLFetch(hstmt);
    ASSERT_EQ(rc, SQL_SUCCESS) << StmtState();
    EXPECT_EQ(length, 6000);
    EXPECT_EQ(std::string(value.data()), std::string(6000, 'w'));
    EXPECT_EQ(Functions(Take()), (F{0x8039}));
}

// An asynchronous set position left pending by SQL_STILL_EXECUTING, then the statement closed:
// the rest of the reply goes on in the connection's buffer, where it began, and the buffered
// rows (which SQL_CLOSE keeps) are read whole afterwards. A reply over 4000 bytes is joined
// in a grown buffer, which must not be made of the row buffer.
TEST_F(FetchTest, ClosingWithASetPositionReplyPendingKeepsTheBufferedRows) {
    for (size_t replyLength : {40u, 6000u}) {
        SCOPED_TRACE(replyLength);
        MadeUpResult(2);
        CharCol first;
        BindChar(1, &first);
        // the second row's first value covers byte 40 of the row buffer
        host.Answer(0x8039, kHeader + std::string("2 10 aaaaaaaaaa\x01"
                                                  "10 AAAAAAAAAA\x01\x02"
                                                  "10 bbbbbbbbbb\x01"
                                                  "10 BBBBBBBBBB\x01\x02"));
        ASSERT_EQ(SQLFetch(hstmt), SQL_SUCCESS) << StmtState();
        ASSERT_EQ(first.Shown(), "aaaaaaaaaa");

        stmt->AsyncEnable = 1;
        host.Control("split 8068 " + std::to_string(replyLength / 4) + " 40");
        host.Answer(0x8068, std::string(replyLength, 's'));
        ASSERT_EQ(SQLSetPos(hstmt, 1, SQL_POSITION, SQL_LOCK_NO_CHANGE), SQL_STILL_EXECUTING);
        EXPECT_EQ(SQLFreeStmt(hstmt, SQL_CLOSE), SQL_SUCCESS);
        EXPECT_EQ(dbc->lpPendingStmt, nullptr);
        stmt->AsyncEnable = 0;

        char second[16] = {};
        SQLLEN length = 0;
        ASSERT_EQ(SQLGetData(hstmt, 2, SQL_C_CHAR, second, sizeof second, &length), SQL_SUCCESS)
            << StmtState();
        EXPECT_STREQ(second, "AAAAAAAAAA");
        ASSERT_EQ(SQLFetch(hstmt), SQL_SUCCESS) << StmtState();
        EXPECT_EQ(first.Shown(), "bbbbbbbbbb");
        ASSERT_EQ(SQLGetData(hstmt, 2, SQL_C_CHAR, second, sizeof second, &length), SQL_SUCCESS);
        EXPECT_STREQ(second, "BBBBBBBBBB");
        EXPECT_EQ(Functions(Take()), (F{0x8039, 0x8068, 0x806D}));
        ASSERT_EQ(SQLFreeStmt(hstmt, SQL_UNBIND), SQL_SUCCESS);
    }
}

// The other way round: a fetch finds the statement's set-position reply still arriving. It is
// not a fetch reply; reading it as rows would hand out the set-position bytes.
TEST_F(FetchTest, FetchDoesNotTakeASetPositionReplyStillArriving) {
    MadeUpResult(1);
    CharCol first;
    BindChar(1, &first);
    host.Answer(0x8039, kHeader + std::string("1 3 one\x01\x02"));
    ASSERT_EQ(SQLFetch(hstmt), SQL_SUCCESS) << StmtState();
    stmt->AsyncEnable = 1;
    host.Control("split 8068 1000 40");
    host.Answer(0x8068, kHeader + std::string("1 3 bad\x01\x02") + std::string(6000, 's'));
    ASSERT_EQ(SQLSetPos(hstmt, 1, SQL_POSITION, SQL_LOCK_NO_CHANGE), SQL_STILL_EXECUTING);

    EXPECT_EQ(SQLFetch(hstmt), SQL_ERROR);
    EXPECT_EQ(StmtState(), "S1010");
    SQLRETURN rc = SQL_STILL_EXECUTING;
    for (int polls = 0; rc == SQL_STILL_EXECUTING && polls < 100000; ++polls)
        rc = SQLSetPos(hstmt, 1, SQL_POSITION, SQL_LOCK_NO_CHANGE);
    ASSERT_EQ(rc, SQL_SUCCESS) << StmtState();
    stmt->AsyncEnable = 0;
    host.Answer(0x8039, kHeader + std::string("1 3 two\x01\x02"));
    ASSERT_EQ(SQLFetch(hstmt), SQL_SUCCESS) << StmtState();
    EXPECT_EQ(first.Shown(), "two");
    EXPECT_EQ(Functions(Take()), (F{0x8039, 0x8068, 0x8039}));
}

TEST_F(FetchTest, SetPositionDoesNotTakeAFetchReplyStillArriving) {
    MadeUpResult(1, SQL_VARCHAR, 8000);
    std::vector<char> value(7000);
    SQLLEN length = 0;
    ASSERT_EQ(SQLBindCol(hstmt, 1, SQL_C_CHAR, value.data(), 7000, &length), SQL_SUCCESS);
    stmt->AsyncEnable = 1;
    host.Control("split 8039 1000 40");
    host.Answer(0x8039, kHeader + "1 6000 " + std::string(6000, 'w') + "\x01\x02");
    ASSERT_EQ(SQLFetch(hstmt), SQL_STILL_EXECUTING);

    for (SQLUSMALLINT option : {SQL_POSITION, SQL_REFRESH, SQL_UPDATE}) {
        EXPECT_EQ(SQLSetPos(hstmt, 1, option, SQL_LOCK_NO_CHANGE), SQL_ERROR) << option;
        EXPECT_EQ(StmtState(), "S1010") << option;
    }
    SQLRETURN rc = SQL_STILL_EXECUTING;
    for (int polls = 0; rc == SQL_STILL_EXECUTING && polls < 100000; ++polls) rc = SQLFetch(hstmt);
    ASSERT_EQ(rc, SQL_SUCCESS) << StmtState();
    EXPECT_EQ(length, 6000);
    EXPECT_EQ(std::string(value.data()), std::string(6000, 'w'));
    EXPECT_EQ(Functions(Take()), (F{0x8039}));
}

// A row longer than the row buffer arrives as a continued reply, taken whole into a larger
// buffer. That allocation failing, for SQLFetch and for SQLExtendedFetch, is S1001: the row
// buffer stays as it was, and the same fetch goes through once nothing fails.
TEST_F(FetchTest, EachFailedAllocationOfAContinuedFetchReplyIsS1001) {
    using Call = SQLRETURN (*)(SQLHSTMT);
    const struct {
        const char* name;
        Call fetch;
        uint16_t function;
    } calls[] = {
        {"SQLFetch", [](SQLHSTMT h) { return SQLFetch(h); }, 0x8039},
        {"SQLExtendedFetch",
         [](SQLHSTMT h) { return SQLExtendedFetch(h, SQL_FETCH_NEXT, 0, nullptr, nullptr); },
         0x8067},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.name);
        MadeUpResult(1, SQL_VARCHAR, 8000);
        std::vector<char> value(7000);
        SQLLEN length = 0;
        ASSERT_EQ(SQLBindCol(hstmt, 1, SQL_C_CHAR, value.data(), 7000, &length), SQL_SUCCESS);
        const unsigned char* rowBuf = stmt->lpRowBuf;
        const uint32_t rowBufSize = stmt->RowBufSize;
        const long blocks = HeapBlocksInUse();
        int failures = testsupport::EachAllocationFailing([&](int n) {
            host.Answer(c.function, kHeader + "1 6000 " + std::string(6000, 'w') + "\x01\x02");
            SQLRETURN rc = c.fetch(hstmt);
            if (rc == SQL_SUCCESS) return true;
            EXPECT_EQ(rc, SQL_ERROR) << n;
            EXPECT_EQ(StmtState(), "S1001") << n;
            EXPECT_EQ(stmt->lpRowBuf, rowBuf) << n;
            EXPECT_EQ(stmt->RowBufSize, rowBufSize) << n;
            EXPECT_EQ(HeapBlocksInUse(), blocks) << n;
            return false;
        });
        EXPECT_EQ(failures, 1);
        EXPECT_EQ(length, 6000);
        EXPECT_EQ(std::string(value.data()), std::string(6000, 'w'));
        EXPECT_EQ(Functions(Take()), (std::vector<uint16_t>(2, c.function)));
        ASSERT_EQ(SQLFreeStmt(hstmt, SQL_CLOSE), SQL_SUCCESS);
        ASSERT_EQ(SQLFreeStmt(hstmt, SQL_UNBIND), SQL_SUCCESS);
        Take();
    }
}

// A continued reply grows the row buffer; the cursor's later continued replies that fit are
// joined in that buffer without another allocation, each read to its own end. A reply beyond
// it grows it again, and a closed cursor's buffer no longer counts as grown for the next.
TEST_F(FetchTest, TheCursorKeepsTheRowBufferItsContinuedRepliesGrew) {
    MadeUpResult(1, SQL_VARCHAR, 9000);
    std::vector<char> value(9000);
    SQLLEN length = 0;
    ASSERT_EQ(SQLBindCol(hstmt, 1, SQL_C_CHAR, value.data(), 9000, &length), SQL_SUCCESS);
    auto answerRow = [&](char letter, size_t size) {
        host.Answer(0x8039, kHeader + "1 " + std::to_string(size) + " " +
                                std::string(size, letter) + "\x01\x02");
    };
    const struct {
        char letter;
        size_t size;
        bool grows;
    } replies[] = {{'w', 6000, true},
                   {'v', 4500, false},
                   {'u', 6900, false},
                   {'t', 8000, true},
                   {'s', 5000, false}};
    for (const auto& r : replies) {
        SCOPED_TRACE(r.size);
        const unsigned char* before = stmt->lpRowBuf;
        const long blocks = HeapBlocksInUse();
        answerRow(r.letter, r.size);
        int failures = testsupport::EachAllocationFailing([&](int) {
            SQLRETURN rc = SQLFetch(hstmt);
            if (rc == SQL_SUCCESS) return true;
            EXPECT_EQ(StmtState(), "S1001");
            answerRow(r.letter, r.size);
            return false;
        });
        EXPECT_EQ(failures, r.grows ? 1 : 0);
        EXPECT_EQ(stmt->lpRowBuf != before, r.grows);
        EXPECT_EQ(HeapBlocksInUse(), blocks);
        EXPECT_EQ(length, static_cast<SQLLEN>(r.size));
        EXPECT_EQ(std::string(value.data()), std::string(r.size, r.letter));
    }
    ASSERT_EQ(SQLFreeStmt(hstmt, SQL_CLOSE), SQL_SUCCESS);
    MadeUpResult(1, SQL_VARCHAR, 9000);
    const unsigned char* closed = stmt->lpRowBuf;
    answerRow('r', 5000);
    ASSERT_EQ(SQLFetch(hstmt), SQL_SUCCESS) << StmtState();
    EXPECT_NE(stmt->lpRowBuf, closed);
    EXPECT_EQ(std::string(value.data()), std::string(5000, 'r'));
}

// Each allocation of a prepare whose columns outgrow the column storage, and of a binding
// beyond it, fails in turn: every failure is S1001 and keeps the bindings made before.
TEST_F(FetchTest, ColumnStorageThatCannotGrowIsS1001AndKeepsTheBindings) {
    std::string columns, values;
    for (int i = 1; i <= 40; ++i) {
        columns += (i > 1 ? ", C" : "C") + std::to_string(i);
        values += (i > 1 ? ", " : "") + std::to_string(i);
    }
    Run("CREATE TABLE W (" + columns + ")");
    Run("INSERT INTO W VALUES (" + values + ")");
    CharCol first;
    BindChar(1, &first);
    const std::string select = "SELECT " + columns + " FROM W";
    int failures = testsupport::EachAllocationFailing([&](int n) {
        SQLRETURN rc = SQLPrepare(hstmt, Text(select), SQL_NTS);
        EXPECT_EQ(stmt->lpColumns[1].rgbValue, first.value) << n;
        if (rc == SQL_SUCCESS) return true;
        EXPECT_EQ(rc, SQL_ERROR) << n;
        EXPECT_EQ(StmtState(), "S1001") << n;
        return false;
    });
    EXPECT_GE(failures, 1);
    EXPECT_GE(stmt->ColumnArraySize, 41);

    CharCol beyond;
    failures = testsupport::EachAllocationFailing([&](int n) {
        SQLRETURN rc =
            SQLBindCol(hstmt, 60, SQL_C_CHAR, beyond.value, sizeof beyond.value, &beyond.length);
        if (rc == SQL_SUCCESS) return true;
        EXPECT_EQ(rc, SQL_ERROR) << n;
        EXPECT_EQ(StmtState(), "S1001") << n;
        EXPECT_EQ(stmt->HiBoundCol, 1) << n;
        return false;
    });
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(stmt->HiBoundCol, 60);
    ASSERT_EQ(SQLExecute(hstmt), SQL_SUCCESS) << StmtState();
    ASSERT_EQ(SQLFetch(hstmt), SQL_SUCCESS) << StmtState();
    EXPECT_EQ(first.Shown(), "1");
}

}  // namespace
