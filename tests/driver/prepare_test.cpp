// Preparing statements against the host emulator: the request each host level gets, the plan
// given up or reused, the reply turned into column records (and refused when it is cut
// short), the marker count for old hosts, the packet-size step, the cursor name carried to a
// new plan, and SQLNativeSql.
#include "driver/diagnostics.h"
#include "driver/handle_alloc.h"
#include "driver/parameters.h"
#include "driver/prepare.h"
#include "protocol/host_protocol.h"
#include "driver/heap.h"
#include "tests/support/alloc_fault.h"
#include "tests/support/hex.h"
#include "tests/support/connected_session.h"

#include <gtest/gtest.h>
#include <sqlext.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <thread>
#include <vector>

using testsupport::RecordedRequest;

namespace {

using testsupport::Hex;

using testsupport::Text;

struct Col {
    Col(std::string name_, int type_ = SQL_INTEGER, std::string precision_ = "10",
        std::string flags_ = "1B000000", std::string label_ = "", std::string owner_ = "",
        std::string table_ = "")
        : name(std::move(name_)),
          type(type_),
          precision(std::move(precision_)),
          flags(std::move(flags_)),
          label(std::move(label_)),
          owner(std::move(owner_)),
          table(std::move(table_)) {}
    std::string name;
    int type;
    std::string precision;
    std::string flags;
    std::string label;
    std::string owner;
    std::string table;
};

// A prepare reply as the host writes it: plan, a byte, then NUL-closed fields.
std::string PrepareReply(int plan, int level, int params, const std::vector<Col>& columns) {
    std::string reply;
    reply += static_cast<char>(plan);
    reply += '\0';
    auto field = [&](const std::string& text) {
        reply += text;
        reply += '\0';
    };
    if (level >= HostLevel::kHostParamCount) field(std::to_string(params));
    field(std::to_string(columns.size()));
    int icol = 1;
    for (const Col& c : columns) {
        field(std::to_string(icol++));
        field(c.owner);
        field(c.table);
        field(c.name);
        field(c.label);
        field(std::to_string(c.type));
        field(c.precision);
        field("0");
        field(c.flags);
        if (level >= HostLevel::kHostParamCount) {
            field("0");
            field("0");
            field("0");
        }
    }
    return reply;
}

using testsupport::Functions;

class PrepareTest : public testsupport::ConnectedSession {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ConnectedSession::SetUp());
        madeUpPlan = true;
    }
    // A host error reply: number, FE, message, NUL.
    void AnswerError(uint16_t function, int number) {
        host.Answer(function,
                    std::to_string(number) +
                        "\xFE"
                        "refused" +
                        std::string(1, '\0'),
                    2);
    }
    SQLRETURN Prepare(const char* sql) { return SQLPrepare(hstmt, Text(sql), SQL_NTS); }
};

TEST_F(PrepareTest, EachHostLevelGetsItsPrepareRequestAndGivesUpOrReusesThePlan) {
    const std::string text = "SELECT 1";
    const std::string drop =
        "7\xFE"
        "1\xFE";
    struct Case {
        int level;
        int heldPlan;  // 0: none
        int32_t catalog;
        std::vector<uint16_t> functions;
        std::string releaseData;  // the first request's data when a plan is given up
    };
    const Case cases[] = {
        {22, 0, 0, {0x8020}, ""},
        {25, 0, 0, {0x8020}, ""},
        {25, 7, 0, {0x802C, 0x8020}, drop},
        {26, 0, 0, {0x8022}, ""},
        {26, 7, 0, {0x802C, 0x8022}, drop},
        {27, 0, 0, {0x8022}, ""},
        {27, 7, 0, {0x8064}, ""},
        // Above 27 the plan is dropped with the newer request instead of being left live.
        {28, 0, 0, {0x8020}, ""},
        {28, 7, 0, {0x806D, 0x8020}, drop},
        // A catalog request makes a new plan at 27 too: the held one is dropped first.
        {27, 7, kCatalogRequest, {0x806D, 0x8021}, drop},
        {22, 0, kCatalogRequest, {0x8021}, ""},
    };
    for (const Case& c : cases) {
        std::string label = "level " + std::to_string(c.level) + " plan " +
                            std::to_string(c.heldPlan) + " catalog " + std::to_string(c.catalog);
        dbc->ServerVersion = static_cast<int16_t>(c.level);
        stmt->AccessPlan = static_cast<int16_t>(c.heldPlan);
        stmt->CatalogFlag = c.catalog;
        host.Control("clear");
        host.Control("record clear");
        host.Answer(c.functions.back(), PrepareReply(9, c.level, 0, {{"A"}}));
        EXPECT_EQ(Prepare(text.c_str()), SQL_SUCCESS) << label;
        auto requests = host.Requests();
        ASSERT_EQ(Functions(requests), c.functions) << label;
        const RecordedRequest& prepare = requests.back();
        if (prepare.function == 0x8064) {
            EXPECT_EQ(prepare.data, "7\xFE" + text + "\xFE\xFF") << label;
        } else {
            EXPECT_EQ(prepare.data, text) << label;  // the caller's bytes, no terminator
        }
        if (requests.size() == 2) {
            EXPECT_EQ(requests[0].data, c.releaseData) << label;
        }
        EXPECT_EQ(stmt->AccessPlan, 9) << label;
        EXPECT_EQ(stmt->ColumnCount, 1) << label;
        EXPECT_EQ(stmt->StmtState, StmtState::kPreparedWithResult) << label;
        EXPECT_EQ(stmt->CatalogFlag, 0) << label;  // lives for one prepare
    }
}

TEST_F(PrepareTest, TheReplyFillsColumnRecordsThatPointIntoTheKeptReply) {
    Col a{"A"};  // the example: one INTEGER column, flags 1B000000, no label
    Col b{"B_NAME", SQL_VARCHAR, "40", "0", "Customer", "SALES", "CUST"};
    host.Answer(0x8022, PrepareReply(7, 27, 2, {a, b}));
    ASSERT_EQ(Prepare("SELECT A, B_NAME FROM CUST WHERE A = ? AND B = ?"), SQL_SUCCESS);
    EXPECT_EQ(stmt->AccessPlan, 7);
    EXPECT_EQ(stmt->ParamCount, 2);  // the host's count from level 23
    ASSERT_EQ(stmt->ColumnCount, 2);
    ASSERT_GE(stmt->ColumnArraySize, 3);
    const COLUMN& c1 = stmt->lpColumns[1];
    EXPECT_EQ(c1.iCol, 1);
    EXPECT_EQ(c1.iColSqlType, SQL_INTEGER);
    EXPECT_EQ(c1.iColPrecision, 10u);
    EXPECT_EQ(c1.iColScale, 0);
    EXPECT_EQ(c1.iColFlags, 0x1B000000u);
    EXPECT_STREQ(c1.szColName, "A");
    EXPECT_EQ(c1.szColLabel, c1.szColName);  // an empty label is the name
    const COLUMN& c2 = stmt->lpColumns[2];
    EXPECT_STREQ(c2.szColOwner, "SALES");
    EXPECT_STREQ(c2.szColTable, "CUST");
    EXPECT_STREQ(c2.szColLabel, "Customer");
    EXPECT_EQ(c2.iColPrecision, 40u);
    // No copies: the names live in the statement's one kept reply.
    auto* begin = reinterpret_cast<const char*>(stmt->ResultDescription.data);
    const char* end = begin + stmt->ResultDescription.size;
    for (const char* p : {c1.szColName, c2.szColOwner, c2.szColTable, c2.szColLabel})
        EXPECT_TRUE(p >= begin && p < end);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(stmt->SqlStr.data)),
              "SELECT A, B_NAME FROM CUST WHERE A = ? AND B = ?");

    SQLSMALLINT type = 0, scale = -1, nullable = -1, nameLength = 0;
    SQLULEN precision = 0;
    SQLCHAR name[16] = {};
    EXPECT_EQ(SQLDescribeCol(hstmt, 1, name, sizeof name, &nameLength, &type, &precision, &scale,
                             &nullable),
              SQL_SUCCESS);
    EXPECT_STREQ(reinterpret_cast<char*>(name), "A");
    EXPECT_EQ(type, SQL_INTEGER);
    EXPECT_EQ(precision, 10u);
    EXPECT_EQ(scale, 0);
    EXPECT_EQ(nullable, SQL_NULLABLE);
    SQLLEN searchable = -1;
    EXPECT_EQ(SQLColAttributes(hstmt, 1, SQL_COLUMN_SEARCHABLE, nullptr, 0, nullptr, &searchable),
              SQL_SUCCESS);
    EXPECT_EQ(searchable, SQL_SEARCHABLE);
}

TEST_F(PrepareTest, BelowLevel23TheReplyHasNoParameterCountAndTheDriverCountsMarkers) {
    dbc->ServerVersion = 22;
    host.Answer(0x8020, PrepareReply(4, 22, 0, {{"X"}, {"Y"}}));
    ASSERT_EQ(Prepare("SELECT X, Y FROM T WHERE X = ? AND Y IN (?, '?')"), SQL_SUCCESS);
    EXPECT_EQ(stmt->ColumnCount, 2);
    EXPECT_STREQ(stmt->lpColumns[2].szColName, "Y");
    EXPECT_EQ(stmt->ParamCount, 2);

    // Text the driver built over the catalog views holds the application's patterns.
    host.Control("record clear");
    stmt->CatalogFlag = kCatalogSqlText;
    host.Answer(0x8020, PrepareReply(4, 22, 0, {{"TABLE_NAME"}}));
    ASSERT_EQ(Prepare("SELECT TABLE_NAME FROM ODBC_TABLES WHERE TABLE_NAME LIKE 'A=?,B'"),
              SQL_SUCCESS);
    EXPECT_EQ(Functions(host.Requests()), (std::vector<uint16_t>{0x802C, 0x8020}));
    EXPECT_EQ(stmt->ParamCount, 0);
}

TEST(ParamCountTest, MarkersAreCountedOutsideLiteralsAndNames) {
    struct Case {
        const char* text;
        uint16_t count;
    };
    const Case cases[] = {
        {"SELECT * FROM T WHERE A = ? AND B = '?'", 1},
        {"INSERT INTO T VALUES (?, ?)", 2},
        {"{?= CALL P(?, ?)}", 3},
        {"{?=call p(?)}", 2},
        {"{?= CALL}", 0},       // too short for a procedure call
        {"?= 1 AND A = ?", 1},  // "?=" without CALL is no marker; counting goes on
        {"UPDATE T SET A = ? WHERE B = 'x=?'", 1},
        {"SELECT * FROM T WHERE A=?", 1},
        {"SELECT F(?", 1},
        {"SELECT * FROM T WHERE A > ?", 0},  // only after '=', ',' or '('
        {"?", 0},
        {"  ?", 0},
        {"SELECT 'a,?' FROM T", 0},
        {"SELECT * FROM T WHERE B = 'x'=?", 0},
        // Only the space separates words: a tab or a line break belongs to the word.
        {"SELECT * FROM T\nWHERE A =\n\t?", 0},
        {"INSERT INTO T VALUES (\t?)", 0},
        {"{?=\tCALL P(?)}", 1},
        {"{?= CALL\tP(?)}", 1},
        {"", 0},
    };
    StmtRecord stmt;
    for (const Case& c : cases) {
        stmt.ParamCount = 99;
        GetParamCount(&stmt, c.text);
        EXPECT_EQ(stmt.ParamCount, c.count) << c.text;
    }
}

// SQLNumParams hands the count out as a signed 16-bit number: a count beyond it would turn
// negative, so the count stops at the largest it can hand out.
TEST(ParamCountTest, ACountStopsWhereSQLNumParamsCanStillShowIt) {
    StmtRecord stmt;
    std::string text = "INSERT INTO T VALUES (?";
    for (int i = 1; i < 40000; ++i) text += ",?";
    text += ")";
    GetParamCount(&stmt, text);
    EXPECT_EQ(stmt.ParamCount, 32767);
    SQLSMALLINT shown = 0;
    ASSERT_EQ(NumParams(&stmt, &shown), SQL_SUCCESS);
    EXPECT_EQ(shown, 32767);
}

TEST(ParamCountTest, OnlyTheGivenTextIsRead) {
    StmtRecord stmt;
    // The bytes around the text would change the count if they were looked at.
    std::string around = "=?,";
    GetParamCount(&stmt, std::string_view(around).substr(1, 1));
    EXPECT_EQ(stmt.ParamCount, 0);  // a '?' at the text's start has nothing before it
    around = "A =?'";
    GetParamCount(&stmt, std::string_view(around).substr(0, 4));
    EXPECT_EQ(stmt.ParamCount, 1);  // the quote after the end is not the text's
    // Exactly sized heap copies: the sanitizer catches a read before or after them.
    for (const char* text : {"?", "=?", "(?", "?=", "'?", "?= CALL P"}) {
        std::unique_ptr<char[]> exact(new char[std::strlen(text)]);
        std::memcpy(exact.get(), text, std::strlen(text));
        GetParamCount(&stmt, std::string_view(exact.get(), std::strlen(text)));
    }
}

TEST_F(PrepareTest, AReplyCutShortIsRefusedWithoutReadingPastIt) {
    std::string good = PrepareReply(7, 27, 1, {{"A"}, {"B"}});
    struct Case {
        const char* what;
        std::string data;
    };
    const Case cases[] = {
        {"empty", ""},
        {"plan only", std::string("\x07", 1)},
        {"no count field", std::string("\x07\x00"
                                       "1",
                                       3)},
        {"parameter count but no column count", std::string("\x07\x00"
                                                            "1\x00",
                                                            4)},
        {"second column missing", PrepareReply(7, 27, 1, {{"A"}}).replace(4, 1, "2")},
        {"last NUL missing", good.substr(0, good.size() - 1)},
        {"extra fields of level 23 missing", PrepareReply(7, 22, 0, {{"A"}}).insert(2, "0", 2)},
        {"huge column count", std::string("\x07\x00"
                                          "0\x00"
                                          "60000\x00",
                                          10)},
        {"negative column count", std::string("\x07\x00"
                                              "0\x00"
                                              "-1\x00",
                                              7)},
    };
    for (const Case& c : cases) {
        host.Control("clear");
        // A description from an earlier prepare must not survive a refused reply.
        host.Answer(0x8022, good);
        stmt->AccessPlan = 0;
        ASSERT_EQ(Prepare("SELECT A, B FROM T"), SQL_SUCCESS) << c.what;
        stmt->AccessPlan = 0;
        host.Answer(0x8022, c.data);
        EXPECT_EQ(Prepare("SELECT A, B FROM T"), SQL_ERROR) << c.what;
        EXPECT_EQ(StmtState(), "08S01") << c.what;
        EXPECT_EQ(stmt->ColumnCount, 0) << c.what;
        EXPECT_EQ(stmt->StmtState, StmtState::kAllocated) << c.what;
        SQLSMALLINT count = -1;
        EXPECT_EQ(SQLNumResultCols(hstmt, &count), SQL_ERROR) << c.what;
    }
    // Bytes after a complete reply (the host's warning text goes there) are no fault.
    host.Control("clear");
    stmt->AccessPlan = 0;
    host.Answer(0x8022, good + "trailing");
    EXPECT_EQ(Prepare("SELECT A, B FROM T"), SQL_SUCCESS);
    EXPECT_EQ(stmt->ColumnCount, 2);
}

TEST_F(PrepareTest, FailuresLeaveTheStatementUnpreparedWithTheirDiagnostic) {
    struct Case {
        const char* what;
        int level;
        int heldPlan;
        uint16_t failing;  // the request the host refuses
        int hostError;
        const char* state;
        std::vector<uint16_t> functions;
    };
    const Case cases[] = {
        {"syntax error", 27, 0, 0x8022, 1724, "37000", {0x8022}},
        {"no such table", 26, 0, 0x8022, 1708, "S0002", {0x8022}},
        {"release refused", 26, 7, 0x802C, 1708, "S0002", {0x802C}},
    };
    for (const Case& c : cases) {
        host.Control("clear");
        dbc->ServerVersion = static_cast<int16_t>(c.level);
        stmt->AccessPlan = 0;
        host.Answer(0x8022, PrepareReply(7, c.level, 0, {{"A"}}));
        ASSERT_EQ(Prepare("SELECT A FROM T"), SQL_SUCCESS) << c.what;
        stmt->AccessPlan = static_cast<int16_t>(c.heldPlan);
        host.Control("record clear");
        AnswerError(c.failing, c.hostError);
        EXPECT_EQ(Prepare("SELECT A FROM T"), SQL_ERROR) << c.what;
        EXPECT_EQ(Functions(host.Requests()), c.functions) << c.what;
        auto d = testsupport::FirstDiagnostic(nullptr, nullptr, hstmt);
        EXPECT_EQ(d.state, c.state) << c.what;
        EXPECT_EQ(d.native, c.hostError) << c.what;
        EXPECT_EQ(stmt->ColumnCount, 0) << c.what;
        EXPECT_EQ(stmt->StmtState, StmtState::kAllocated) << c.what;
        EXPECT_EQ(stmt->ResultDescription.data, nullptr) << c.what;
    }
}

TEST_F(PrepareTest, ArgumentsAreCheckedBeforeAnythingIsSent) {
    EXPECT_EQ(SQLPrepare(hstmt, nullptr, SQL_NTS), SQL_ERROR);
    EXPECT_EQ(StmtState(), "S1009");
    EXPECT_EQ(SQLPrepare(hstmt, Text("SELECT 1"), -5), SQL_ERROR);
    EXPECT_EQ(StmtState(), "S1090");
    EXPECT_TRUE(host.Requests().empty());
}

TEST_F(PrepareTest, AnExplicitLengthTakesExactlyThatManyBytes) {
    host.Answer(0x8022, PrepareReply(7, 27, 0, {{"A"}}));
    ASSERT_EQ(SQLPrepare(hstmt, Text("SELECT 1 FROM NOWHERE"), 8), SQL_SUCCESS);
    auto requests = host.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].data, "SELECT 1");
    EXPECT_STREQ(reinterpret_cast<char*>(stmt->SqlStr.data), "SELECT 1");
}

TEST_F(PrepareTest, ALongTextTravelsWholeOnTheHeldPlanAndOnANewOne) {
    std::string text = "SELECT A FROM T WHERE A IN (" + std::string(6000, '1') + ")";
    stmt->AccessPlan = 7;
    host.Answer(0x8064, PrepareReply(7, 27, 0, {{"A"}}));
    ASSERT_EQ(Prepare(text.c_str()), SQL_SUCCESS);
    auto requests = host.Requests();
    ASSERT_EQ(Functions(requests), (std::vector<uint16_t>{0x8064}));
    EXPECT_EQ(requests[0].data, "7\xFE" + text + "\xFE\xFF");
    EXPECT_GT(dbc->SendBufSize, text.size());
    EXPECT_EQ(stmt->SqlStr.size, text.size() + 1);

    host.Control("record clear");
    dbc->ServerVersion = 26;
    host.Answer(0x8022, PrepareReply(8, 26, 0, {{"A"}}));
    ASSERT_EQ(Prepare("SELECT 2"), SQL_SUCCESS);
    requests = host.Requests();
    ASSERT_EQ(Functions(requests), (std::vector<uint16_t>{0x802C, 0x8022}));
    EXPECT_EQ(requests[1].data, "SELECT 2");
    EXPECT_EQ(stmt->SqlStr.size, text.size() + 1);  // the copy never shrinks
    EXPECT_STREQ(reinterpret_cast<char*>(stmt->SqlStr.data), "SELECT 2");
}

TEST_F(PrepareTest, BindingsSurviveNewPreparesAndTheArrayOnlyGrows) {
    // Bound before the statement was prepared, as SQLBindCol may.
    ASSERT_EQ(GetColumnStorage(stmt, 2), 0);
    char buffer[8];
    SQLLEN length = 0;
    COLUMN& bound = stmt->lpColumns[2];
    bound.fCType = SQL_C_CHAR;
    bound.rgbValue = buffer;
    bound.pcbValue = &length;
    bound.cbValueMax = sizeof buffer;

    host.Answer(0x8022, PrepareReply(7, 27, 0, {{"A"}, {"B"}, {"C"}}));
    ASSERT_EQ(Prepare("SELECT A, B, C FROM T"), SQL_SUCCESS);
    EXPECT_EQ(stmt->ColumnArraySize, 4);
    host.Answer(0x8064, PrepareReply(7, 27, 0, {{"A"}}));
    ASSERT_EQ(Prepare("SELECT A FROM T"), SQL_SUCCESS);
    EXPECT_EQ(stmt->ColumnArraySize, 4);  // never shrinks
    SQLSMALLINT type = 0;
    EXPECT_EQ(SQLDescribeCol(hstmt, 2, nullptr, 0, nullptr, &type, nullptr, nullptr, nullptr),
              SQL_ERROR);
    EXPECT_EQ(StmtState(), "S1002");  // above the new count

    std::vector<Col> many(40, Col{"X"});
    host.Answer(0x8064, PrepareReply(7, 27, 0, many));
    ASSERT_EQ(Prepare("SELECT * FROM WIDE"), SQL_SUCCESS);
    EXPECT_EQ(stmt->ColumnArraySize, 41);
    const COLUMN& kept = stmt->lpColumns[2];
    EXPECT_EQ(kept.fCType, SQL_C_CHAR);
    EXPECT_EQ(kept.rgbValue, buffer);
    EXPECT_EQ(kept.pcbValue, &length);
    EXPECT_EQ(kept.cbValueMax, static_cast<SQLLEN>(sizeof buffer));
    EXPECT_STREQ(kept.szColName, "X");
}

TEST_F(PrepareTest, AStatementWithoutResultColumnsIsPreparedInState2) {
    host.Answer(0x8022, PrepareReply(7, 27, 1, {}));
    ASSERT_EQ(Prepare("UPDATE T SET A = ?"), SQL_SUCCESS);
    EXPECT_EQ(stmt->StmtState, StmtState::kPrepared);
    EXPECT_EQ(stmt->ColumnCount, 0);
    EXPECT_EQ(stmt->ParamCount, 1);
    EXPECT_EQ(stmt->lpColumns, nullptr);  // nothing to hold
}

class PrepareSetBufTest : public PrepareTest {
protected:
    static std::string SetBufReply(const char* size) {
        return std::string("\0\0SETBUF\0", 9) + size + std::string(1, '\0');
    }
};

TEST_F(PrepareSetBufTest, APacketSizeIsOfferedOnEveryNewPlanAndTheHostsSizeTaken) {
    dbc->PacketSize = 4096;
    host.Answer(0x8022, PrepareReply(3, 27, 0, {{"A"}}));
    host.Answer(0x8028, SetBufReply("4096"));
    ASSERT_EQ(Prepare("SELECT A FROM T"), SQL_SUCCESS);
    auto requests = host.Requests();
    ASSERT_EQ(Functions(requests), (std::vector<uint16_t>{0x8022, 0x8028}));
    EXPECT_EQ(requests[1].data,
              "3\xFE\xFE"
              "4096");
    EXPECT_EQ(dbc->PacketSize, 4096);

    // The host settles another size: the prepare still succeeds and the size is taken.
    dbc->PacketSize = 100000;
    stmt->AccessPlan = 0;
    host.Answer(0x8022, PrepareReply(3, 27, 0, {{"A"}}));
    host.Answer(0x8028, SetBufReply("32000"));
    EXPECT_EQ(Prepare("SELECT A FROM T"), SQL_SUCCESS);
    EXPECT_EQ(dbc->PacketSize, 32000);

    // No packet size set: no SQL.SETBUF.
    dbc->PacketSize = -1;
    stmt->AccessPlan = 0;
    host.Control("record clear");
    host.Answer(0x8022, PrepareReply(3, 27, 0, {{"A"}}));
    EXPECT_EQ(Prepare("SELECT A FROM T"), SQL_SUCCESS);
    EXPECT_EQ(Functions(host.Requests()), (std::vector<uint16_t>{0x8022}));
}

TEST_F(PrepareSetBufTest, APrepareWarningStaysAndASetBufFailureIsTheStatements) {
    dbc->PacketSize = 4096;
    // A prepare reply with information: the host's number follows the description.
    std::string reply = PrepareReply(3, 27, 0, {{"A"}});
    std::string warned = reply +
                         "1798\xFE"
                         "plan is large" +
                         std::string(1, '\0');
    host.Control("reply 8022 class=1 pos=" + std::to_string(reply.size() + 1) +
                 " data=" + Hex(warned));
    host.Answer(0x8028, SetBufReply("4096"));
    EXPECT_EQ(Prepare("SELECT A FROM T"), SQL_SUCCESS_WITH_INFO);
    EXPECT_EQ(stmt->ColumnCount, 1);
    auto warning = testsupport::FirstDiagnostic(nullptr, nullptr, hstmt);
    EXPECT_EQ(warning.native, 1798);

    stmt->AccessPlan = 0;
    host.Answer(0x8022, reply);
    AnswerError(0x8028, 1993);
    EXPECT_EQ(Prepare("SELECT A FROM T"), SQL_ERROR);
    auto failure = testsupport::FirstDiagnostic(nullptr, nullptr, hstmt);
    EXPECT_EQ(failure.native, 1993);
    EXPECT_NE(failure.state, "none");
    EXPECT_EQ(DbcState(), "none");  // not left behind on the connection

    // A reply the SETBUF step cannot read.
    stmt->AccessPlan = 0;
    host.Answer(0x8022, reply);
    host.Answer(0x8028, std::string("\0\0SETBUF", 8));
    EXPECT_EQ(Prepare("SELECT A FROM T"), SQL_ERROR);
    EXPECT_EQ(StmtState(), "08S01");
}

TEST_F(PrepareTest, ACursorNameIsSetAgainOnThePlanThatReplacedItsOwn) {
    dbc->ServerVersion = 26;
    ASSERT_EQ(SQLSetCursorName(hstmt, Text("ORDERS_CUR"), SQL_NTS), SQL_SUCCESS);
    std::string oldPlan = std::to_string(stmt->AccessPlan);
    host.Control("record clear");
    host.Answer(0x8022, PrepareReply(9, 26, 0, {{"A"}}));
    host.Control("reply 8065 class=0");  // plan 9 is made up: the host would not know it
    ASSERT_EQ(Prepare("SELECT A FROM T"), SQL_SUCCESS);
    auto requests = host.Requests();
    ASSERT_EQ(Functions(requests), (std::vector<uint16_t>{0x802C, 0x8022, 0x8065}));
    EXPECT_EQ(requests[0].data, oldPlan +
                                    "\xFE"
                                    "1\xFE");
    EXPECT_EQ(requests[2].data,
              "9\xFE"
              "ORDERS_CUR\xFE\xFF");
    EXPECT_STREQ(stmt->szCursorName, "ORDERS_CUR");

    // Re-preparing on the held plan keeps its name: nothing to send again.
    dbc->ServerVersion = 27;
    host.Control("record clear");
    host.Answer(0x8064, PrepareReply(9, 27, 0, {{"A"}}));
    ASSERT_EQ(Prepare("SELECT A FROM T"), SQL_SUCCESS);
    EXPECT_EQ(Functions(host.Requests()), (std::vector<uint16_t>{0x8064}));

    // A plan a cancel gave up leaves the name to the next plan, at every level.
    for (int16_t level : {26, 27}) {
        dbc->ServerVersion = level;
        host.Control("reply 802b class=0");
        ASSERT_EQ(SQLCancel(hstmt), SQL_SUCCESS) << StmtState();
        ASSERT_EQ(stmt->AccessPlan, 0);
        host.Control("record clear");
        host.Answer(0x8022, PrepareReply(9, level, 0, {{"A"}}));
        host.Control("reply 8065 class=0");
        ASSERT_EQ(Prepare("SELECT A FROM T"), SQL_SUCCESS) << level;
        requests = host.Requests();
        ASSERT_EQ(Functions(requests), (std::vector<uint16_t>{0x8022, 0x8065})) << level;
        EXPECT_EQ(requests[1].data,
                  "9\xFE"
                  "ORDERS_CUR\xFE\xFF")
            << level;
    }

    // A new plan kept from a prepare that ran out of memory has the host's default name: the
    // re-prepare on it sets the statement's name again.
    dbc->ServerVersion = 27;
    host.Control("reply 802b class=0");
    ASSERT_EQ(SQLCancel(hstmt), SQL_SUCCESS) << StmtState();
    ASSERT_EQ(stmt->AccessPlan, 0);
    host.Control("record clear");
    host.Answer(0x8022, PrepareReply(9, 27, 0, {{"A"}}));
    SetAllocFault(0);  // the kept description (the text fits the copy already kept)
    EXPECT_EQ(Prepare("SELECT A FROM T"), SQL_ERROR);
    SetAllocFault(-1);
    EXPECT_EQ(StmtState(), "S1001");
    ASSERT_EQ(stmt->AccessPlan, 9);
    host.Control("record clear");
    host.Answer(0x8064, PrepareReply(9, 27, 0, {{"A"}}));
    host.Control("reply 8065 class=0");
    ASSERT_EQ(Prepare("SELECT A FROM T"), SQL_SUCCESS);
    requests = host.Requests();
    ASSERT_EQ(Functions(requests), (std::vector<uint16_t>{0x8064, 0x8065}));
    EXPECT_EQ(requests[1].data,
              "9\xFE"
              "ORDERS_CUR\xFE\xFF");

    // The host refusing the name fails the prepare with the cursor diagnostic.
    dbc->ServerVersion = 26;
    host.Answer(0x8022, PrepareReply(9, 26, 0, {{"A"}}));
    AnswerError(0x8065, 1957);
    EXPECT_EQ(Prepare("SELECT A FROM T"), SQL_ERROR);
    EXPECT_EQ(StmtState(), "3C000");
}

TEST_F(PrepareTest, ALostLinkIsReportedOnTheStatement) {
    host.Control("drop 8022");
    EXPECT_EQ(Prepare("SELECT A FROM T"), SQL_ERROR);
    EXPECT_EQ(StmtState(), "08S01");
    // The session is gone now: the send itself fails.
    EXPECT_EQ(Prepare("SELECT A FROM T"), SQL_ERROR);
    auto d = testsupport::FirstDiagnostic(nullptr, nullptr, hstmt);
    EXPECT_EQ(d.state, "08S01");
    EXPECT_NE(d.native, 0);  // the network status
}

// Against the emulator's own plans: a plan given up on every re-prepare, so a long-lived
// statement never runs the session out of its 255 plans, at any level.
TEST_F(PrepareTest, RePreparingNeverRunsTheHostOutOfPlans) {
    for (int level : {22, 26, 27, 28}) {
        // A session at that level: the reply's form follows the host's level.
        host.Control("level " + std::to_string(level));
        MqcDisconnect(dbc->Session);
        ASSERT_EQ(MqcConnect(&dbc->Session, "DEMO", "u,p", "", "SQLSRVR"), 0);
        dbc->ServerVersion = static_cast<int16_t>(level);
        stmt->AccessPlan = 0;
        for (int i = 0; i < 300; ++i) {
            ASSERT_EQ(Prepare("SELECT 1 AS A"), SQL_SUCCESS) << level << " " << i;
        }
        EXPECT_EQ(stmt->ColumnCount, 1) << level;
        char name[8] = {};
        EXPECT_EQ(SQLDescribeCol(hstmt, 1, Text(name), sizeof name, nullptr, nullptr, nullptr,
                                 nullptr, nullptr),
                  SQL_SUCCESS);
        EXPECT_STREQ(name, "A") << level;
        ASSERT_EQ(FreeServerStmt(dbc, stmt, SQL_DROP), SQL_SUCCESS);
        host.Control("record clear");
    }
}

class NativeSqlTest : public PrepareTest {};

TEST_F(NativeSqlTest, TheHostsTextIsCopiedWithinTheBuffer) {
    const std::string native = "SELECT CONCAT(A, B) FROM T";  // 26 bytes
    struct Case {
        const char* what;
        bool buffer;
        SQLINTEGER max;
        SQLRETURN rc;
        const char* state;
        std::string out;  // what the buffer holds afterwards
    };
    const Case cases[] = {
        {"room to spare", true, 64, SQL_SUCCESS, "none", native},
        {"exactly one byte short", true, 26, SQL_SUCCESS_WITH_INFO, "01004", native.substr(0, 25)},
        {"one byte", true, 1, SQL_SUCCESS_WITH_INFO, "01004", ""},
        {"zero length", true, 0, SQL_SUCCESS_WITH_INFO, "01004", "untouched"},
        {"no buffer", false, 64, SQL_SUCCESS_WITH_INFO, "01004", "untouched"},
    };
    for (const Case& c : cases) {
        host.Answer(0x8069, native +
                                "\xFE"
                                "ignored");
        host.Control("record clear");
        char out[64];
        std::strcpy(out, "untouched");
        SQLINTEGER length = -7;
        const char* in = "SELECT {fn CONCAT(A, B)} FROM T and more";
        EXPECT_EQ(SQLNativeSql(hdbc, Text(in), 31, c.buffer ? Text(out) : nullptr, c.max, &length),
                  c.rc)
            << c.what;
        EXPECT_EQ(DbcState(), c.state) << c.what;
        EXPECT_EQ(std::string(out), c.out) << c.what;
        EXPECT_EQ(length, 26) << c.what;  // always the whole length
        auto requests = host.Requests();
        ASSERT_EQ(requests.size(), 1u) << c.what;
        EXPECT_EQ(requests[0].function, 0x8069) << c.what;
        EXPECT_EQ(requests[0].data, std::string(in, 31)) << c.what;
    }
    // An empty native text fits any buffer.
    host.Answer(0x8069, "");
    SQLINTEGER length = -7;
    EXPECT_EQ(SQLNativeSql(hdbc, Text("X"), SQL_NTS, nullptr, 0, &length), SQL_SUCCESS);
    EXPECT_EQ(length, 0);
}

TEST_F(NativeSqlTest, RefusalsComeBeforeAnyRequest) {
    char out[16];
    SQLINTEGER length = 0;
    struct Case {
        const char* what;
        int level;
        bool session;
        SQLINTEGER max;
        const char* state;
    };
    const Case cases[] = {
        {"negative buffer length", 27, true, -1, "S1090"},
        {"old host", 26, true, 16, "S1C00"},
        {"no session", 27, false, 16, "08003"},
    };
    uint16_t session = dbc->Session;
    for (const Case& c : cases) {
        dbc->ServerVersion = static_cast<int16_t>(c.level);
        dbc->Session = c.session ? session : 0;
        EXPECT_EQ(SQLNativeSql(hdbc, Text("SELECT 1"), SQL_NTS, Text(out), c.max, &length),
                  SQL_ERROR)
            << c.what;
        EXPECT_EQ(DbcState(), c.state) << c.what;
        // The connection's lock was left: another thread can take it.
        std::thread other([&] {
            EXPECT_TRUE(dbc->csDbc.try_lock()) << c.what;
            dbc->csDbc.unlock();
        });
        other.join();
    }
    dbc->Session = session;
    EXPECT_TRUE(host.Requests().empty());

    dbc->ServerVersion = 27;
    AnswerError(0x8069, 1724);
    EXPECT_EQ(SQLNativeSql(hdbc, Text("SELEC 1"), SQL_NTS, Text(out), 16, &length), SQL_ERROR);
    EXPECT_EQ(DbcState(), "37000");
}

// Each allocation of a prepare fails in turn, at a level that prepares on the held plan and at
// one that makes a new plan: the statement's copy of a long text, the grown send buffer, the
// request on the plan, the reply longer than the receive buffer, the kept description and the
// grown column array. Every failure is S1001 and leaves the statement unprepared; a plan the
// host made stays the statement's to give up; once nothing fails the same prepare goes
// through, and the statement holds no more of the heap than one that never failed.
TEST_F(PrepareTest, EachFailedAllocationOfAPrepareIsS1001AndLeavesNothingBehind) {
    std::string columns;
    for (int i = 1; i <= 40; ++i)
        columns += (i > 1 ? ", C" : "C") + std::to_string(i) + std::string(100, 'x');
    struct Case {
        int level;
        size_t padding;  // a long text grows the connection's send buffer each time
        std::vector<uint16_t> prepare;
    };
    for (const Case& c : {Case{27, 3000, {0x8064}}, Case{26, 6000, {0x802C, 0x8022}}}) {
        SCOPED_TRACE(c.level);
        host.Control("level " + std::to_string(c.level));
        MqcDisconnect(dbc->Session);
        ASSERT_EQ(MqcConnect(&dbc->Session, "DEMO", "u,p", "", "SQLSRVR"), 0);
        dbc->ServerVersion = static_cast<int16_t>(c.level);
        stmt->AccessPlan = 0;  // the old session's
        Run("CREATE TABLE IF NOT EXISTS W (" + columns + ")");
        const std::string select =
            "SELECT " + columns + " FROM W WHERE '" + std::string(c.padding, 'y') + "' <> ''";
        // A statement with a plan and a short description, prepared as the other one is.
        auto prepared = [&](SQLHSTMT* h) {
            ASSERT_EQ(SQLAllocStmt(hdbc, h), SQL_SUCCESS);
            ASSERT_EQ(SQLPrepare(*h, Text("SELECT 1"), SQL_NTS), SQL_SUCCESS);
        };
        SQLHSTMT twin = nullptr, failing = nullptr;
        ASSERT_NO_FATAL_FAILURE(prepared(&failing));
        auto* s = static_cast<StmtRecord*>(failing);
        long before = HeapBlocksInUse();
        const uint32_t held = dbc->RecvBufSize;  // a longer case before may have grown it
        Take();
        int failures = testsupport::EachAllocationFailing([&](int n) {
            SQLRETURN rc = SQLPrepare(failing, Text(select), SQL_NTS);
            const std::vector<uint16_t> sent = Functions(Take());
            const bool answered = !sent.empty() && sent.back() == c.prepare.back();
            if (rc == SQL_SUCCESS) return true;
            EXPECT_EQ(rc, SQL_ERROR) << n;
            EXPECT_EQ(testsupport::FirstDiagnostic(nullptr, nullptr, failing).state, "S1001") << n;
            EXPECT_EQ(s->StmtState, StmtState::kAllocated) << n;
            if (answered) {
                EXPECT_NE(s->AccessPlan, 0) << n;
            }
            return false;
        });
        // the copy of the text, the send buffer, (the request on the plan,) the joined reply
        // when the connection's reply buffer is too short for it, the description and the
        // column array
        const int joined = dbc->lpRecvMCB->DataLength > held ? 1 : 0;
        EXPECT_EQ(failures, (c.level == 27 ? 5 : 4) + joined)
            << dbc->lpRecvMCB->DataLength << " " << dbc->RecvBufSize;
        const long grown = HeapBlocksInUse() - before;
        ASSERT_NO_FATAL_FAILURE(prepared(&twin));
        before = HeapBlocksInUse();
        ASSERT_EQ(SQLPrepare(twin, Text(select), SQL_NTS), SQL_SUCCESS);
        EXPECT_EQ(HeapBlocksInUse() - before, grown);
        SQLSMALLINT count = 0;
        EXPECT_EQ(SQLNumResultCols(failing, &count), SQL_SUCCESS);
        EXPECT_EQ(count, 40);
        EXPECT_EQ(SQLFreeStmt(twin, SQL_DROP), SQL_SUCCESS);
        EXPECT_EQ(SQLFreeStmt(failing, SQL_DROP), SQL_SUCCESS);
    }
}

}  // namespace
