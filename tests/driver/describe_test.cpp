// Describing results against the host emulator: the column count, names and attributes
// answered from the prepare's description, and the row count and further results asked of
// the host.
#include "driver/diagnostics.h"
#include "tests/support/temp_dir.h"
#include "tests/support/hex.h"
#include "tests/support/connected_session.h"

#include <gtest/gtest.h>
#include <sqlext.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using testsupport::Hex;

using testsupport::Text;

// Describes one result column for PrepareReply. It defaults to an INTEGER of precision 10 and
// scale 0 with no flags, so most tests name only the column.
struct Col {
    Col(std::string name_, int type_ = SQL_INTEGER, std::string precision_ = "10",
        std::string scale_ = "0", std::string flags_ = "0", std::string label_ = "",
        std::string owner_ = "", std::string table_ = "")
        : name(std::move(name_)),
          type(type_),
          precision(std::move(precision_)),
          scale(std::move(scale_)),
          flags(std::move(flags_)),
          label(std::move(label_)),
          owner(std::move(owner_)),
          table(std::move(table_)) {}
    std::string name;
    int type;
    // Precision, scale and flags are held as text because PrepareReply writes each one as a
    // NUL-terminated text field. A precision of "-1" is passed through unchanged.
    std::string precision;
    std::string scale;
    // Flags is the text of a bit mask, given in hexadecimal by the tests: "10000000" has only bit
    // 28 set.
    std::string flags;
    std::string label;
    std::string owner;
    std::string table;
};

// A level-27 prepare reply: plan, a byte, parameter count, column count, column fields.
std::string PrepareReply(int plan, const std::vector<Col>& columns) {
    std::string reply;
    // The plan goes in as one byte, so plan 7 becomes the byte 7. The zero byte after it is the
    // byte that the header comment says follows the plan.
    reply += static_cast<char>(plan);
    reply += '\0';
    auto field = [&](const std::string& text) {
        reply += text;
        reply += '\0';
    };
    // The parameter count is always "0" here; the reply helper in
    // CountsBeyondWhatODBCCanHandOutFailThePrepare is the one that varies it.
    field("0");
    field(std::to_string(columns.size()));
    int icol = 1;
    for (const Col& c : columns) {
        // Each column is written as twelve fields in this order: its 1-based number, owner, table,
        // name, label, type, precision, scale, flags and three zeros.
        for (const std::string& f :
             {std::to_string(icol++), c.owner, c.table, c.name, c.label, std::to_string(c.type),
              c.precision, c.scale, c.flags, std::string("0"), std::string("0"), std::string("0")})
            field(f);
    }
    return reply;
}

class DescribeTest : public testsupport::ConnectedSession {
protected:
    void SetUp() override {
        // If the base setup fails fatally, the test stops before madeUpPlan is set.
        ASSERT_NO_FATAL_FAILURE(ConnectedSession::SetUp());
        madeUpPlan = true;
    }
    // Prepares on a fresh plan with the given columns; the plan is 7.
    void PrepareWith(const std::vector<Col>& columns) {
        // Clearing AccessPlan makes the prepare ask the host for a plan, and the canned 0x8022
        // answer supplies plan 7.
        stmt->AccessPlan = 0;
        host.Answer(0x8022, PrepareReply(7, columns));
        ASSERT_EQ(SQLPrepare(hstmt, Text("SELECT ..."), SQL_NTS), SQL_SUCCESS);
        // Clearing the record lets each test count only the requests that follow the prepare.
        host.Control("record clear");
    }
    SQLLEN Number(SQLUSMALLINT icol, SQLUSMALLINT desc) {
        // The seed -12345 would show through if SQLColAttributes left the numeric output
        // unwritten.
        SQLLEN value = -12345;
        EXPECT_EQ(SQLColAttributes(hstmt, icol, desc, nullptr, 0, nullptr, &value), SQL_SUCCESS)
            << "icol " << icol << " desc " << desc;
        return value;
    }
};

class DescribeTraceTest : public DescribeTest {
protected:
    void SetUp() override {
        DescribeTest::SetUp();
        // Tracing starts only after setup, so Log() holds just what the test itself causes.
        StartTrace();
    }
};

TEST_F(DescribeTraceTest, TheColumnCountNeedsAPreparedStatement) {
    SQLSMALLINT count = -1;
    // Before any prepare the count fails with S1010, the output is left at -1, and the trace
    // records the state check.
    EXPECT_EQ(SQLNumResultCols(hstmt, &count), SQL_ERROR);
    EXPECT_EQ(count, -1);
    EXPECT_EQ(StmtState(), "S1010");
    EXPECT_NE(Log().find("SQLNumResultCols: State=S1010, StmtState<2 (=1)"), std::string::npos);

    PrepareWith({});  // an UPDATE: prepared, no result columns
    EXPECT_EQ(SQLNumResultCols(hstmt, &count), SQL_SUCCESS);
    EXPECT_EQ(count, 0);
    PrepareWith({{"A"}, {"B"}});
    EXPECT_EQ(SQLNumResultCols(hstmt, &count), SQL_SUCCESS);
    EXPECT_EQ(count, 2);
    // A null count pointer is accepted.
    EXPECT_EQ(SQLNumResultCols(hstmt, nullptr), SQL_SUCCESS);
    EXPECT_TRUE(host.Requests().empty());  // answered without the host
}

// The name is 13 bytes. A max of 14 fits it with its terminator, while 13 keeps 12 bytes, and 1
// leaves only the terminator. A max of 0 or -1 copies nothing. A null buffer is a plain success
// that returns only the length.
TEST_F(DescribeTest, ColumnNamesAreCutToTheBufferWithTheFullLengthReported) {
    PrepareWith({{"CUSTOMER_NAME"}});  // 13 bytes
    struct Case {
        SQLSMALLINT max;
        bool buffer;
        SQLRETURN rc;
        const char* state;
        const char* out;
    };
    const Case cases[] = {
        {14, true, SQL_SUCCESS, "none", "CUSTOMER_NAME"},
        {13, true, SQL_SUCCESS_WITH_INFO, "01004", "CUSTOMER_NAM"},
        {1, true, SQL_SUCCESS_WITH_INFO, "01004", ""},
        {0, true, SQL_SUCCESS_WITH_INFO, "01004", "untouched"},
        {-1, true, SQL_SUCCESS_WITH_INFO, "01004", "untouched"},  // no room at all
        {0, false, SQL_SUCCESS, "none", "untouched"},             // only the length wanted
    };
    for (const Case& c : cases) {
        char name[32];
        std::strcpy(name, "untouched");
        SQLSMALLINT length = -1;
        EXPECT_EQ(SQLDescribeCol(hstmt, 1, c.buffer ? Text(name) : nullptr, c.max, &length, nullptr,
                                 nullptr, nullptr, nullptr),
                  c.rc)
            << c.max;
        EXPECT_EQ(StmtState(), c.state) << c.max;
        EXPECT_STREQ(name, c.out) << c.max;
        // The full length 13 is checked in every case that does not fail.
        if (c.rc != SQL_ERROR) {
            EXPECT_EQ(length, 13) << c.max;
        }
    }
}

TEST_F(DescribeTest, DescribeColReadsTheRecordAndRefusesColumnsOutsideIt) {
    SQLSMALLINT type = 0, scale = -1, nullable = -1;
    SQLULEN precision = 0;
    EXPECT_EQ(SQLDescribeCol(hstmt, 1, nullptr, 0, nullptr, &type, nullptr, nullptr, nullptr),
              SQL_ERROR);
    // With nothing prepared there are no result columns, so even column 1 is refused with 24000
    // rather than S1002.
    EXPECT_EQ(StmtState(), "24000");  // nothing prepared, no result columns

    Col decimal{"PRICE", SQL_DECIMAL, "15", "2", "10000000"};  // nullability known: no nulls
    Col unknown{"NOTE", SQL_VARCHAR, "-1"};  // bit 28 clear; a precision the host sent as -1
    PrepareWith({decimal, unknown});
    EXPECT_EQ(SQLDescribeCol(hstmt, 1, nullptr, 0, nullptr, &type, &precision, &scale, &nullable),
              SQL_SUCCESS);
    EXPECT_EQ(type, SQL_DECIMAL);
    EXPECT_EQ(precision, 15u);
    EXPECT_EQ(scale, 2);
    EXPECT_EQ(nullable, SQL_NO_NULLS);
    EXPECT_EQ(SQLDescribeCol(hstmt, 2, nullptr, 0, nullptr, &type, &precision, &scale, &nullable),
              SQL_SUCCESS);
    EXPECT_EQ(nullable, SQL_NULLABLE_UNKNOWN);
    // The host's -1 precision is widened as a signed number, so cast back to SQLLEN it reads -1
    // and not a large unsigned value.
    EXPECT_EQ(static_cast<SQLLEN>(precision), -1);  // widened as a signed number
    // With two columns, both 0 and 3 fall outside the range and give S1002.
    for (SQLUSMALLINT icol : {0, 3}) {
        EXPECT_EQ(
            SQLDescribeCol(hstmt, icol, nullptr, 0, nullptr, &type, nullptr, nullptr, nullptr),
            SQL_ERROR);
        EXPECT_EQ(StmtState(), "S1002") << icol;
    }
}

TEST_F(DescribeTest, EveryDescriptorOfAColumn) {
    // Flags: unsigned, updatability known and updatable, nullability known and not nullable,
    // case sensitive, searchable 2, auto-increment, money.
    Col rich{"ORDER_ID", SQL_DECIMAL, "10", "2", "F6C00000", "Order", "SALES", "ORDERS"};
    Col plain{"NOTE", SQL_VARCHAR, "40"};
    PrepareWith({rich, plain});
    struct NumberCase {
        SQLUSMALLINT desc;
        SQLLEN rich;
        SQLLEN plain;
    };
    const NumberCase numbers[] = {
        {SQL_COLUMN_COUNT, 2, 2},
        {SQL_COLUMN_TYPE, SQL_DECIMAL, SQL_VARCHAR},
        {SQL_COLUMN_LENGTH, 12, 40},
        {SQL_COLUMN_PRECISION, 10, 40},
        {SQL_COLUMN_SCALE, 2, 0},
        {SQL_COLUMN_DISPLAY_SIZE, 12, 40},
        {SQL_COLUMN_NULLABLE, SQL_NO_NULLS, SQL_NULLABLE_UNKNOWN},
        {SQL_COLUMN_UNSIGNED, 1, 0},
        {SQL_COLUMN_MONEY, 1, 0},
        {SQL_COLUMN_UPDATABLE, SQL_ATTR_WRITE, SQL_ATTR_READWRITE_UNKNOWN},
        {SQL_COLUMN_AUTO_INCREMENT, 1, 0},
        {SQL_COLUMN_CASE_SENSITIVE, 1, 0},
        {SQL_COLUMN_SEARCHABLE, SQL_ALL_EXCEPT_LIKE, SQL_UNSEARCHABLE},
    };
    for (const NumberCase& c : numbers) {
        EXPECT_EQ(Number(1, c.desc), c.rich) << c.desc;
        EXPECT_EQ(Number(2, c.desc), c.plain) << c.desc;
    }
    struct TextCase {
        SQLUSMALLINT desc;
        const char* rich;
        const char* plain;
    };
    const TextCase texts[] = {
        {SQL_COLUMN_NAME, "ORDER_ID", "NOTE"},
        {SQL_COLUMN_TYPE_NAME, "DECIMAL", "VARCHAR"},
        {SQL_COLUMN_TABLE_NAME, "ORDERS", ""},
        {SQL_COLUMN_OWNER_NAME, "SALES", ""},
        {SQL_COLUMN_QUALIFIER_NAME, "", ""},
        {SQL_COLUMN_LABEL, "Order", "NOTE"},  // no label: the name
    };
    for (const TextCase& c : texts) {
        for (SQLUSMALLINT icol : {1, 2}) {
            const char* expected = icol == 1 ? c.rich : c.plain;
            char out[32];
            SQLSMALLINT length = -1;
            EXPECT_EQ(SQLColAttributes(hstmt, icol, c.desc, out, sizeof out, &length, nullptr),
                      SQL_SUCCESS)
                << c.desc;
            EXPECT_STREQ(out, expected) << c.desc;
            EXPECT_EQ(length, static_cast<SQLSMALLINT>(std::strlen(expected))) << c.desc;
        }
    }
    // Every descriptor is answered from the stored prepare description, so no request reaches the
    // host.
    EXPECT_TRUE(host.Requests().empty());
}

// Every column has precision 10. Character types follow it for both sizes, and binary types report
// twice the precision as display size (20). Fixed-size types ignore it: INTEGER gives 4 and 11.
TEST_F(DescribeTest, LengthDisplaySizeAndNameByType) {
    struct Case {
        int type;
        SQLLEN length;
        SQLLEN display;
        const char* name;  // nullptr: none
    };
    // Precision 10 throughout.
    const Case cases[] = {
        {SQL_BIT, 1, 1, "BIT"},
        {SQL_TINYINT, 1, 4, "TINYINT"},
        {SQL_BIGINT, 20, 20, "BIGINT"},
        {SQL_LONGVARBINARY, 10, 20, "LONGVARBINARY"},
        {SQL_VARBINARY, 10, 20, "VARBINARY"},
        {SQL_BINARY, 10, 20, "BINARY"},
        {SQL_LONGVARCHAR, 10, 10, "LONGVARCHAR"},
        {SQL_CHAR, 10, 10, "CHAR"},
        {SQL_NUMERIC, 12, 12, "NUMERIC"},
        {SQL_DECIMAL, 12, 12, "DECIMAL"},
        {SQL_INTEGER, 4, 11, "INTEGER"},
        {SQL_SMALLINT, 2, 6, "SMALLINT"},
        {SQL_FLOAT, 8, 22, "FLOAT"},
        {SQL_REAL, 4, 13, "REAL"},
        {SQL_DOUBLE, 8, 22, "DOUBLE"},
        {SQL_DATE, 6, 10, "DATE"},
        {SQL_TIME, 6, 8, "TIME"},
        {SQL_TIMESTAMP, 16, 23, "TIMESTAMP"},
        {SQL_VARCHAR, 10, 10, "VARCHAR"},
        // Types without an entry: no name, and 0 for the sizes.
        {0, 0, 0, nullptr},
        {-8, 0, 0, nullptr},
        {-11, 0, 0, nullptr},
        {99, 0, 0, nullptr},
        {-32768, 0, 0, nullptr},
    };
    std::vector<Col> columns;
    // The columns are numbered in case order from 1, which the loop below matches by counting icol
    // up.
    for (const Case& c : cases) columns.push_back(Col{"C", c.type});
    PrepareWith(columns);
    SQLUSMALLINT icol = 0;
    for (const Case& c : cases) {
        ++icol;
        EXPECT_EQ(Number(icol, SQL_COLUMN_LENGTH), c.length) << c.type;
        EXPECT_EQ(Number(icol, SQL_COLUMN_DISPLAY_SIZE), c.display) << c.type;
        char out[32];
        std::strcpy(out, "untouched");
        SQLSMALLINT length = -1;
        EXPECT_EQ(
            SQLColAttributes(hstmt, icol, SQL_COLUMN_TYPE_NAME, out, sizeof out, &length, nullptr),
            SQL_SUCCESS)
            << c.type;
        // A type with no entry still returns SQL_SUCCESS for the type name but leaves both the
        // buffer and the length untouched.
        EXPECT_STREQ(out, c.name ? c.name : "untouched") << c.type;
        EXPECT_EQ(length, c.name ? static_cast<SQLSMALLINT>(std::strlen(c.name)) : -1) << c.type;
    }
}

TEST_F(DescribeTest, DescriptorRefusals) {
    SQLLEN value = 0;
    char out[8];
    SQLSMALLINT length = -1;
    EXPECT_EQ(SQLColAttributes(hstmt, 0, SQL_COLUMN_COUNT, nullptr, 0, nullptr, &value), SQL_ERROR);
    // Before a prepare there are no result columns, and the count is refused with 24000 instead of
    // being answered with 0.
    EXPECT_EQ(StmtState(), "24000");  // no result columns: not a count of 0

    PrepareWith({{"LONG_COLUMN_NAME"}});
    struct Case {
        SQLUSMALLINT icol;
        SQLUSMALLINT desc;
        void* buffer;
        SQLSMALLINT max;
        SQLRETURN rc;
        const char* state;
    };
    // Descriptor numbers 19 and 1000 are refused with S1091. Column 0 is accepted only for
    // SQL_COLUMN_COUNT, and column 2 is out of range even for the count. A null buffer for a text
    // descriptor gives S1000.
    const Case cases[] = {
        {1, 19, out, sizeof out, SQL_ERROR, "S1091"},
        {1, 1000, out, sizeof out, SQL_ERROR, "S1091"},
        {0, SQL_COLUMN_COUNT, out, sizeof out, SQL_SUCCESS, "none"},  // ignores the column
        {0, SQL_COLUMN_NAME, out, sizeof out, SQL_ERROR, "S1002"},
        {2, SQL_COLUMN_COUNT, out, sizeof out, SQL_ERROR, "S1002"},
        {1, SQL_COLUMN_NAME, nullptr, sizeof out, SQL_ERROR, "S1000"},
        {1, SQL_COLUMN_NAME, out, -1, SQL_SUCCESS_WITH_INFO, "01004"},
        {1, SQL_COLUMN_NAME, out, sizeof out, SQL_SUCCESS_WITH_INFO, "01004"},
    };
    for (const Case& c : cases) {
        std::string label = std::to_string(c.icol) + "/" + std::to_string(c.desc);
        EXPECT_EQ(SQLColAttributes(hstmt, c.icol, c.desc, c.buffer, c.max, &length, &value), c.rc)
            << label;
        EXPECT_EQ(StmtState(), c.state) << label;
    }
    // The 16-byte name in an 8-byte buffer keeps 7 bytes plus the terminator, and the full length
    // 16 is still reported.
    EXPECT_STREQ(out, "LONG_CO");  // the last case: cut, with the full length
    EXPECT_EQ(length, 16);

    // A negative length is a buffer without room: nothing copied, the full length reported.
    for (SQLUSMALLINT desc : {SQL_COLUMN_NAME, SQL_COLUMN_TYPE_NAME, SQL_COLUMN_QUALIFIER_NAME}) {
        std::strcpy(out, "keep");
        length = -1;
        EXPECT_EQ(SQLColAttributes(hstmt, 1, desc, out, -5, &length, &value), SQL_SUCCESS_WITH_INFO)
            << desc;
        EXPECT_EQ(StmtState(), "01004") << desc;
        EXPECT_STREQ(out, "keep") << desc;
        // These are the full lengths that would have been copied: 16 for the name, 7 for "INTEGER"
        // and 0 for the empty qualifier.
        SQLSMALLINT full = desc == SQL_COLUMN_NAME ? 16 : desc == SQL_COLUMN_TYPE_NAME ? 7 : 0;
        EXPECT_EQ(length, full) << desc;
    }
}

TEST_F(DescribeTest, TheRowCountIsAskedOfTheHostEveryTime) {
    PrepareWith({});
    struct Case {
        const char* reply;
        int replyClass;
        SQLRETURN rc;
        SQLLEN count;
    };
    // The reply text is taken as the count: -1 stays -1 for an unknown count, and an empty reply
    // gives 0.
    const Case cases[] = {
        {"3", 0, SQL_SUCCESS, 3},
        {"-1", 0, SQL_SUCCESS, -1},  // unknown stays -1
        {"2147483647", 0, SQL_SUCCESS, 2147483647},
        {"", 0, SQL_SUCCESS, 0},
    };
    for (const Case& c : cases) {
        host.Control("record clear");
        host.Answer(0x8024, c.reply, c.replyClass);
        SQLLEN count = -99;
        EXPECT_EQ(SQLRowCount(hstmt, &count), c.rc) << c.reply;
        EXPECT_EQ(count, c.count) << c.reply;
        // The count is also stored in stmt->RowCount as a 32-bit value.
        EXPECT_EQ(stmt->RowCount, static_cast<int32_t>(c.count)) << c.reply;
        auto requests = host.Requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].function, 0x8024);
        // The request carries plan 7 as text followed by the closing byte.
        EXPECT_EQ(requests[0].data, "7\xFE");
    }
    host.Answer(0x8024,
                "1993\xFE"
                "no plan" +
                    std::string(1, '\0'),
                2);
    SQLLEN count = -99;
    EXPECT_EQ(SQLRowCount(hstmt, &count), SQL_ERROR);
    // An error reply leaves the caller's count untouched and puts the host's native number in the
    // statement's record.
    EXPECT_EQ(count, -99);
    EXPECT_EQ(testsupport::FirstDiagnostic(nullptr, nullptr, hstmt).native, 1993);
}

TEST_F(DescribeTest, MoreResultsAtEachLevel) {
    PrepareWith({{"A"}});
    // Below level 27 a statement has one result: "no more" at once, without asking the host.
    dbc->ServerVersion = 26;
    EXPECT_EQ(SQLMoreResults(hstmt), SQL_NO_DATA_FOUND);
    EXPECT_TRUE(host.Requests().empty());

    dbc->ServerVersion = 27;
    // A reply of class 3 means no further result.
    host.Answer(0x806C, "", 3);
    EXPECT_EQ(SQLMoreResults(hstmt), SQL_NO_DATA_FOUND);
    auto requests = host.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].function, 0x806C);
    EXPECT_EQ(requests[0].data, "7\xFE");

    // Rows of the first result still in the buffer must not be handed out as the next's.
    stmt->RowsInBuf = 1;
    stmt->iRowsLeftInBuffer = 2;
    stmt->DataRemining = 5;
    stmt->LastAccessedCol = 1;
    host.Answer(0x806C, "", 0);
    EXPECT_EQ(SQLMoreResults(hstmt), SQL_SUCCESS);
    EXPECT_EQ(stmt->RowsInBuf, 0);
    EXPECT_EQ(stmt->iRowsLeftInBuffer, 0);
    EXPECT_EQ(stmt->DataRemining, 0);
    EXPECT_EQ(stmt->ColumnCount, 1);  // the next result keeps the description
    EXPECT_EQ(stmt->StmtState, StmtState::kPreparedWithResult);

    host.Answer(0x806C,
                "1999\xFE"
                "broken" +
                    std::string(1, '\0'),
                2);
    // An error reply fails the call with the host's native number.
    EXPECT_EQ(SQLMoreResults(hstmt), SQL_ERROR);
    EXPECT_EQ(testsupport::FirstDiagnostic(nullptr, nullptr, hstmt).native, 1999);
    // Only a plain success announces a further result; a warning reply fails with its warning.
    host.Answer(0x806C,
                "4711\xFE"
                "careful" +
                    std::string(1, '\0'),
                1);
    // A class 1 reply is not taken as a further result: the call returns SQL_ERROR, and the record
    // holds 01000 with the warning's native number.
    EXPECT_EQ(SQLMoreResults(hstmt), SQL_ERROR);
    auto warning = Diag();
    EXPECT_EQ(warning.state, "01000");
    EXPECT_EQ(warning.native, 4711);

    // A fetch reply of this statement still on its way: nothing may be sent before it.
    host.Control("record clear");
    stmt->RecvPending = 1;
    // While RecvPending is set, the call fails with S1010 and sends nothing.
    EXPECT_EQ(SQLMoreResults(hstmt), SQL_ERROR);
    EXPECT_EQ(StmtState(), "S1010");
    stmt->RecvPending = 0;
    EXPECT_TRUE(host.Requests().empty());
}

// Without a plan the row count and further results are not asked of the host, which knows no
// plan 0: never executed, or its plan released by a cancel.
TEST_F(DescribeTest, NoPlanNoRowCountAndNoFurtherResults) {
    // The table lets the prepares below succeed. Each case uses a new statement, so no plan
    // carries over from one case to the next.
    ASSERT_EQ(SQLExecDirect(hstmt, Text("CREATE TABLE R (A INTEGER)"), SQL_NTS), SQL_SUCCESS);
    struct Case {
        const char* situation;
        const char* prepare;  // nullptr: nothing
        bool execute;
    };
    const Case cases[] = {
        {"allocated", nullptr, false},
        {"prepared, cancelled", "SELECT A FROM R", false},
        {"query executed, cancelled", "SELECT A FROM R", true},
        {"insert executed, cancelled", "INSERT INTO R VALUES (1)", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.situation);
        SQLHSTMT h = NewStatement();
        if (c.prepare) {
            ASSERT_EQ(SQLPrepare(h, Text(c.prepare), SQL_NTS), SQL_SUCCESS);
            if (c.execute) {
                ASSERT_EQ(SQLExecute(h), SQL_SUCCESS);
            }
            ASSERT_EQ(SQLCancel(h), SQL_SUCCESS);
        }
        host.Control("record clear");
        SQLLEN count = -99;
        // With no plan, the row count fails with S1010 and leaves the output alone, while further
        // results report no data. Neither call makes a request.
        EXPECT_EQ(SQLRowCount(h, &count), SQL_ERROR);
        EXPECT_EQ(testsupport::FirstDiagnostic(nullptr, nullptr, h).state, "S1010");
        EXPECT_EQ(count, -99);
        EXPECT_EQ(SQLMoreResults(h), SQL_NO_DATA_FOUND);
        EXPECT_TRUE(host.Requests().empty());
    }
}

// ODBC hands both counts out as SQLSMALLINT: a prepare reply announcing more than 32767
// parameters or columns cannot be described and fails the prepare, rather than counts that
// come back negative.
TEST_F(DescribeTest, CountsBeyondWhatODBCCanHandOutFailThePrepare) {
    struct Case {
        const char* params;
        int columns;
        bool described;
    };
    const Case cases[] = {
        {"32767", 0, true},        {"32768", 0, false}, {"65536", 0, false},
        {"99999999999", 0, false}, {"0", 32767, true},  {"0", 32768, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.params << " parameters, " << c.columns << " columns");
        // Plan 7, parameter count, column count, then every column's twelve fields empty.
        std::string reply("\x07\x00", 2);
        // The parameter count is written as raw text, so values beyond the range of an int, such
        // as "99999999999", still reach the driver.
        reply += std::string(c.params) + '\0' + std::to_string(c.columns) + '\0';
        // Twelve zero bytes per column stand for each column's twelve empty fields.
        reply += std::string(static_cast<size_t>(c.columns) * 12, '\0');
        stmt->AccessPlan = 0;
        host.Answer(0x8022, reply);
        SQLSMALLINT params = -1, columns = -1;
        if (!c.described) {
            EXPECT_EQ(SQLPrepare(hstmt, Text("SELECT ..."), SQL_NTS), SQL_ERROR);
            // A count that does not fit fails the prepare with 08S01. SQLNumResultCols then
            // reports S1010, so the statement was not left prepared.
            EXPECT_EQ(StmtState(), "08S01");
            EXPECT_EQ(SQLNumResultCols(hstmt, &columns), SQL_ERROR);
            EXPECT_EQ(StmtState(), "S1010");
            continue;
        }
        ASSERT_EQ(SQLPrepare(hstmt, Text("SELECT ..."), SQL_NTS), SQL_SUCCESS) << StmtState();
        EXPECT_EQ(SQLNumParams(hstmt, &params), SQL_SUCCESS);
        // The largest accepted value, 32767, comes back unchanged through SQLNumParams.
        EXPECT_EQ(params, static_cast<SQLSMALLINT>(std::stoi(c.params)));
        EXPECT_EQ(SQLNumResultCols(hstmt, &columns), SQL_SUCCESS);
        EXPECT_EQ(columns, c.columns);
    }
}

// Against the emulator's SQLite, no canned replies: what a real table's columns look like.
TEST_F(DescribeTest, ARealTableIsDescribedAndCounted) {
    for (const char* sql : {"CREATE TABLE ORDERS (ID INTEGER NOT NULL PRIMARY KEY, "
                            "NAME VARCHAR(30), PRICE DECIMAL(10,2))",
                            "INSERT INTO ORDERS VALUES (1, 'a', 1.5), (2, 'b', 2.5)"})
        ASSERT_EQ(SQLExecDirect(hstmt, Text(sql), SQL_NTS), SQL_SUCCESS) << sql;
    SQLLEN count = -1;
    // The INSERT added two rows, so the row count asked after it is 2.
    EXPECT_EQ(SQLRowCount(hstmt, &count), SQL_SUCCESS);
    EXPECT_EQ(count, 2);

    ASSERT_EQ(
        SQLPrepare(hstmt, Text("SELECT ID, NAME AS N, PRICE FROM ORDERS WHERE ID > ?"), SQL_NTS),
        SQL_SUCCESS);
    // The single "?" gives a parameter count of 1.
    EXPECT_EQ(stmt->ParamCount, 1);
    SQLSMALLINT columns = 0;
    ASSERT_EQ(SQLNumResultCols(hstmt, &columns), SQL_SUCCESS);
    ASSERT_EQ(columns, 3);
    struct Expected {
        const char* name;
        SQLSMALLINT type;
        SQLULEN precision;
        SQLSMALLINT scale;
        SQLSMALLINT nullable;
    };
    // The NOT NULL primary key is reported as SQL_NO_NULLS, while the other columns are
    // SQL_NULLABLE. The alias N replaces the column name, and DECIMAL(10,2) keeps its precision 10
    // and scale 2.
    const Expected expected[] = {
        {"ID", SQL_INTEGER, 10, 0, SQL_NO_NULLS},
        {"N", SQL_VARCHAR, 30, 0, SQL_NULLABLE},
        {"PRICE", SQL_DECIMAL, 10, 2, SQL_NULLABLE},
    };
    SQLUSMALLINT icol = 0;
    for (const Expected& e : expected) {
        ++icol;
        char name[32] = {};
        SQLSMALLINT type = 0, scale = -1, nullable = -1;
        SQLULEN precision = 0;
        EXPECT_EQ(SQLDescribeCol(hstmt, icol, Text(name), sizeof name, nullptr, &type, &precision,
                                 &scale, &nullable),
                  SQL_SUCCESS);
        EXPECT_STREQ(name, e.name);
        EXPECT_EQ(type, e.type) << e.name;
        EXPECT_EQ(precision, e.precision) << e.name;
        EXPECT_EQ(scale, e.scale) << e.name;
        EXPECT_EQ(nullable, e.nullable) << e.name;
    }
    char table[32] = {};
    EXPECT_EQ(
        SQLColAttributes(hstmt, 1, SQL_COLUMN_TABLE_NAME, table, sizeof table, nullptr, nullptr),
        SQL_SUCCESS);
    EXPECT_STREQ(table, "ORDERS");
    // A single SELECT has one result, so further results report no data.
    EXPECT_EQ(SQLMoreResults(hstmt), SQL_NO_DATA_FOUND);
}

}  // namespace
