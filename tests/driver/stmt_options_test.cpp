// Statement options against the host emulator: what each option does at host levels 26 and 27,
// the exact bytes of the set and read requests, SQLSetScrollOptions and SQLParamOptions.
#include "driver/diagnostics.h"
#include "driver/handle_alloc.h"
#include "tests/support/hex.h"
#include "tests/support/connected_session.h"

#include <gtest/gtest.h>
#include <sqlext.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Preset in the answer buffer before each read. No expected answer in these tests equals it, so a
// call that leaves the buffer alone can be told from one that writes.
constexpr SQLLEN kUnwritten = 0x5A5A5A5A5A;

using testsupport::Functions;
using testsupport::Hex;

class StmtOptionsTest : public testsupport::ConnectedSession {
protected:
    StmtOptionsTest() : ConnectedSession({.packetSizeUnset = false}) {}
};

// Every case uses a fresh statement, so no option carries over between cases. The first half
// checks the set call: return code, SQLSTATE and requests sent. The second half checks the read:
// return code, value written and requests sent. At level 26, cursor type and concurrency still
// send requests but read back their defaults without asking the host. At 27, SQL_ROW_NUMBER cannot
// be set but is read from the host.
TEST_F(StmtOptionsTest, EachOptionAtLevels26And27) {
    struct Case {
        int16_t level;
        SQLUSMALLINT option;
        SQLULEN value;
        SQLRETURN setRc;
        const char* setState;
        std::vector<uint16_t> setRequests;
        SQLRETURN getRc;
        SQLLEN answer;  // kUnwritten: nothing written
        std::vector<uint16_t> getRequests;
    };
    using V = std::vector<uint16_t>;
    const Case cases[] = {
        {26, SQL_ROWSET_SIZE, 10, SQL_ERROR, "S1C00", V{}, SQL_ERROR, kUnwritten, V{}},
        {26, SQL_SIMULATE_CURSOR, 2, SQL_ERROR, "S1C00", V{}, SQL_ERROR, kUnwritten, V{}},
        {26, SQL_RETRIEVE_DATA, 0, SQL_ERROR, "S1C00", V{}, SQL_ERROR, kUnwritten, V{}},
        {26, SQL_USE_BOOKMARKS, 1, SQL_ERROR, "S1C00", V{}, SQL_ERROR, kUnwritten, V{}},
        {26, SQL_BIND_TYPE, 40, SQL_SUCCESS_WITH_INFO, "01S02", V{}, SQL_SUCCESS, 0, V{}},
        {26, SQL_CURSOR_TYPE, SQL_CURSOR_STATIC, SQL_SUCCESS, "none", V{0x8063, 0x8061},
         SQL_SUCCESS, SQL_CURSOR_FORWARD_ONLY, V{}},
        {26, SQL_CONCURRENCY, SQL_CONCUR_LOCK, SQL_SUCCESS, "none", V{0x8063, 0x8061}, SQL_SUCCESS,
         SQL_CONCUR_READ_ONLY, V{}},
        {26, SQL_GET_BOOKMARK, 0, SQL_ERROR, "S1C00", V{}, SQL_ERROR, kUnwritten, V{}},
        {27, SQL_BIND_TYPE, 40, SQL_SUCCESS, "none", V{}, SQL_SUCCESS, 40, V{}},
        {27, SQL_KEYSET_SIZE, 0, SQL_SUCCESS, "none", V{}, SQL_SUCCESS, 0, V{}},
        {27, SQL_KEYSET_SIZE, 100, SQL_SUCCESS_WITH_INFO, "01S02", V{}, SQL_SUCCESS, 0, V{}},
        {27, SQL_NOSCAN, 2, SQL_SUCCESS, "none", V{}, SQL_SUCCESS, 0, V{}},
        {27, SQL_ASYNC_ENABLE, 1, SQL_SUCCESS, "none", V{}, SQL_SUCCESS, 1, V{}},
        {27, SQL_QUERY_TIMEOUT, 4294967295u, SQL_SUCCESS, "none", V{}, SQL_SUCCESS, -1, V{}},
        {27, SQL_SIMULATE_CURSOR, 0, SQL_SUCCESS_WITH_INFO, "01S02", V{}, SQL_SUCCESS, 2, V{}},
        {27, SQL_ROWSET_SIZE, 10, SQL_SUCCESS, "none", V{0x8063, 0x8061}, SQL_SUCCESS, 10, V{}},
        {27, SQL_RETRIEVE_DATA, 0, SQL_SUCCESS, "none", V{0x8063, 0x8061}, SQL_SUCCESS, 0, V{}},
        {27, SQL_CURSOR_TYPE, SQL_CURSOR_STATIC, SQL_SUCCESS, "none", V{0x8063, 0x8061},
         SQL_SUCCESS, SQL_CURSOR_STATIC, V{0x8062}},
        {27, SQL_CONCURRENCY, SQL_CONCUR_LOCK, SQL_SUCCESS, "none", V{0x8063, 0x8061}, SQL_SUCCESS,
         SQL_CONCUR_LOCK, V{0x8062}},
        {27, SQL_USE_BOOKMARKS, 1, SQL_SUCCESS, "none", V{0x8063, 0x8061}, SQL_SUCCESS, 1,
         V{0x8062}},
        {27, SQL_ROW_NUMBER, 1, SQL_ERROR, "S1C00", V{}, SQL_SUCCESS, 0, V{0x8063, 0x8062}},
        {27, 15, 0, SQL_ERROR, "S1C00", V{}, SQL_ERROR, kUnwritten, V{}},
    };
    for (const Case& c : cases) {
        // The label is level/option, for example "27/9", so a failing case can be found in the
        // output.
        std::string label = std::to_string(c.level) + "/" + std::to_string(c.option);
        dbc->ServerVersion = c.level;
        SQLHSTMT h = nullptr;
        ASSERT_EQ(SQLAllocStmt(hdbc, &h), SQL_SUCCESS);
        host.Control("record clear");
        EXPECT_EQ(SQLSetStmtOption(h, c.option, c.value), c.setRc) << label;
        // "none" means the set call left no diagnostic record.
        EXPECT_EQ(testsupport::FirstDiagnostic(nullptr, nullptr, h).state, c.setState) << label;
        EXPECT_EQ(Functions(host.Requests()), c.setRequests) << label;

        host.Control("record clear");
        // Reset for every case, because a refused read must leave it as it was.
        SQLLEN answer = kUnwritten;
        EXPECT_EQ(SQLGetStmtOption(h, c.option, &answer), c.getRc) << label;
        EXPECT_EQ(answer, c.answer) << label;
        EXPECT_EQ(Functions(host.Requests()), c.getRequests) << label;
        SQLFreeStmt(h, SQL_DROP);
    }
}

TEST_F(StmtOptionsTest, SetRequestCarriesPlanOptionAndSigned32BitValue) {
    // six plans live already: the statement's own comes as plan 7
    for (int i = 0; i < 6; ++i) {
        // Clearing the plan before each call makes ServerAllocStmt take a new one every time.
        stmt->AccessPlan = 0;
        ASSERT_EQ(ServerAllocStmt(stmt), SQL_SUCCESS);
    }
    // With no plan, the set call below first sends 0x8063 and then names plan 7 in its set
    // request.
    stmt->AccessPlan = 0;
    host.Control("record clear");
    EXPECT_EQ(SQLSetStmtOption(hstmt, SQL_ROWSET_SIZE, 10), SQL_SUCCESS);
    auto requests = host.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].function, 0x8063);
    EXPECT_EQ(requests[1].function, 0x8061);
    EXPECT_EQ(requests[1].flag, 1);
    // Plan 7, option 9 (SQL_ROWSET_SIZE) and value 10, each followed by 0xFE, then 0xFF; the
    // literal is split so that 0xFE and the next digit stay two characters.
    EXPECT_EQ(requests[1].data,
              "7\xFE"
              "9\xFE"
              "10\xFE\xFF");

    host.Control("record clear");
    // 4294967295 goes out as a signed 32-bit value, -1, under option 6 (SQL_CURSOR_TYPE).
    EXPECT_EQ(SQLSetStmtOption(hstmt, SQL_CURSOR_TYPE, 4294967295u), SQL_SUCCESS);
    EXPECT_EQ(host.Requests().at(0).data,
              "7\xFE"
              "6\xFE-1\xFE\xFF");
    // the host read -1 as SQL_SCROLL_KEYSET_DRIVEN: a keyset-driven cursor
    SQLLEN answer = 0;
    EXPECT_EQ(SQLGetStmtOption(hstmt, SQL_CURSOR_TYPE, &answer), SQL_SUCCESS);
    EXPECT_EQ(answer, SQL_CURSOR_KEYSET_DRIVEN);

    host.Control("record clear");
    // A read request carries only the plan and the option, 12 for SQL_USE_BOOKMARKS.
    EXPECT_EQ(SQLGetStmtOption(hstmt, SQL_USE_BOOKMARKS, &answer), SQL_SUCCESS);
    EXPECT_EQ(host.Requests().at(0).data,
              "7\xFE"
              "12\xFE\xFF");
}

TEST_F(StmtOptionsTest, HostAnswersAreSignExtendedAndReadWithinTheReply) {
    stmt->AccessPlan = 0;
    // type and concurrency of a statement without a plan are asked about plan 0
    SQLLEN answer = kUnwritten;
    // Option 7 is SQL_CONCURRENCY; with no plan, the request names plan 0.
    EXPECT_EQ(SQLGetStmtOption(hstmt, SQL_CONCURRENCY, &answer), SQL_SUCCESS);
    EXPECT_EQ(answer, SQL_CONCUR_READ_ONLY);
    EXPECT_EQ(host.Requests().at(0).data,
              "0\xFE"
              "7\xFE\xFF");

    host.Control("reply 8062 class=0 data=00002D31");
    EXPECT_EQ(SQLGetStmtOption(hstmt, SQL_ROW_NUMBER, &answer), SQL_SUCCESS);
    // The host's 32-bit answer reaches the 64-bit SQLLEN sign-extended as -1, not as a large
    // positive number.
    EXPECT_EQ(answer, -1);

    // an answer too short to hold a number is a broken peer; the call is the statement's, and
    // so is its failure, though the reply is a connection-level one
    host.Control("reply 8062 class=0 data=00");
    // Reset so the check below shows that a reply too short to read writes nothing.
    answer = kUnwritten;
    EXPECT_EQ(SQLGetStmtOption(hstmt, SQL_ROW_NUMBER, &answer), SQL_ERROR);
    EXPECT_EQ(answer, kUnwritten);
    EXPECT_EQ(StmtState(), "08S01");
    EXPECT_EQ(DbcState(), "none");
    // the same with a warning: the failure is what the statement reports, not the warning
    host.Control("reply 8062 class=1 data=00");
    EXPECT_EQ(SQLGetStmtOption(hstmt, SQL_ROW_NUMBER, &answer), SQL_ERROR);
    EXPECT_EQ(StmtState(), "08S01");
    EXPECT_EQ(DbcState(), "none");

    // a refused read leaves the buffer alone and the host's error on the statement
    host.Answer(0x8062,
                "1994\xFE"
                "no" +
                    std::string(1, '\0'),
                2);
    EXPECT_EQ(SQLGetStmtOption(hstmt, SQL_ROW_NUMBER, &answer), SQL_ERROR);
    EXPECT_EQ(answer, kUnwritten);
    testsupport::Diagnostic d = testsupport::FirstDiagnostic(nullptr, nullptr, hstmt);
    EXPECT_EQ(d.state, "S1000");
    EXPECT_EQ(d.native, 1994);
    // The host's message comes back with "[DS1]" in front of it.
    EXPECT_EQ(d.message, "[DS1]no");
    EXPECT_EQ(DbcState(), "none");

    // a host warning comes with the answer, on the statement too
    host.Answer(0x8062,
                "1994\xFE"
                "careful" +
                    std::string(1, '\0'),
                1);
    EXPECT_EQ(SQLGetStmtOption(hstmt, SQL_ROW_NUMBER, &answer), SQL_SUCCESS_WITH_INFO);
    d = testsupport::FirstDiagnostic(nullptr, nullptr, hstmt);
    EXPECT_EQ(d.state, "01000");
    EXPECT_EQ(d.message, "[DS1]careful");
    EXPECT_EQ(DbcState(), "none");

    // a request that cannot be sent: the network status on the statement
    MqcDisconnect(dbc->Session);
    // With the session gone, the read fails before any reply; the state is 08S01 and the native
    // code is the session's own.
    EXPECT_EQ(SQLGetStmtOption(hstmt, SQL_ROW_NUMBER, &answer), SQL_ERROR);
    d = testsupport::FirstDiagnostic(nullptr, nullptr, hstmt);
    EXPECT_EQ(d.state, "08S01");
    EXPECT_EQ(d.native, WKZ_INVALID_SESSION);
    EXPECT_EQ(DbcState(), "none");
    dbc->Session = 0;
}

// A refused value must not replace the value already set: RowSetSize stays at the 10 set first.
TEST_F(StmtOptionsTest, AValueTheHostRefusesIsNotKept) {
    ASSERT_EQ(SQLSetStmtOption(hstmt, SQL_ROWSET_SIZE, 10), SQL_SUCCESS);
    host.Answer(0x8061,
                "1994\xFE"
                "no" +
                    std::string(1, '\0'),
                2);
    EXPECT_EQ(SQLSetStmtOption(hstmt, SQL_ROWSET_SIZE, 20), SQL_ERROR);
    testsupport::Diagnostic d = testsupport::FirstDiagnostic(nullptr, nullptr, hstmt);
    EXPECT_EQ(d.native, 1994);
    EXPECT_EQ(d.message, "[DS1]no");
    EXPECT_EQ(stmt->RowSetSize, 10);
    // and a value out of the emulator's range is refused the same way
    EXPECT_EQ(SQLSetStmtOption(hstmt, SQL_ROWSET_SIZE, 0), SQL_ERROR);
    EXPECT_EQ(stmt->RowSetSize, 10);
}

// A value the statement's field cannot hold is refused, not cut to another value, and the
// host hears nothing of it.
TEST_F(StmtOptionsTest, ValuesBeyondTheKeptFieldAreRefusedBeforeTheHost) {
    // Each value is checked against the statement's own field before any request. SQL_BIND_TYPE
    // accepts up to 2147483647 and SQL_ROWSET_SIZE up to 65535. (1 << 32) + 40 is refused even
    // though its low 32 bits are 40.
    struct Case {
        SQLUSMALLINT option;
        SQLULEN value;
        SQLRETURN rc;
        const char* state;
        SQLLEN kept;
    };
    const Case cases[] = {
        {SQL_BIND_TYPE, SQLULEN{1} << 40, SQL_ERROR, "S1009", 40},
        {SQL_BIND_TYPE, (SQLULEN{1} << 32) + 40, SQL_ERROR, "S1009", 40},
        {SQL_BIND_TYPE, 2147483648u, SQL_ERROR, "S1009", 40},
        {SQL_BIND_TYPE, 2147483647u, SQL_SUCCESS, "none", 2147483647},
        {SQL_ROWSET_SIZE, 65536, SQL_ERROR, "S1107", 10},
        {SQL_ROWSET_SIZE, (SQLULEN{1} << 32) + 2, SQL_ERROR, "S1107", 10},
        {SQL_ROWSET_SIZE, 65535, SQL_SUCCESS, "none", 65535},
    };
    for (const Case& c : cases) {
        std::string label = std::to_string(c.option) + "=" + std::to_string(c.value);
        // Both options are reset before each case, so `kept` can name the value that stays after a
        // refusal.
        ASSERT_EQ(SQLSetStmtOption(hstmt, SQL_BIND_TYPE, 40), SQL_SUCCESS);
        ASSERT_EQ(SQLSetStmtOption(hstmt, SQL_ROWSET_SIZE, 10), SQL_SUCCESS);
        host.Control("record clear");
        EXPECT_EQ(SQLSetStmtOption(hstmt, c.option, c.value), c.rc) << label;
        EXPECT_EQ(StmtState(), c.state) << label;
        SQLLEN answer = kUnwritten;
        EXPECT_EQ(SQLGetStmtOption(hstmt, c.option, &answer), SQL_SUCCESS) << label;
        EXPECT_EQ(answer, c.kept) << label;
        if (c.rc == SQL_ERROR) {
            // Successful cases may reach the host; only the refusals must send nothing.
            EXPECT_TRUE(host.Requests().empty()) << label;
        }
    }
}

TEST_F(StmtOptionsTest, ScrollOptionsSetTypeConcurrencyAndRowsetInTurn) {
    // Gives the statement a plan, so all three set requests can be checked against its number.
    ASSERT_EQ(ServerAllocStmt(stmt), SQL_SUCCESS);
    std::string plan = std::to_string(stmt->AccessPlan) + "\xFE";
    host.Control("record clear");
    EXPECT_EQ(SQLSetScrollOptions(hstmt, SQL_CONCUR_LOCK, SQL_SCROLL_STATIC, 5), SQL_SUCCESS);
    auto requests = host.Requests();
    ASSERT_EQ(requests.size(), 3u);
    // Cursor type (6) is set to -3, the value of SQL_SCROLL_STATIC; concurrency (7) is then set to
    // 2, SQL_CONCUR_LOCK, and rowset size (9) to 5.
    EXPECT_EQ(requests[0].data, plan + "6\xFE-3\xFE\xFF");
    EXPECT_EQ(requests[1].data, plan +
                                    "7\xFE"
                                    "2\xFE\xFF");
    EXPECT_EQ(requests[2].data, plan +
                                    "9\xFE"
                                    "5\xFE\xFF");
    EXPECT_EQ(stmt->RowSetSize, 5);
    SQLLEN answer = 0;
    EXPECT_EQ(SQLGetStmtOption(hstmt, SQL_CURSOR_TYPE, &answer), SQL_SUCCESS);
    EXPECT_EQ(answer, SQL_CURSOR_STATIC);

    // the first step that fails ends the call with its result
    host.Control("record clear");
    // The first 0x8061 reply succeeds and the second refuses, so the cursor type is set, the
    // concurrency fails, and the rowset size is never sent: two requests, and RowSetSize stays 5.
    host.Control("reply 8061 class=0");
    host.Answer(0x8061,
                "1994\xFE"
                "no" +
                    std::string(1, '\0'),
                2);
    EXPECT_EQ(SQLSetScrollOptions(hstmt, SQL_CONCUR_LOCK, SQL_SCROLL_DYNAMIC, 9), SQL_ERROR);
    EXPECT_EQ(host.Requests().size(), 2u);
    EXPECT_EQ(stmt->RowSetSize, 5);

    struct Case {
        int16_t level;
        int32_t state;
        const char* sqlstate;
    };
    // Level 26 is refused as S1C00; statement states 2 and 3 at level 27 as S1010.
    const Case refused[] = {{26, 1, "S1C00"}, {27, 2, "S1010"}, {27, 3, "S1010"}};
    for (const Case& c : refused) {
        dbc->ServerVersion = c.level;
        stmt->StmtState = c.state;
        host.Control("record clear");
        EXPECT_EQ(SQLSetScrollOptions(hstmt, SQL_CONCUR_LOCK, SQL_SCROLL_STATIC, 5), SQL_ERROR);
        EXPECT_EQ(StmtState(), c.sqlstate);
        EXPECT_TRUE(host.Requests().empty());
    }
    // The statement state was set by hand, so it is put back before the session is torn down.
    stmt->StmtState = StmtState::kAllocated;
}

TEST_F(StmtOptionsTest, ParamOptionsKeepsRowsAndTheRowCounterFromLevel27) {
    SQLULEN row = 0;
    // The row count keeps only the low 32 bits without an error: (1 << 32) + 3 is stored as 3, and
    // the row counter's address is kept.
    EXPECT_EQ(SQLParamOptions(hstmt, (SQLULEN{1} << 32) + 3, &row), SQL_SUCCESS);
    EXPECT_EQ(stmt->crow, 3u);
    EXPECT_EQ(stmt->pirow, &row);
    dbc->ServerVersion = 26;
    // At level 26 the call is refused, crow stays 3, and nothing is sent.
    EXPECT_EQ(SQLParamOptions(hstmt, 5, nullptr), SQL_ERROR);
    EXPECT_EQ(StmtState(), "S1C00");
    EXPECT_EQ(stmt->crow, 3u);
    EXPECT_TRUE(host.Requests().empty());
}

}  // namespace
