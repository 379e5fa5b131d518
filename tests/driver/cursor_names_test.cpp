// Cursor names against the host emulator: the requests, the name's length rules, duplicate
// names, failures of the send and of the reply, and cutting the name on the way back.
#include "driver/diagnostics.h"
#include "driver/handle_alloc.h"
#include "tests/support/hex.h"
#include "tests/support/connected_session.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using testsupport::Hex;
using testsupport::Text;

class CursorNamesTest : public testsupport::ConnectedSession {
protected:
    // Every test in this file runs on a session built with packetSizeUnset false.
    CursorNamesTest() : ConnectedSession({.packetSizeUnset = false}) {}
    // Reports the SQLSTATE of the statement's first diagnostic record. The cases below compare it
    // with "none" after a clean call, which is what comes back when there is no record.
    std::string State(SQLHSTMT h) {
        return testsupport::FirstDiagnostic(nullptr, nullptr, h).state;
    }
    std::string HostName(SQLHSTMT h) {
        SQLCHAR name[32] = {};
        SQLSMALLINT length = -1;
        EXPECT_EQ(SQLGetCursorName(h, name, sizeof name, &length), SQL_SUCCESS);
        // The string is built from the length the driver reports, not from the terminator. The
        // check therefore covers the reported length as well as the copied bytes.
        return std::string(reinterpret_cast<char*>(name), static_cast<size_t>(length));
    }
};

// A statement without a plan sends two requests for one set. The set request carries the plan
// number as decimal text, the closing byte, the name, the closing byte and the final byte. For
// plan 7 that is "7\xFE" "ORDERS_CUR\xFE\xFF".
TEST_F(CursorNamesTest, ANameIsSetOnTheStatementsPlanAndReadBack) {
    EXPECT_EQ(SQLSetCursorName(hstmt, Text("ORDERS_CUR"), SQL_NTS), SQL_SUCCESS);
    EXPECT_STREQ(stmt->szCursorName, "ORDERS_CUR");
    // The plan is read only after the set, because the set itself is what obtained it.
    std::string plan = std::to_string(stmt->AccessPlan);
    auto requests = host.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].function, 0x8063);  // no plan yet: one first
    EXPECT_EQ(requests[1].function, 0x8065);
    EXPECT_EQ(requests[1].flag, 1);
    EXPECT_EQ(requests[1].data, plan +
                                    "\xFE"
                                    "ORDERS_CUR\xFE\xFF");

    // Clearing the record means the requests checked next are only those of the read.
    host.Control("record clear");
    EXPECT_EQ(HostName(hstmt), "ORDERS_CUR");
    requests = host.Requests();
    ASSERT_EQ(requests.size(), 1u);
    // Reading back makes one request of the host instead of answering from szCursorName. The
    // request carries only the plan and the closing bytes.
    EXPECT_EQ(requests[0].function, 0x8066);
    EXPECT_EQ(requests[0].data, plan + "\xFE\xFF");
}

// The read has no name of its own to report, so it first obtains a plan and then asks the host.
// The host's default is "SQL_CUR" followed by the plan number, so plan 12 gives "SQL_CUR12".
TEST_F(CursorNamesTest, AFreshStatementGetsAPlanAndTheHostsDefaultName) {
    std::string name = HostName(hstmt);
    EXPECT_EQ(name, "SQL_CUR" + std::to_string(stmt->AccessPlan));
    auto requests = host.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].function, 0x8063);
    EXPECT_EQ(requests[1].function, 0x8066);
}

// Names of up to 18 bytes pass and a 19th byte is refused with 34000. An explicit length cuts the
// text first: "CURSOR" with length 3 sets "CUR". The closing bytes 0xFE and 0xFF are refused only
// when they fall inside the given length.
TEST_F(CursorNamesTest, NameLengthRules) {
    struct Case {
        const char* text;  // nullptr: a null pointer
        SQLSMALLINT length;
        SQLRETURN rc;
        const char* state;
        const char* kept;  // what the statement holds afterwards; nullptr: nothing sent
    };
    const Case cases[] = {
        {"ABCDEFGHIJKLMNOPQR", SQL_NTS, SQL_SUCCESS, "none", "ABCDEFGHIJKLMNOPQR"},
        {"ABCDEFGHIJKLMNOPQRS", SQL_NTS, SQL_ERROR, "34000", nullptr},
        {"ABCDEFGHIJKLMNOPQRS", 18, SQL_SUCCESS, "none", "ABCDEFGHIJKLMNOPQR"},
        {"ABCDEFGHIJKLMNOPQRS", 19, SQL_ERROR, "34000", nullptr},
        {"CURSOR", 3, SQL_SUCCESS, "none", "CUR"},
        {"CURSOR", -5, SQL_ERROR, "S1090", nullptr},
        {nullptr, 4, SQL_ERROR, "S1009", nullptr},
        {"", SQL_NTS, SQL_SUCCESS, "none", ""},  // an empty name passes
        // the bytes that close the request's fields
        {"AB\xFE"
         "CD",
         SQL_NTS, SQL_ERROR, "34000", nullptr},
        {"\xFF", SQL_NTS, SQL_ERROR, "34000", nullptr},
        {"AB\xFE", 3, SQL_ERROR, "34000", nullptr},
        {"AB\xFE", 2, SQL_SUCCESS, "none", "AB"},
    };
    // With a plan already in place, each accepted name costs exactly one request, which the count
    // check below relies on.
    ASSERT_EQ(ServerAllocStmt(stmt), SQL_SUCCESS);
    for (const Case& c : cases) {
        std::string label = std::string(c.text ? c.text : "null") + "/" + std::to_string(c.length);
        // Seeding "BEFORE" separates a refusal, which leaves the old name, from an accepted empty
        // name, which overwrites it.
        std::strcpy(stmt->szCursorName, "BEFORE");
        host.Control("record clear");
        EXPECT_EQ(SQLSetCursorName(hstmt, c.text ? Text(c.text) : nullptr, c.length), c.rc)
            << label;
        EXPECT_EQ(State(hstmt), c.state) << label;
        EXPECT_STREQ(stmt->szCursorName, c.kept ? c.kept : "BEFORE") << label;
        // A refused name sends nothing, so the checks on length and content all come before the
        // request is built.
        EXPECT_EQ(host.Requests().size(), c.kept ? 1u : 0u) << label;
    }
    // Refused before a statement without a plan asks for one.
    SQLHSTMT fresh = NewStatement();
    host.Control("record clear");
    // This statement has no plan yet, and the refusal still comes before the request for one: the
    // host sees nothing.
    EXPECT_EQ(SQLSetCursorName(fresh,
                               Text("A\xFE"
                                    "B"),
                               SQL_NTS),
              SQL_ERROR);
    EXPECT_EQ(State(fresh), "34000");
    EXPECT_TRUE(host.Requests().empty());
}

// Both prepared states accept a name. Once executed, the set fails with 24000 before any request
// and keeps the earlier "C1".
TEST_F(CursorNamesTest, ANameIsSetBeforeExecutionOnly) {
    for (int32_t state : {StmtState::kPrepared, StmtState::kPreparedWithResult}) {
        stmt->StmtState = state;
        EXPECT_EQ(SQLSetCursorName(hstmt, Text("C1"), SQL_NTS), SQL_SUCCESS) << state;
    }
    host.Control("record clear");
    stmt->StmtState = StmtState::kExecuted;
    EXPECT_EQ(SQLSetCursorName(hstmt, Text("C2"), SQL_NTS), SQL_ERROR);
    EXPECT_EQ(State(hstmt), "24000");
    EXPECT_TRUE(host.Requests().empty());
    EXPECT_STREQ(stmt->szCursorName, "C1");
    stmt->StmtState = StmtState::kAllocated;
}

// The host decides what counts as a duplicate and treats "shared" as taken by "SHARED". Its native
// number and message text are passed through in the 3C000 record, and the statement keeps "MINE".
TEST_F(CursorNamesTest, ANameInUseIsADuplicateWithTheHostsNumberAndText) {
    SQLHSTMT other = NewStatement();
    ASSERT_EQ(SQLSetCursorName(other, Text("SHARED"), SQL_NTS), SQL_SUCCESS);
    ASSERT_EQ(SQLSetCursorName(hstmt, Text("MINE"), SQL_NTS), SQL_SUCCESS);
    EXPECT_EQ(SQLSetCursorName(hstmt, Text("shared"), SQL_NTS), SQL_ERROR);
    testsupport::Diagnostic d = testsupport::FirstDiagnostic(nullptr, nullptr, hstmt);
    EXPECT_EQ(d.state, "3C000");
    EXPECT_EQ(d.native, 1957);
    EXPECT_EQ(d.message, "[DS1]Cursor name shared is already in use");
    EXPECT_STREQ(stmt->szCursorName, "MINE");
    // another plan's default name is taken too
    SQLHSTMT third = NewStatement();
    // Reading third's name gives it a plan and the host's default name for that plan. That name is
    // then refused on hstmt like any name in use.
    std::string taken = HostName(third);
    EXPECT_EQ(SQLSetCursorName(hstmt, Text(taken.c_str()), SQL_NTS), SQL_ERROR);
    EXPECT_EQ(State(hstmt), "3C000");
}

TEST_F(CursorNamesTest, FailuresOfTheRequestsAreR1001AndR1002) {
    ASSERT_EQ(ServerAllocStmt(stmt), SQL_SUCCESS);
    // The error reply's data is the native number, the closing byte, the text and a NUL. Control
    // takes text, so it is passed hex-encoded.
    const std::string otherError =
        Hex("1994\xFE"
            "refused" +
            std::string(1, '\0'));

    // An error-class reply to the set gives R1002, with the host's native number kept in the
    // record.
    host.Control("reply 8065 class=2 data=" + otherError);
    EXPECT_EQ(SQLSetCursorName(hstmt, Text("C1"), SQL_NTS), SQL_ERROR);
    testsupport::Diagnostic d = testsupport::FirstDiagnostic(nullptr, nullptr, hstmt);
    EXPECT_EQ(d.state, "R1002");
    EXPECT_EQ(d.native, 1994);  // the host's number stays beside the code

    // a warning is no success either
    host.Control("reply 8065 class=1 data=" + otherError);
    EXPECT_EQ(SQLSetCursorName(hstmt, Text("C1"), SQL_NTS), SQL_ERROR);
    EXPECT_EQ(State(hstmt), "R1002");
    // Neither failed set stores the name, so szCursorName stays as it was after ServerAllocStmt.
    EXPECT_STREQ(stmt->szCursorName, "");

    // a refused read: R1002 on the statement, the host's error beside it there too, though
    // the reply is a connection-level one
    host.Control("reply 8066 class=2 data=" + otherError);
    // After the failed read, both the buffer and the length output are left as they were seeded.
    SQLCHAR name[8] = "keep";
    SQLSMALLINT length = -1;
    EXPECT_EQ(SQLGetCursorName(hstmt, name, sizeof name, &length), SQL_ERROR);
    d = testsupport::FirstDiagnostic(nullptr, nullptr, hstmt);
    EXPECT_EQ(d.state, "R1002");
    EXPECT_EQ(d.native, 1994);
    EXPECT_STREQ(reinterpret_cast<char*>(name), "keep");
    EXPECT_EQ(length, -1);
    // The connection handle has no record of its own, although the reply is a connection-level
    // one.
    EXPECT_EQ(testsupport::FirstDiagnostic(nullptr, hdbc, nullptr).rc, SQL_NO_DATA_FOUND);

    // a request that cannot be sent
    MqcDisconnect(dbc->Session);
    // Once the session is disconnected, neither set nor get can send, and both report R1001 on the
    // statement.
    EXPECT_EQ(SQLSetCursorName(hstmt, Text("C1"), SQL_NTS), SQL_ERROR);
    EXPECT_EQ(State(hstmt), "R1001");
    EXPECT_EQ(SQLGetCursorName(hstmt, name, sizeof name, &length), SQL_ERROR);
    EXPECT_EQ(State(hstmt), "R1001");
    dbc->Session = 0;
}

// The buffer is seeded with "ROWS" and the host answers with eight other bytes. After the set, the
// seeded bytes must still be there, so the set's reply is not read into lpRowBuf.
TEST_F(CursorNamesTest, TheSetReplyLeavesTheRowBufferAlone) {
    ASSERT_EQ(ServerAllocStmt(stmt), SQL_SUCCESS);
    // rows of an earlier fetch still waiting in the statement's buffer
    std::memcpy(stmt->lpRowBuf, "ROWS", 4);
    host.Answer(0x8065, "XXXXXXXX");
    EXPECT_EQ(SQLSetCursorName(hstmt, Text("C1"), SQL_NTS), SQL_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(stmt->lpRowBuf), 4), "ROWS");
}

// The name "CURSOR08" is 8 bytes. A buffer of n bytes holds n-1 of them plus the terminator: 5
// gives "CURS" and 8 gives "CURSOR0", both with 01004, while 9 fits. A size of 0 or less copies
// nothing. The full length 8 is reported in every case.
TEST_F(CursorNamesTest, AReadNameIsCutToTheBufferWith01004AndItsFullLength) {
    struct Case {
        SQLSMALLINT bufferLength;
        bool buffer;
        SQLRETURN rc;
        const char* state;
        const char* copied;
    };
    const Case cases[] = {
        {5, true, SQL_SUCCESS_WITH_INFO, "01004", "CURS"},
        {8, true, SQL_SUCCESS_WITH_INFO, "01004", "CURSOR0"},
        {9, true, SQL_SUCCESS, "none", "CURSOR08"},
        {40, true, SQL_SUCCESS, "none", "CURSOR08"},
        {0, true, SQL_SUCCESS_WITH_INFO, "01004", "untouched"},
        {5, false, SQL_SUCCESS, "none", nullptr},
        // a negative length is no room at all, as 0
        {-1, true, SQL_SUCCESS_WITH_INFO, "01004", "untouched"},
        {-32768, true, SQL_SUCCESS_WITH_INFO, "01004", "untouched"},
        {-1, false, SQL_SUCCESS, "none", nullptr},
    };
    ASSERT_EQ(SQLSetCursorName(hstmt, Text("CURSOR08"), SQL_NTS), SQL_SUCCESS);
    for (const Case& c : cases) {
        // The seed shows where nothing was copied and is also what the comparison expects in those
        // cases.
        char name[40] = "untouched";
        SQLSMALLINT length = -1;
        EXPECT_EQ(SQLGetCursorName(hstmt, c.buffer ? reinterpret_cast<SQLCHAR*>(name) : nullptr,
                                   c.bufferLength, &length),
                  c.rc)
            << c.bufferLength;
        EXPECT_EQ(State(hstmt), c.state) << c.bufferLength;
        if (c.copied) {
            EXPECT_STREQ(name, c.copied) << c.bufferLength;
        }
        // No case here returns SQL_ERROR, so each one expects the full length 8.
        EXPECT_EQ(length, c.rc == SQL_ERROR ? -1 : 8) << c.bufferLength;
    }
    // the name runs to the end of a reply that has no closing byte
    host.Answer(0x8066, std::string(2, '\0') + "OPEN");
    EXPECT_EQ(HostName(hstmt), "OPEN");
}

}  // namespace
