// Execution against the host emulator: the request sequence of plain executes and parameter
// arrays, data at execution with its pieces, the walk over bound parameters, direct execution
// after a prepare warning, cancel, and statements run end to end on the emulator's SQLite.
#include "driver/common/process_state.h"
#include "driver/api_guard.h"
#include "driver/diagnostics.h"
#include "driver/execute.h"
#include "driver/handles.h"
#include "driver/transport.h"
#include "driver/wire_text.h"
#include "tests/support/bounded_call.h"
#include "tests/support/temp_dir.h"
#include "tests/support/connected_session.h"

#include <gtest/gtest.h>
#include <sqlext.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <thread>
#include <vector>

using testsupport::RecordedRequest;

namespace {

using testsupport::Functions;

// The value request of parameter `nbr` of plan 7.
std::string Value(int nbr, int sqlType, const std::string& bytes, int offset = 0) {
    return "7\xFE" + std::to_string(nbr) + "\xFE" + std::to_string(sqlType) + "\xFE" +
           std::to_string(bytes.size()) + "\xFE" + std::to_string(offset) + "\xFE" + bytes +
           "\xFE\xFF";
}

using F = std::vector<uint16_t>;

// A statement prepared on plan 7 at level 27 whose value and execute requests the emulator
// accepts.
class ExecuteTest : public testsupport::ConnectedSession {
protected:
    ExecuteTest() : ConnectedSession({.dsn = nullptr}) {}
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ConnectedSession::SetUp());
        madeUpPlan = true;
        stmt->AccessPlan = 7;
        stmt->StmtState = StmtState::kPrepared;
        for (const char* fn : {"803a", "8027", "806a", "806b", "802b"})
            host.Control(std::string("reply ") + fn + " class=0 times=1000");
        host.Control("record clear");
    }
    void BindLong(SQLUSMALLINT nbr, SQLINTEGER* value, SQLLEN* length = nullptr) {
        ASSERT_EQ(SQLBindParameter(hstmt, nbr, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0,
                                   value, 0, length),
                  SQL_SUCCESS);
    }
};

TEST_F(ExecuteTest, ParameterArrayRunsEveryRowOnEveryExecute) {
    stmt->ParamCount = 1;
    double values[3] = {1.5, 2.5, 3.5};
    SQLLEN lengths[3] = {0, SQL_NULL_DATA, 0};
    SQLULEN row = 0;
    ASSERT_EQ(SQLBindParameter(hstmt, 1, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 15, 0, values,
                               0, lengths),
              SQL_SUCCESS);
    ASSERT_EQ(SQLParamOptions(hstmt, 3, &row), SQL_SUCCESS);
    // The second execute must not lose rows 2 and 3 to settings used up by the first.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        ASSERT_EQ(SQLExecute(hstmt), SQL_SUCCESS) << StmtState();
        auto requests = Take();
        EXPECT_EQ(Functions(requests), (F{0x803A, 0x806A, 0x803A, 0x806B, 0x803A, 0x806B}));
        ASSERT_EQ(requests.size(), 6u);
        EXPECT_EQ(requests[0].data, Value(1, SQL_DOUBLE, "1.5"));
        EXPECT_EQ(requests[2].data,
                  "7\xFE"
                  "1\xFE"
                  "8\xFE"
                  "-1\xFE"
                  "0\xFE\xFE\xFF");
        EXPECT_EQ(requests[4].data, Value(1, SQL_DOUBLE, "3.5"));
        EXPECT_EQ(requests[1].data, "7\xFE");
        EXPECT_EQ(row, 3u);
        EXPECT_EQ(stmt->StmtState, StmtState::kExecuted);
    }

    // Row numbers as the host saw them: each row's request goes after *pirow names it.
    host.Control("clear");
    host.Control("reply 803a class=0 times=10");
    host.Control("reply 806a class=0 times=10");
    host.Control("reply 806b class=2 data=31373032FE647570FE6B657900");
    host.Control("reply 8027 class=0 times=10");
    EXPECT_EQ(SQLExecute(hstmt), SQL_ERROR);
    EXPECT_EQ(row, 2u);
    EXPECT_EQ(Functions(Take()), (F{0x803A, 0x806A, 0x803A, 0x806B}));

    ASSERT_EQ(SQLParamOptions(hstmt, 3, nullptr), SQL_SUCCESS);
    ASSERT_EQ(SQLExecute(hstmt), SQL_SUCCESS);
    EXPECT_EQ(Functions(Take()), (F{0x803A, 0x8027, 0x803A, 0x8027, 0x803A, 0x8027}));
}

TEST_F(ExecuteTest, DataAtExecutionInTheMiddleParameter) {
    stmt->ParamCount = 3;
    SQLINTEGER first = 11, third = 33;
    char token[] = "token";
    SQLLEN atExec = SQL_LEN_DATA_AT_EXEC(5);
    BindLong(1, &first);
    ASSERT_EQ(SQLBindParameter(hstmt, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 20, 0, token, 0,
                               &atExec),
              SQL_SUCCESS);
    BindLong(3, &third);

    ASSERT_EQ(SQLExecute(hstmt), SQL_NEED_DATA);
    EXPECT_EQ(Take().size(), 1u);
    SQLPOINTER asked = nullptr;
    ASSERT_EQ(SQLParamData(hstmt, &asked), SQL_NEED_DATA);
    EXPECT_EQ(asked, token);
    ASSERT_EQ(SQLPutData(hstmt, const_cast<char*>("abc"), SQL_NTS), SQL_SUCCESS);
    ASSERT_EQ(SQLPutData(hstmt, const_cast<char*>("de"), 2), SQL_SUCCESS);
    ASSERT_EQ(SQLParamData(hstmt, &asked), SQL_SUCCESS);
    auto requests = host.Requests();
    ASSERT_EQ(Functions(requests), (F{0x803A, 0x803A, 0x803A, 0x8027}));
    EXPECT_EQ(requests[0].data, Value(2, SQL_VARCHAR, "abc", 0));
    EXPECT_EQ(requests[1].data, Value(2, SQL_VARCHAR, "de", 3));
    EXPECT_EQ(requests[2].data, Value(3, SQL_INTEGER, "33"));

    // The next execute starts the pieces from 0 again.
    host.Control("record clear");
    ASSERT_EQ(SQLExecute(hstmt), SQL_NEED_DATA);
    ASSERT_EQ(SQLParamData(hstmt, &asked), SQL_NEED_DATA);
    ASSERT_EQ(SQLPutData(hstmt, const_cast<char*>("xy"), 2), SQL_SUCCESS);
    ASSERT_EQ(SQLParamData(hstmt, &asked), SQL_SUCCESS);
    requests = host.Requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[1].data, Value(2, SQL_VARCHAR, "xy", 0));
}

TEST_F(ExecuteTest, PiecesOutOfSequenceAreS1010AndExecuteNothing) {
    stmt->ParamCount = 1;
    SQLPOINTER asked = nullptr;
    EXPECT_EQ(SQLParamData(hstmt, &asked), SQL_ERROR);
    EXPECT_EQ(StmtState(), "S1010");
    EXPECT_EQ(SQLPutData(hstmt, const_cast<char*>("a"), 1), SQL_ERROR);
    EXPECT_EQ(StmtState(), "S1010");

    // Before SQLParamData names the parameter, a piece has nowhere to go; while data is
    // pending, another execute is out of sequence.
    char buffer[4] = {};
    SQLLEN atExec = SQL_DATA_AT_EXEC;
    ASSERT_EQ(SQLBindParameter(hstmt, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 20, 0, buffer, 4,
                               &atExec),
              SQL_SUCCESS);
    ASSERT_EQ(SQLExecute(hstmt), SQL_NEED_DATA);
    EXPECT_EQ(SQLPutData(hstmt, const_cast<char*>("a"), 1), SQL_ERROR);
    EXPECT_EQ(StmtState(), "S1010");
    EXPECT_EQ(SQLExecute(hstmt), SQL_ERROR);
    EXPECT_EQ(StmtState(), "S1010");
    EXPECT_TRUE(host.Requests().empty());

    // A failed piece ends nothing: the application may go on or cancel.
    ASSERT_EQ(SQLParamData(hstmt, &asked), SQL_NEED_DATA);
    EXPECT_EQ(SQLPutData(hstmt, const_cast<char*>("a"), -7), SQL_ERROR);
    EXPECT_EQ(StmtState(), "S1090");
    ASSERT_EQ(SQLCancel(hstmt), SQL_SUCCESS);
    EXPECT_EQ(SQLParamData(hstmt, &asked), SQL_ERROR);
    EXPECT_EQ(StmtState(), "S1010");
}

TEST_F(ExecuteTest, HexadecimalPiecesCarryAnOddDigit) {
    stmt->ParamCount = 1;
    char buffer[4] = {};
    SQLLEN atExec = SQL_DATA_AT_EXEC;
    ASSERT_EQ(SQLBindParameter(hstmt, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_LONGVARBINARY, 100, 0,
                               buffer, 4, &atExec),
              SQL_SUCCESS);
    ASSERT_EQ(SQLExecute(hstmt), SQL_NEED_DATA);
    SQLPOINTER asked = nullptr;
    ASSERT_EQ(SQLParamData(hstmt, &asked), SQL_NEED_DATA);
    ASSERT_EQ(SQLPutData(hstmt, const_cast<char*>("414"), SQL_NTS), SQL_SUCCESS);
    ASSERT_EQ(SQLPutData(hstmt, const_cast<char*>("2434"), SQL_NTS), SQL_SUCCESS);
    EXPECT_EQ(SQLPutData(hstmt, const_cast<char*>("4Z"), SQL_NTS), SQL_ERROR);
    EXPECT_EQ(StmtState(), "22005");
    ASSERT_EQ(SQLPutData(hstmt, const_cast<char*>("56"), 2), SQL_SUCCESS);
    ASSERT_EQ(SQLParamData(hstmt, &asked), SQL_SUCCESS);
    auto requests = host.Requests();
    ASSERT_EQ(Functions(requests), (F{0x803A, 0x803A, 0x803A, 0x803A, 0x8027}));
    EXPECT_EQ(requests[0].data, Value(1, SQL_LONGVARBINARY, "A", 0));
    EXPECT_EQ(requests[1].data, Value(1, SQL_LONGVARBINARY, "BC", 1));
    // The leftover digit goes with the next piece; one left at the end is a byte of its own.
    EXPECT_EQ(requests[2].data, Value(1, SQL_LONGVARBINARY, "\x45", 3));
    EXPECT_EQ(requests[3].data, Value(1, SQL_LONGVARBINARY, "\x06", 4));
}

TEST_F(ExecuteTest, OffsetGrowsOnlyByPiecesTheHostTook) {
    stmt->ParamCount = 1;
    char buffer[4] = {};
    SQLLEN atExec = SQL_DATA_AT_EXEC;
    ASSERT_EQ(SQLBindParameter(hstmt, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 20, 0, buffer, 4,
                               &atExec),
              SQL_SUCCESS);
    ASSERT_EQ(SQLExecute(hstmt), SQL_NEED_DATA);
    SQLPOINTER asked = nullptr;
    ASSERT_EQ(SQLParamData(hstmt, &asked), SQL_NEED_DATA);
    host.Control("clear");
    host.Control("reply 803a class=2 data=31373032FE647570FE6B657900");
    host.Control("reply 803a class=0 times=10");
    host.Control("reply 8027 class=0");
    EXPECT_EQ(SQLPutData(hstmt, const_cast<char*>("abc"), 3), SQL_ERROR);
    EXPECT_EQ(StmtState(), "R1005");
    ASSERT_EQ(SQLPutData(hstmt, const_cast<char*>("abc"), 3), SQL_SUCCESS);
    ASSERT_EQ(SQLParamData(hstmt, &asked), SQL_SUCCESS);
    auto requests = host.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].data, Value(1, SQL_VARCHAR, "abc", 0));
}

TEST_F(ExecuteTest, WhichBoundParametersAreSent) {
    SQLINTEGER a = 1, b = 2, c = 3;
    BindLong(2, &b);
    BindLong(1, &a);
    BindLong(3, &c);
    struct Case {
        const char* label;
        int16_t level;
        uint16_t paramCount;
        std::vector<std::string> sent;
    };
    const Case cases[] = {
        {"in binding order", 27, 3, {Value(2, 4, "2"), Value(1, 4, "1"), Value(3, 4, "3")}},
        // From level 23 the host's count names the statement's own parameters.
        {"numbers 1 to the count", 23, 2, {Value(2, 4, "2"), Value(1, 4, "1")}},
        {"no markers", 27, 0, {}},
        {"below 23 the whole list", 22, 1, {Value(2, 4, "2"), Value(1, 4, "1"), Value(3, 4, "3")}},
        {"below 23 without markers", 22, 0, {}},
    };
    host.Control("reply 8035 class=0 times=100");
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        dbc->ServerVersion = k.level;
        stmt->ParamCount = k.paramCount;
        ASSERT_EQ(SQLExecute(hstmt), SQL_SUCCESS) << StmtState();
        std::vector<std::string> sent;
        for (const RecordedRequest& r : Take())
            if (r.function != 0x8027) sent.push_back(r.data);
        EXPECT_EQ(sent, k.sent);
    }

    // The bound set ends at a parameter that SQL_RESET_PARAMS left unbound.
    dbc->ServerVersion = 27;
    stmt->ParamCount = 3;
    ASSERT_EQ(SQLFreeStmt(hstmt, SQL_RESET_PARAMS), SQL_SUCCESS);
    BindLong(1, &a);
    ASSERT_EQ(SQLExecute(hstmt), SQL_SUCCESS);
    EXPECT_EQ(Functions(Take()), (F{0x8027}));
}

TEST_F(ExecuteTest, ExecuteReplyClasses) {
    struct Case {
        const char* label;
        int replyClass;
        SQLRETURN rc;
        int32_t stmtState;
    };
    const Case cases[] = {
        {"success", 0, SQL_SUCCESS, StmtState::kExecuted},
        {"warning: executed all the same", 1, SQL_SUCCESS_WITH_INFO, StmtState::kExecuted},
        {"no data: nothing changed", 3, SQL_SUCCESS, StmtState::kExecuted},
        {"error", 2, SQL_ERROR, StmtState::kPrepared},
    };
    host.Control("clear");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        stmt->StmtState = StmtState::kPrepared;
        host.Control("reply 8027 class=" + std::to_string(c.replyClass) +
                     " data=31393030FE7761726EFE00");
        EXPECT_EQ(SQLExecute(hstmt), c.rc);
        EXPECT_EQ(stmt->StmtState, c.stmtState);
        EXPECT_EQ(StmtState() != "none", c.rc != SQL_SUCCESS);
    }
}

TEST_F(ExecuteTest, NoPlanMeansPrepareAgainOrS1010) {
    stmt->AccessPlan = 0;
    EXPECT_EQ(SQLExecute(hstmt), SQL_ERROR);
    EXPECT_EQ(StmtState(), "S1010");
    EXPECT_TRUE(host.Requests().empty());

    // Cancelled: the plan is gone, the text stays.
    host.Control("clear");
    ASSERT_EQ(SQLPrepare(hstmt,
                         const_cast<SQLCHAR*>(
                             reinterpret_cast<const SQLCHAR*>("CREATE TABLE T (A INTEGER)")),
                         SQL_NTS),
              SQL_SUCCESS)
        << StmtState();
    ASSERT_EQ(SQLCancel(hstmt), SQL_SUCCESS);
    EXPECT_EQ(stmt->AccessPlan, 0);
    ASSERT_EQ(SQLExecute(hstmt), SQL_SUCCESS) << StmtState();
    auto requests = host.Requests();
    ASSERT_EQ(Functions(requests), (F{0x8022, 0x802B, 0x8022, 0x8027}));
    EXPECT_NE(requests[3].data, "0\xFE");
    EXPECT_EQ(requests[3].data, std::to_string(stmt->AccessPlan) + "\xFE");
}

TEST_F(ExecuteTest, ACancelledStatementIsPreparedAgainFromItsWholeText) {
    // A text with a NUL of its own, given with its length (plan 7, no parameters, no columns).
    const std::string text("SELECT 'a\0b' FROM T", 19);
    for (const char* fn : {"8064", "8022"})
        host.Control(std::string("reply ") + fn + " class=0 data=070030003000");
    ASSERT_EQ(SQLPrepare(hstmt, testsupport::Text(text), static_cast<SQLINTEGER>(text.size())),
              SQL_SUCCESS);
    ASSERT_EQ(SQLCancel(hstmt), SQL_SUCCESS);
    ASSERT_EQ(SQLExecute(hstmt), SQL_SUCCESS) << StmtState();
    auto requests = Take();
    ASSERT_EQ(Functions(requests), (F{0x8064, 0x802B, 0x8022, 0x8027}));
    EXPECT_EQ(requests[2].data, text);
}

TEST_F(ExecuteTest, ParametersStayBoundWhileAnExecutionWaitsForData) {
    stmt->ParamCount = 2;
    SQLINTEGER first = 11;
    char buffer[8] = {};
    SQLLEN atExec = SQL_DATA_AT_EXEC;
    BindLong(1, &first);
    ASSERT_EQ(SQLBindParameter(hstmt, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 20, 0, buffer,
                               sizeof buffer, &atExec),
              SQL_SUCCESS);
    ASSERT_EQ(SQLExecute(hstmt), SQL_NEED_DATA);
    // Unbinding or closing now would let the execution run without the value still to come,
    // or leave it to a later SQLParamData; SQLCancel is the way out.
    for (SQLUSMALLINT option : {SQL_RESET_PARAMS, SQL_CLOSE}) {
        EXPECT_EQ(SQLFreeStmt(hstmt, option), SQL_ERROR) << option;
        EXPECT_EQ(StmtState(), "S1010") << option;
    }
    SQLPOINTER asked = nullptr;
    ASSERT_EQ(SQLParamData(hstmt, &asked), SQL_NEED_DATA);
    EXPECT_EQ(asked, buffer);
    EXPECT_EQ(SQLFreeStmt(hstmt, SQL_RESET_PARAMS), SQL_ERROR);
    ASSERT_EQ(SQLPutData(hstmt, const_cast<char*>("xy"), 2), SQL_SUCCESS);
    ASSERT_EQ(SQLParamData(hstmt, &asked), SQL_SUCCESS);
    auto requests = Take();
    ASSERT_EQ(Functions(requests), (F{0x803A, 0x803A, 0x8027}));
    EXPECT_EQ(requests[1].data, Value(2, SQL_VARCHAR, "xy"));

    // Once the execution has run, or was cancelled, the parameters can go.
    EXPECT_EQ(SQLFreeStmt(hstmt, SQL_RESET_PARAMS), SQL_SUCCESS);
    BindLong(1, &first);
    ASSERT_EQ(SQLBindParameter(hstmt, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 20, 0, buffer,
                               sizeof buffer, &atExec),
              SQL_SUCCESS);
    ASSERT_EQ(SQLExecute(hstmt), SQL_NEED_DATA);
    ASSERT_EQ(SQLCancel(hstmt), SQL_SUCCESS);
    EXPECT_EQ(SQLFreeStmt(hstmt, SQL_RESET_PARAMS), SQL_SUCCESS);
}

TEST_F(ExecuteTest, DirectExecutionRunsAfterAPrepareWarning) {
    // A prepare reply (plan 7, no parameters, no columns) that carries a warning.
    host.Control(
        "reply 8064 qual=010007 data=0700"
        "3000"
        "3000"
        "31373032FE7761726E00");
    host.Control("record clear");
    EXPECT_EQ(SQLExecDirect(hstmt,
                            const_cast<SQLCHAR*>(
                                reinterpret_cast<const SQLCHAR*>("INSERT INTO T VALUES (1)")),
                            SQL_NTS),
              SQL_SUCCESS_WITH_INFO);
    EXPECT_NE(StmtState(), "none");
    EXPECT_EQ(Functions(host.Requests()), (F{0x8064, 0x8027}));
}

class CancelTest : public ExecuteTest {
protected:
    void SetUp() override {
        ExecuteTest::SetUp();
        StartTrace();
    }
};

TEST_F(CancelTest, ReleasesThePlanAndTheRowsOfIt) {
    stmt->RowsInBuf = 1;
    stmt->DataRemining = 5;
    stmt->LastAccessedCol = 2;
    ASSERT_EQ(SQLCancel(hstmt), SQL_SUCCESS);
    auto requests = Take();
    ASSERT_EQ(Functions(requests), (F{0x802B}));
    EXPECT_EQ(requests[0].data, "7\xFE");
    EXPECT_EQ(stmt->AccessPlan, 0);
    EXPECT_EQ(stmt->RowsInBuf, 0);
    EXPECT_EQ(stmt->DataRemining, 0);
    EXPECT_EQ(stmt->LastAccessedCol, 0);
    EXPECT_NE(Log().find("SQLCancel: AccessPlan released"), std::string::npos);

    // Nothing to release: nothing sent.
    ASSERT_EQ(SQLCancel(hstmt), SQL_SUCCESS);
    EXPECT_EQ(stmt->CancelFlag, 1);
    EXPECT_TRUE(host.Requests().empty());
}

TEST_F(CancelTest, AFailedCancelKeepsThePlan) {
    host.Control("clear");
    host.Control("reply 802b class=2 data=31393933FE6E6F00");
    EXPECT_EQ(SQLCancel(hstmt), SQL_ERROR);
    EXPECT_EQ(stmt->AccessPlan, 7);
    EXPECT_NE(StmtState(), "none");
}

TEST_F(CancelTest, APendingFetchReplyIsReadFirst) {
    // A fetch reply that arrives in pieces leaves the statement with its reply pending.
    host.Control("split 8039 4 300");
    host.Control("reply 8039 class=0 data=00003130FE3131FE3132FE3133FE");
    stmt->AsyncEnable = 1;
    RequestWriter body(dbc->lpSendBuf, dbc->SendBufSize);
    body.Number(7).Byte(kRequestEnd);
    ASSERT_EQ(SendStmtRequest(stmt, 0x8039, body.Length()), SQL_SUCCESS);
    dbc->lpRecvMCB->Function = 0x8039;
    ASSERT_EQ(VelmAsyncReceiveFetch(stmt, ReplyInto::RowBuffer), SQL_STILL_EXECUTING);
    ASSERT_EQ(dbc->lpPendingStmt, stmt);

    ASSERT_EQ(SQLCancel(hstmt), SQL_SUCCESS) << StmtState();
    EXPECT_EQ(dbc->lpPendingStmt, nullptr);
    EXPECT_EQ(stmt->AccessPlan, 0);
    EXPECT_EQ(Functions(host.Requests()), (F{0x8039, 0x802B}));
}

// Statements run on the emulator's SQLite, with its own answers to every request.
class EndToEndTest : public ExecuteTest {
protected:
    void SetUp() override {
        ExecuteTest::SetUp();
        host.Control("clear");
        stmt->AccessPlan = 0;
    }
    SQLRETURN Prepare(const char* sql) {
        return SQLPrepare(hstmt, testsupport::Text(sql), SQL_NTS);
    }
    // The name limits a connect learns from the host, for the catalog functions.
    void ConfigureConnection() override {
        dbc->MaxOwnerLen = dbc->MaxTableLen = dbc->MaxColumnLen = dbc->MaxProcedureLen = 128;
    }
    SQLRETURN Tables(const char* pattern) {
        return SQLTables(hstmt, nullptr, 0, nullptr, 0, testsupport::Text(pattern), SQL_NTS,
                         testsupport::Text("TABLE"), SQL_NTS);
    }
    // A new session at `level`, on an empty database of its own.
    void Reconnect(int level) {
        host.Control("level " + std::to_string(level));
        stmt->AccessPlan = 0;  // the plans end with the session
        MqcDisconnect(dbc->Session);
        ASSERT_EQ(MqcConnect(&dbc->Session, "DEMO", "u,p", "", "SQLSRVR"), 0);
        dbc->ServerVersion = static_cast<int16_t>(level);
        host.Control("record clear");
    }
    // The first column of the first row of a query, run on hstmt; -1 when it fails.
    SQLINTEGER Number(const std::string& sql) {
        SQLINTEGER value = -1;
        EXPECT_EQ(Direct(sql), SQL_SUCCESS) << sql << " " << StmtState();
        EXPECT_EQ(SQLFetch(hstmt), SQL_SUCCESS) << sql << " " << StmtState();
        EXPECT_EQ(SQLGetData(hstmt, 1, SQL_C_SLONG, &value, 0, nullptr), SQL_SUCCESS) << sql;
        SQLFreeStmt(hstmt, SQL_CLOSE);
        return value;
    }
};

TEST_F(EndToEndTest, InsertsWithParametersArraysAndDataAtExecution) {
    {
        ASSERT_EQ(Direct("CREATE TABLE T (K INTEGER PRIMARY KEY, S VARCHAR(20), D DOUBLE)"),
                  SQL_SUCCESS)
            << StmtState();
        SQLINTEGER key = 1;
        char text[21] = "first";
        double number = 0.1;
        SQLLEN textLength = SQL_NTS;
        ASSERT_EQ(Prepare("INSERT INTO T VALUES (?, ?, ?)"), SQL_SUCCESS) << StmtState();
        BindLong(1, &key);
        ASSERT_EQ(SQLBindParameter(hstmt, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 20, 0, text,
                                   sizeof text, &textLength),
                  SQL_SUCCESS);
        ASSERT_EQ(SQLBindParameter(hstmt, 3, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 15, 0,
                                   &number, 0, nullptr),
                  SQL_SUCCESS);
        ASSERT_EQ(SQLExecute(hstmt), SQL_SUCCESS) << StmtState();
        // The same key again: the row is there.
        EXPECT_EQ(SQLExecute(hstmt), SQL_ERROR);
        EXPECT_EQ(StmtState(), "23000");

        key = 2;
        textLength = SQL_DATA_AT_EXEC;
        ASSERT_EQ(SQLExecute(hstmt), SQL_NEED_DATA) << StmtState();
        SQLPOINTER asked = nullptr;
        ASSERT_EQ(SQLParamData(hstmt, &asked), SQL_NEED_DATA);
        ASSERT_EQ(SQLPutData(hstmt, const_cast<char*>("sec"), 3), SQL_SUCCESS);
        ASSERT_EQ(SQLPutData(hstmt, const_cast<char*>("ond"), 3), SQL_SUCCESS);
        ASSERT_EQ(SQLParamData(hstmt, &asked), SQL_SUCCESS) << StmtState();

        ASSERT_EQ(Direct("SELEC nonsense"), SQL_ERROR);
        EXPECT_EQ(StmtState(), "37000");
        ASSERT_EQ(SQLFreeStmt(hstmt, SQL_RESET_PARAMS), SQL_SUCCESS);
        ASSERT_EQ(Direct("DROP TABLE T"), SQL_SUCCESS) << StmtState();
    }
}

TEST_F(EndToEndTest, ParameterArrayInsertsEveryRow) {
    ASSERT_EQ(Direct("CREATE TABLE A (K INTEGER PRIMARY KEY)"), SQL_SUCCESS) << StmtState();
    ASSERT_EQ(Prepare("INSERT INTO A VALUES (?)"), SQL_SUCCESS) << StmtState();
    SQLINTEGER keys[3] = {1, 2, 3};
    SQLULEN row = 0;
    BindLong(1, keys);
    ASSERT_EQ(SQLParamOptions(hstmt, 3, &row), SQL_SUCCESS);
    ASSERT_EQ(SQLExecute(hstmt), SQL_SUCCESS) << StmtState();
    EXPECT_EQ(row, 3u);
    // Each key alone is now a duplicate.
    ASSERT_EQ(SQLParamOptions(hstmt, 1, nullptr), SQL_SUCCESS);
    for (SQLINTEGER key : {3, 2, 1}) {
        keys[0] = key;
        EXPECT_EQ(SQLExecute(hstmt), SQL_ERROR) << key;
        EXPECT_EQ(StmtState(), "23000");
    }
}

TEST_F(EndToEndTest, AParameterArrayLeavesStatementsWithoutMarkersAlone) {
    Run("CREATE TABLE P (K INTEGER)");
    ASSERT_EQ(Prepare("INSERT INTO P VALUES (?)"), SQL_SUCCESS) << StmtState();
    SQLINTEGER keys[3] = {1, 2, 3};
    SQLULEN row = 0;
    BindLong(1, keys);
    ASSERT_EQ(SQLParamOptions(hstmt, 3, &row), SQL_SUCCESS);
    ASSERT_EQ(SQLExecute(hstmt), SQL_SUCCESS) << StmtState();
    EXPECT_EQ(row, 3u);

    // The setting stays, but a statement without markers runs once, with the plain request,
    // and leaves the row number alone; so does a catalog function.
    Take();
    row = 77;
    Run("INSERT INTO P VALUES (9)");
    EXPECT_EQ(Functions(Take()), (F{0x8064, 0x8027}));
    EXPECT_EQ(Number("SELECT COUNT(*) FROM P"), 4);
    auto requests = Take();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(Functions(requests).at(1), 0x8027);
    ASSERT_EQ(Tables("P"), SQL_SUCCESS) << StmtState();
    F functions = Functions(Take());
    EXPECT_EQ(std::count(functions.begin(), functions.end(), 0x8027), 1);
    EXPECT_EQ(std::count(functions.begin(), functions.end(), 0x806A), 0);
    EXPECT_EQ(row, 77u);
    SQLFreeStmt(hstmt, SQL_CLOSE);

    // The next statement with markers takes it up again.
    ASSERT_EQ(Prepare("INSERT INTO P VALUES (?)"), SQL_SUCCESS) << StmtState();
    Take();
    ASSERT_EQ(SQLExecute(hstmt), SQL_SUCCESS) << StmtState();
    EXPECT_EQ(Functions(Take()), (F{0x803A, 0x806A, 0x803A, 0x806B, 0x803A, 0x806B}));
    EXPECT_EQ(row, 3u);
    EXPECT_EQ(Number("SELECT COUNT(*) FROM P"), 7);
}

// At 27 a refused re-prepare leaves the old plan on the host; at 26 the old plan went first and
// the refused text stays in the statement. Neither may run: the statement is unprepared.
TEST_F(EndToEndTest, AFailedPrepareLeavesNothingToExecute) {
    const std::string refused("UPDATE CUSTOMERS SET CITY = 'Gone'\0 WHERE ID = 1", 48);
    for (int level : {27, 26, 22}) {
        SCOPED_TRACE(level);
        ASSERT_NO_FATAL_FAILURE(Reconnect(level));
        Run("CREATE TABLE CUSTOMERS (ID INTEGER PRIMARY KEY, CITY VARCHAR(20))");
        Run("INSERT INTO CUSTOMERS VALUES (1, 'Oslo')");
        Run("INSERT INTO CUSTOMERS VALUES (2, 'Bergen')");
        ASSERT_EQ(Prepare("UPDATE CUSTOMERS SET CITY = 'Rome' WHERE ID = 2"), SQL_SUCCESS);
        ASSERT_EQ(
            SQLPrepare(hstmt, testsupport::Text(refused), static_cast<SQLINTEGER>(refused.size())),
            SQL_ERROR);
        EXPECT_EQ(StmtState(), "37000");
        host.Control("record clear");
        EXPECT_EQ(SQLExecute(hstmt), SQL_ERROR);
        EXPECT_EQ(StmtState(), "S1010");
        EXPECT_TRUE(host.Requests().empty());
        EXPECT_EQ(Number("SELECT COUNT(*) FROM CUSTOMERS WHERE CITY IN ('Oslo', 'Bergen')"), 2);
    }
}

// A catalog function's request is no statement of the application's: once cancelled there is
// nothing to prepare again, at the levels with catalog requests and below them.
TEST_F(EndToEndTest, ACancelledCatalogStatementIsNotPreparedAgain) {
    for (int level : {27, 22}) {
        SCOPED_TRACE(level);
        ASSERT_NO_FATAL_FAILURE(Reconnect(level));
        Run("CREATE TABLE T (A INTEGER)");
        ASSERT_EQ(Tables("T"), SQL_SUCCESS) << StmtState();
        ASSERT_EQ(SQLCancel(hstmt), SQL_SUCCESS) << StmtState();
        host.Control("record clear");
        EXPECT_EQ(SQLExecute(hstmt), SQL_ERROR);
        EXPECT_EQ(StmtState(), "S1010");
        EXPECT_TRUE(host.Requests().empty());
    }
}

TEST_F(EndToEndTest, TheLastBodyRunIsTheExecute) {
    Run("CREATE TABLE T (A INTEGER)");
    EXPECT_EQ(static_cast<int32_t>(LastAPI), SQL_API_SQLEXECUTE);
    EXPECT_EQ(Direct("SELEC nonsense"), SQL_ERROR);
    EXPECT_EQ(static_cast<int32_t>(LastAPI),
              SQL_API_SQLPREPARE);  // the prepare failed: nothing ran after it
}

// Every call made at the application's level opens its entry line at depth 1, however many
// bodies ran nested inside the calls before it.
class EndToEndTraceTest : public EndToEndTest {
protected:
    void SetUp() override {
        EndToEndTest::SetUp();
        StartTrace();
    }
    // (depth, text) of each trace line: the depth is the blanks after the thread number's.
    std::vector<std::pair<int, std::string>> Lines() {
        std::vector<std::pair<int, std::string>> lines;
        std::istringstream in(Log());
        std::string line;
        while (std::getline(in, line)) {
            size_t at = line.find(" T");
            if (at == std::string::npos) continue;
            at += 2;
            while (at < line.size() && std::isdigit(static_cast<unsigned char>(line[at]))) ++at;
            if (at >= line.size() || line[at] != ' ') continue;
            size_t text = line.find_first_not_of(' ', at + 1);
            if (text == std::string::npos) continue;
            lines.emplace_back(static_cast<int>(text - at - 1), line.substr(text));
        }
        return lines;
    }
};

TEST_F(EndToEndTraceTest, NestedPreparesGiveBackTheirDepth) {
    for (int i = 0; i < 3; ++i) Run("CREATE TABLE T" + std::to_string(i) + " (A INTEGER)");
    ASSERT_EQ(Tables("T%"), SQL_SUCCESS) << StmtState();
    ASSERT_EQ(SQLFreeStmt(hstmt, SQL_CLOSE), SQL_SUCCESS);
    ASSERT_EQ(Prepare("INSERT INTO T0 VALUES (1)"), SQL_SUCCESS);
    ASSERT_EQ(SQLCancel(hstmt), SQL_SUCCESS);
    ASSERT_EQ(SQLExecute(hstmt), SQL_SUCCESS);  // prepared again inside the execute
    Run("DELETE FROM T0");
    int calls = 0;
    for (const auto& [depth, text] : Lines()) {
        for (const char* api : {"SQLExecDirect: hstmt=", "SQLTables: hstmt=", "SQLFreeStmt: hstmt=",
                                "SQLCancel: hstmt=", "SQLExecute: hstmt="}) {
            if (text.rfind(api, 0) != 0) continue;
            EXPECT_EQ(depth, 1) << text;
            ++calls;
        }
        if (text.rfind("SQLPrepare: hstmt", 0) == 0) {
            EXPECT_LE(depth, 2) << text;
        }
    }
    EXPECT_EQ(calls, 8);
}

// SQLCancel from a second thread while the first waits for a host that never answers: the
// waiting call gives up with S1008 and sends the cancel request itself, the cancel does not
// wait behind it, and the connection carries the next statement.
// A cancel names the call it saw running. Should that call end before the request is stored,
// the statement's next call must not take the cancel as its own.
TEST_F(EndToEndTest, ACancelMeantForAnEndedCallLeavesTheNextCallAlone) {
    DbcRecord& connection = *dbc;
    uint64_t ended = 0;
    {
        BusyStatement first(&connection, stmt);
        ended = connection.BusyCall.load();
    }
    BusyStatement next(&connection, stmt);
    ASSERT_EQ(RequestCancel(&connection, ended), SQL_SUCCESS);
    ASSERT_EQ(Direct("SELECT 5"), SQL_SUCCESS) << StmtState();
    ASSERT_EQ(SQLFetch(hstmt), SQL_SUCCESS) << StmtState();
    SQLINTEGER value = 0;
    ASSERT_EQ(SQLGetData(hstmt, 1, SQL_C_SLONG, &value, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(value, 5);

    // The running call's own number does stop it.
    ASSERT_EQ(RequestCancel(&connection, connection.BusyCall.load()), SQL_SUCCESS);
    host.Control("noreply 8027");
    EXPECT_EQ(Direct("SELECT 6"), SQL_ERROR);
    EXPECT_EQ(StmtState(), "S1008");
}

TEST_F(EndToEndTest, CancelFromAnotherThreadStopsTheWaitingCall) {
    using namespace std::chrono;
    struct Case {
        const char* silent;  // the request the host leaves unanswered
        bool packetSizeStep;
        const char* text = "SELECT 42";
    };
    const Case cases[] = {
        {"8027", false},  // the execute, in the statement's receive
        {"8028", true},   // the packet-size step of the prepare, in the connection's receive
        // a parameter value: the cancel, not a failed value request, ends the call
        {"803A", false, "SELECT ?"},
    };
    SQLINTEGER value42 = 42;
    BindLong(1, &value42);
    for (const Case& c : cases) {
        dbc->PacketSize = c.packetSizeStep ? 4096 : -1;
        host.Control(std::string("noreply ") + c.silent);
        host.Control("record clear");
        SQLRETURN rc = SQL_SUCCESS;
        SQLRETURN cancelRc = SQL_ERROR;
        const uint16_t silent = static_cast<uint16_t>(std::stoi(c.silent, nullptr, 16));
        std::thread canceller([&] {
            // Once the host has the request, the call holds the connection until its reply.
            bool sent = testsupport::Eventually([&] {
                auto functions = testsupport::Functions(host.Requests());
                return std::count(functions.begin(), functions.end(), silent) > 0;
            });
            EXPECT_TRUE(sent) << c.silent << ": the request never came";
            cancelRc = SQLCancel(hstmt);
        });
        // Waits for ever but for the cancel: freed and failed after the bound.
        bool finished = testsupport::FinishesWithin(
            testsupport::kHangBound, [&] { rc = Direct(c.text); },
            [&] { MqcDisconnect(dbc->Session); });
        canceller.join();
        ASSERT_TRUE(finished) << c.silent << ": the call waits for ever";
        EXPECT_EQ(rc, SQL_ERROR) << c.silent;
        EXPECT_EQ(cancelRc, SQL_SUCCESS) << c.silent;
        // the cancel left the call's own diagnostic alone
        EXPECT_EQ(StmtState(), "S1008") << c.silent;

        auto requests = host.Requests();
        ASSERT_EQ(requests.size(), 3u) << c.silent;
        EXPECT_EQ(requests[1].function, std::stoi(c.silent, nullptr, 16));
        EXPECT_EQ(requests[2].function, 0x802B) << c.silent;
        // the plan of the request that went unanswered
        std::string plan = requests[2].data;
        ASSERT_FALSE(plan.empty());
        EXPECT_EQ(plan.back(), '\xFE');
        EXPECT_EQ(requests[1].data.substr(0, plan.size()), plan) << c.silent;
        EXPECT_EQ(stmt->AccessPlan, 0) << c.silent;

        host.Control("clear");
        ASSERT_EQ(Direct("SELECT 7"), SQL_SUCCESS) << c.silent << " " << StmtState();
        ASSERT_EQ(SQLFetch(hstmt), SQL_SUCCESS) << StmtState();
        SQLINTEGER value = 0;
        ASSERT_EQ(SQLGetData(hstmt, 1, SQL_C_SLONG, &value, 0, nullptr), SQL_SUCCESS);
        EXPECT_EQ(value, 7);
        ASSERT_EQ(SQLFreeStmt(hstmt, SQL_CLOSE), SQL_SUCCESS);
    }
}

}  // namespace
