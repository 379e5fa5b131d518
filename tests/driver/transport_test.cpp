// Requests and replies between the driver's transport and the host emulator over the
// network library: reply classes, continued replies, time-outs, broken links, asynchronous
// receives, and the exact bytes of the access-plan requests.
#include "driver/diagnostics.h"
#include "driver/handle_alloc.h"
#include "driver/transport.h"
#include "tests/support/bounded_call.h"
#include "tests/support/hex.h"
#include "tests/support/connected_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>

namespace {

using testsupport::Hex;

// Reads the first diagnostic stored on whichever handle is passed and copies its native code and
// message into the optional out-parameters; the tests expect the state "none" when that handle
// holds no diagnostic.
std::string State(SQLHENV henv, SQLHDBC hdbc, SQLHSTMT hstmt, SQLINTEGER* native = nullptr,
                  std::string* message = nullptr) {
    testsupport::Diagnostic d = testsupport::FirstDiagnostic(henv, hdbc, hstmt);
    if (native) *native = d.native;
    if (message) *message = d.message;
    return d.state;
}

// The fixture supplies a connected session with hdbc, dbc, hstmt, stmt and the scripted host;
// every reply to function 0x8099 in these tests is the one the test told the emulator to give.
class TransportTest : public testsupport::ConnectedSession {
protected:
    TransportTest() : ConnectedSession({.connectedState = false, .packetSizeUnset = false}) {}

    // A request of an unknown function that the emulator is told how to answer.
    SQLRETURN DbcRoundTrip() {
        // Each request goes out with 0xFF as its first send byte and a flag of 1.
        dbc->lpSendBuf[0] = 0xFF;
        SQLRETURN rc = SendDbcRequest(dbc, 0x8099, 1);
        // The receive runs only after a successful send; a refused or failed send returns its own
        // code, so no reply is awaited for a request that never left.
        return rc == SQL_SUCCESS ? VelmSQLReceiveDbc(dbc) : rc;
    }
    SQLRETURN StmtRoundTrip(ReplyInto into = ReplyInto::Connection) {
        dbc->lpSendBuf[0] = 0xFF;
        // NotError lets SQL_SUCCESS_WITH_INFO and SQL_NO_DATA_FOUND through as plain results, as
        // the probe test below shows; only the return code of the TripResult is kept.
        return ::StmtRoundTrip(stmt, 0x8099, 1, into, {.accepted = ReplyAccepted::NotError}).rc;
    }
};

// Each reply class must give the same return code and SQLSTATE whether the reply is read by the
// connection receive or by a statement round trip.
TEST_F(TransportTest, ReplyClassesOnBothPaths) {
    struct Case {
        const char* control;
        SQLRETURN rc;
        const char* state;
    };
    // The hex text of an 8-byte status body; the part after its 0xFE separator reaches the message
    // as "[DS1]dup".
    const std::string error =
        Hex(std::string("1702\xFE"
                        "dup",
                        8));
    const Case cases[] = {
        {"class=0", SQL_SUCCESS, "none"},
        {"class=1 pos=1 data=", SQL_SUCCESS_WITH_INFO, "23000"},
        {"class=2 pos=1 data=", SQL_ERROR, "23000"},
        {"class=3", SQL_NO_DATA_FOUND, "none"},
        {"class=7", SQL_ERROR, "08S01"},
        {"qual= class=0", SQL_ERROR, "08S01"},  // an empty status area: no class to read
    };
    for (const Case& c : cases) {
        std::string control = std::string("reply 8099 ") + c.control;
        // Controls ending in '=' take the error body as their data; times=2 makes the emulator
        // give the same reply to both round trips of the case.
        if (control.back() == '=') control += error;
        host.Control(control + " times=2");
        EXPECT_EQ(DbcRoundTrip(), c.rc) << c.control;
        std::string message;
        EXPECT_EQ(State(nullptr, hdbc, nullptr, nullptr, &message), c.state) << c.control;
        // Only the error case checks the text; the driver puts "[DS1]" before the host's words.
        if (c.rc == SQL_ERROR && std::string(c.state) == "23000") {
            EXPECT_EQ(message, "[DS1]dup");
        }
        // The statement path stores its diagnostic on hstmt and the connection path on hdbc, so
        // each is read from its own handle.
        EXPECT_EQ(StmtRoundTrip(), c.rc) << c.control;
        EXPECT_EQ(State(nullptr, nullptr, hstmt), c.state) << c.control;
    }
}

// The cycling letters make any piece joined at the wrong offset visible; the buffer grows to the
// reply length plus 1024, so 10000 bytes give 11024.
TEST_F(TransportTest, LongReplyIsJoinedIntoAGrownConnectionBuffer) {
    std::string data(10000, 'a');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    host.Answer(0x8099, data);
    ASSERT_EQ(DbcRoundTrip(), SQL_SUCCESS);
    EXPECT_EQ(dbc->lpRecvMCB->DataLength, 10000u);
    EXPECT_EQ(dbc->RecvBufSize, 10000u + 1024u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(dbc->lpRecvBuf), 10000), data);

    // the next reply goes into the grown buffer with the usual limits
    host.Answer(0x8099, std::string(4000, 'z'));
    // A 4000-byte reply fits in 11024, so the buffer is neither shrunk nor regrown.
    ASSERT_EQ(DbcRoundTrip(), SQL_SUCCESS);
    EXPECT_EQ(dbc->lpRecvMCB->DataLength, 4000u);
    EXPECT_EQ(dbc->RecvBufSize, 10000u + 1024u);
}

TEST_F(TransportTest, TheGrownConnectionBufferKeepsItsSizeForLaterContinuedReplies) {
    host.Answer(0x8099, std::string(10000, 'a'));
    ASSERT_EQ(DbcRoundTrip(), SQL_SUCCESS);
    // The address is kept to show that shorter replies reuse the same allocation.
    const unsigned char* grown = dbc->lpRecvBuf;
    // Shorter continued replies, by either receive, are joined in the same buffer and closed
    // right after their data, whatever the longer one left behind them.
    const struct {
        uint32_t length;
        bool byStatement;
    } cases[] = {{8000, false}, {6000, true}, {11024, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        // 8000 and 6000 both give 'b' (length % 20 is 0), so only the zero checked right after the
        // data shows that the 6000-byte reply is not followed by the 8000-byte one's tail; 11024
        // gives 'f'.
        std::string data(c.length, static_cast<char>('b' + c.length % 20));
        host.Answer(0x8099, data);
        ASSERT_EQ(c.byStatement ? StmtRoundTrip(ReplyInto::Connection) : DbcRoundTrip(),
                  SQL_SUCCESS);
        EXPECT_EQ(dbc->lpRecvBuf, grown);
        EXPECT_EQ(dbc->RecvBufSize, 10000u + 1024u);
        // For 11024 the reply fills RecvBufSize exactly, yet the same buffer and a zero at offset
        // 11024 are expected, so the allocation holds at least one byte past RecvBufSize.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(dbc->lpRecvBuf), c.length + 1),
                  data + std::string(1, '\0'));
    }
    // A longer one than the buffer holds gets a larger buffer.
    host.Answer(0x8099, std::string(12000, 'c'));
    // 12000 exceeds 11024, so the buffer is regrown to 12000 + 1024 = 13024.
    ASSERT_EQ(DbcRoundTrip(), SQL_SUCCESS);
    EXPECT_EQ(dbc->RecvBufSize, 12000u + 1024u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(dbc->lpRecvBuf), 12000), std::string(12000, 'c'));
}

// A reply begun in the statement's row buffer grows that buffer to 9000 + 1024 and leaves the
// connection buffer at its 4000 bytes; the same reply into the connection then grows the
// connection buffer instead.
TEST_F(TransportTest, LongStatementReplyGrowsTheBufferItBeganIn) {
    std::string rows(9000, 'r');
    host.Answer(0x8099, rows);
    ASSERT_EQ(StmtRoundTrip(ReplyInto::RowBuffer), SQL_SUCCESS);
    EXPECT_EQ(stmt->RowBufSize, 9000u + 1024u);
    EXPECT_EQ(dbc->RecvBufSize, 4000u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(stmt->lpRowBuf), 9000), rows);

    host.Answer(0x8099, rows);
    ASSERT_EQ(StmtRoundTrip(ReplyInto::Connection), SQL_SUCCESS);
    EXPECT_EQ(dbc->RecvBufSize, 9000u + 1024u);
}

TEST_F(TransportTest, ContinuedErrorReplyKeepsItsClass) {
    // The body is 5 + 10 + 6000 = 6015 bytes, more than the 4000-byte connection buffer, so it is
    // joined from parts and the class of the reply must still give SQL_ERROR and 37000 on both
    // paths.
    std::string data =
        "1724\xFE"
        "bad syntax" +
        std::string(6000, ' ');
    host.Control("reply 8099 class=2 pos=1 data=" + Hex(data) + " times=2");
    EXPECT_EQ(DbcRoundTrip(), SQL_ERROR);
    EXPECT_EQ(State(nullptr, hdbc, nullptr), "37000");
    EXPECT_EQ(StmtRoundTrip(), SQL_ERROR);
    EXPECT_EQ(State(nullptr, nullptr, hstmt), "37000");
}

// A reply held this long, against a one-second time-out: a call back a second before the reply
// comes gave up at its time-out rather than wait for the reply (two seconds to spare for a busy
// machine).
constexpr int kLateMillis = 4000;
// The query time-out of a request answered behind the late reply: it waits for that one first.
constexpr int kBehindTheLateSeconds =
    static_cast<int>(testsupport::kHangBound / std::chrono::seconds(1));

// With a one-second time-out against a 4000 ms delay the call must give up between 900 and 3000
// ms; RecvPending and ContBlock must be cleared so the statement no longer expects the late reply.
TEST_F(TransportTest, NoReplyWithinTheQueryTimeoutGivesS1T00AndTheLateReplyIsDropped) {
    stmt->QueryTimeout = 1;
    host.Control("late 8099 " + std::to_string(kLateMillis));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(StmtRoundTrip(), SQL_ERROR);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    EXPECT_LT(waited, std::chrono::milliseconds(kLateMillis - 1000));
    SQLINTEGER native = -1;
    EXPECT_EQ(State(nullptr, nullptr, hstmt, &native), "S1T00");
    EXPECT_EQ(native, 0);
    EXPECT_EQ(stmt->RecvPending, 0);
    EXPECT_EQ(stmt->ContBlock, 0);

    // the next request gets its own reply, not the one that came late
    stmt->QueryTimeout = kBehindTheLateSeconds;
    // The long time-out lets this request wait out the late reply that arrives first; getting
    // class 3 shows the late one was discarded and this request matched its own.
    host.Control("reply 8099 class=3");
    EXPECT_EQ(StmtRoundTrip(), SQL_NO_DATA_FOUND);
}

// A time-out of 0 means no limit, so that case waits at least 3900 ms for the delayed class-3
// reply; its upper bound is only the hang bound.
TEST_F(TransportTest, ConnectionRequestGivesUpAfterTheQueryTimeoutAndDropsTheLateReply) {
    struct Case {
        int32_t queryTimeout;
        SQLRETURN rc;
        const char* state;
        int minMillis, maxMillis;
    };
    const Case cases[] = {
        {1, SQL_ERROR, "S1T00", 900, kLateMillis - 1000},
        // no limit: the late reply is awaited
        {0, SQL_NO_DATA_FOUND, "none", kLateMillis - 100,
         static_cast<int>(testsupport::kHangBound.count())},
    };
    for (const Case& c : cases) {
        // The previous case's stored error fields are cleared so the state read below belongs to
        // this call.
        dbc->DbcErrState = dbc->DbcServerErr = dbc->DbcLnkErr = 0;
        dbc->QueryTimeout = c.queryTimeout;
        host.Control("reply 8099 class=3");
        // The reply is scripted first and then held back by the late control, so with no time-out
        // the class-3 answer is what finally arrives.
        host.Control("late 8099 " + std::to_string(kLateMillis));
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(DbcRoundTrip(), c.rc) << c.queryTimeout;
        auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        EXPECT_GE(waited.count(), c.minMillis) << c.queryTimeout;
        EXPECT_LT(waited.count(), c.maxMillis) << c.queryTimeout;
        SQLINTEGER native = -1;
        EXPECT_EQ(State(nullptr, hdbc, nullptr, &native), c.state) << c.queryTimeout;
        if (c.rc == SQL_ERROR) {
            EXPECT_EQ(native, 0);
        }

        // the next request gets its own reply, not the one that came late
        host.Answer(0x8099,
                    std::string("1702\xFE"
                                "dup",
                                8),
                    1);
        // The follow-up reply carries status text and 1 as Answer's third argument and is expected
        // as SQL_SUCCESS_WITH_INFO, so receiving the leftover class-3 reply instead would show as
        // SQL_NO_DATA_FOUND.
        dbc->QueryTimeout = kBehindTheLateSeconds;
        EXPECT_EQ(DbcRoundTrip(), SQL_SUCCESS_WITH_INFO) << c.queryTimeout;
    }
}

// How far in from the time prefix each trace line holding `text` is written.
std::vector<int> TraceDepths(const std::string& log, const std::string& text) {
    std::istringstream lines(log);
    std::string line;
    std::vector<int> depths;
    while (std::getline(lines, line)) {
        size_t at = line.find(text);
        if (at == std::string::npos) continue;
        // the prefix ends with " T<thread> ", then one blank per level
        size_t thread = line.rfind(" T", at);
        size_t end = line.find(' ', thread + 2);
        depths.push_back(static_cast<int>(at - end - 1));
    }
    return depths;
}

// Each send is expected at depth 0 and each receive routine once, one step in at depth 1; the
// fourth send, after a row-buffer receive, being at 0 again shows the indentation is undone on the
// way out.
TEST_F(TransportTest, ReceivedRepliesAreTracedOneStepInFromTheirCaller) {
    StartTrace();
    host.Control("reply 8099 class=0 data=616263 times=2");
    ASSERT_EQ(DbcRoundTrip(), SQL_SUCCESS);
    ASSERT_EQ(StmtRoundTrip(), SQL_SUCCESS);
    host.Answer(0x8099, std::string(5000, 'r'));
    ASSERT_EQ(StmtRoundTrip(ReplyInto::RowBuffer), SQL_SUCCESS);
    // and back out again afterwards
    host.Control("reply 8099 class=0");
    ASSERT_EQ(DbcRoundTrip(), SQL_SUCCESS);
    std::string log = Log();
    EXPECT_EQ(TraceDepths(log, "SendRequest: Function=0x8099"), (std::vector<int>{0, 0, 0, 0}))
        << log;
    for (const char* routine :
         {"VelmSQLReceiveDbc: Class=0, Length=3", "VelmReceiveSub: Class=0, Length=3",
          "VelmReceiveRest: Class=0, Length=5000"})
        EXPECT_EQ(TraceDepths(log, routine), std::vector<int>{1}) << routine << "\n" << log;
}

// Each case runs one statement round trip and checks the step it reports as failed and the single
// "Probe:" trace line it adds, if any; Success treats class 1 and class 3 replies as receive
// failures, while NotError accepts class 1 and SuccessOrNoData accepts class 3.
TEST_F(TransportTest, StatementRoundTripNamesTheStepThatFailedInItsResultAndTrace) {
    struct Case {
        const char* reply;  // nullptr: the send is refused, another reply being pending
        ReplyAccepted accepted;
        SQLRETURN rc;
        TripStep failed;
        const char* line;  // the one trace line the round trip adds, if any
    };
    const std::string error =
        Hex(std::string("1702\xFE"
                        "dup",
                        8));
    const Case cases[] = {
        {nullptr, ReplyAccepted::Success, SQL_ERROR, TripStep::Send, "Probe: send failed, sent"},
        {"class=0", ReplyAccepted::Success, SQL_SUCCESS, TripStep::None, nullptr},
        {"class=1 pos=1 data=", ReplyAccepted::Success, SQL_SUCCESS_WITH_INFO, TripStep::Receive,
         "Probe: Receive Error=1, received"},
        {"class=1 pos=1 data=", ReplyAccepted::NotError, SQL_SUCCESS_WITH_INFO, TripStep::None,
         nullptr},
        {"class=3", ReplyAccepted::Success, SQL_NO_DATA_FOUND, TripStep::Receive,
         "Probe: Receive Error=100, received"},
        {"class=3", ReplyAccepted::SuccessOrNoData, SQL_NO_DATA_FOUND, TripStep::None, nullptr},
        {"class=2 pos=1 data=", ReplyAccepted::SuccessOrNoData, SQL_ERROR, TripStep::Receive,
         "Probe: Receive Error=-1, received"},
    };
    StartTrace();
    for (const Case& c : cases) {
        if (c.reply) {
            std::string control = std::string("reply 8099 ") + c.reply;
            if (control.back() == '=') control += error;
            host.Control(control);
        } else {
            // Marking the statement as having a pending reply makes the connection refuse the
            // send, giving the TripStep::Send case without contacting the host.
            dbc->lpPendingStmt = stmt;
        }
        // Only trace text written after this offset belongs to the current case.
        size_t before = Log().size();
        dbc->lpSendBuf[0] = 0xFF;
        TripResult trip = ::StmtRoundTrip(stmt, 0x8099, 1, ReplyInto::Connection,
                                          {.api = "Probe",
                                           .accepted = c.accepted,
                                           .sendNote = ", sent",
                                           .receiveNote = ", received"});
        // Cleared right away so the next case's send is not refused too.
        dbc->lpPendingStmt = nullptr;
        const char* what = c.reply ? c.reply : "refused send";
        EXPECT_EQ(trip.rc, c.rc) << what;
        EXPECT_EQ(trip.failed, c.failed) << what;
        std::string added = Log().substr(before);
        size_t probe = added.find("Probe: ");
        if (!c.line) {
            EXPECT_EQ(probe, std::string::npos) << what << "\n" << added;
            continue;
        }
        ASSERT_NE(probe, std::string::npos) << what << "\n" << added;
        EXPECT_EQ(added.substr(probe, added.find('\n', probe) - probe), c.line) << added;
        // A second "Probe:" line would mean the trip traced its failure twice.
        EXPECT_EQ(added.find("Probe: ", probe + 1), std::string::npos) << added;
    }
}

// A note carries the caller's number (a parameter, a function code) into the failure line;
// it is formatted for the line alone.
TEST_F(TransportTest, RoundTripNotesShowTheirNumberInTheFailureLine) {
    StartTrace();
    const std::string error =
        Hex(std::string("1702\xFE"
                        "dup",
                        8));
    // The note formats are filled with noteValue, so 0x8099 prints as 32921 through %u and as
    // 0x8099 through 0x%04X.
    for (bool refused : {true, false}) {
        if (refused)
            dbc->lpPendingStmt = stmt;
        else
            host.Control("reply 8099 class=2 pos=1 data=" + error);
        size_t before = Log().size();
        dbc->lpSendBuf[0] = 0xFF;
        ::StmtRoundTrip(stmt, 0x8099, 1, ReplyInto::Connection,
                        {.api = "Probe",
                         .sendNote = ", ParamNbr=%u",
                         .receiveNote = ", Function=0x%04X",
                         .noteValue = 0x8099});
        dbc->lpPendingStmt = nullptr;
        std::string added = Log().substr(before);
        const char* line = refused ? "Probe: send failed, ParamNbr=32921"
                                   : "Probe: Receive Error=-1, Function=0x8099";
        EXPECT_NE(added.find(line), std::string::npos) << added;
    }
}

// Dropping the link mid-request gives 08S01 with a nonzero native code and a message starting with
// the checked prefix; a later connection send on the dead link fails the same way.
TEST_F(TransportTest, DroppedLinkIsACommunicationFailure) {
    host.Control("drop 8099");
    EXPECT_EQ(StmtRoundTrip(), SQL_ERROR);
    SQLINTEGER native = 0;
    std::string message;
    EXPECT_EQ(State(nullptr, nullptr, hstmt, &native, &message), "08S01");
    EXPECT_NE(native, 0);
    EXPECT_EQ(message.rfind("[Tamsgrove][WKZ] ", 0), 0u) << message;
    // a send on the dead link fails the same way, on the connection
    EXPECT_EQ(DbcRoundTrip(), SQL_ERROR);
    EXPECT_EQ(State(nullptr, hdbc, nullptr), "08S01");
}

// With AsyncEnable the receive returns SQL_STILL_EXECUTING while pieces of the split reply are
// still arriving; meanwhile any other request on the connection is refused with S1010, and the
// loop is capped at 1000 polls so a reply that never completes fails the test instead of hanging
// it.
TEST_F(TransportTest, AsynchronousFetchOfASplitReplyReturnsStillExecuting) {
    stmt->AsyncEnable = 1;
    std::string rows(6000, 'q');
    host.Control("split 8099 1000 40");
    host.Answer(0x8099, rows);
    dbc->lpSendBuf[0] = 0xFF;
    ASSERT_EQ(SendStmtRequest(stmt, 0x8099, 1), SQL_SUCCESS);
    int stillExecuting = 0;
    SQLRETURN rc;
    while ((rc = VelmAsyncReceiveFetch(stmt, ReplyInto::RowBuffer)) == SQL_STILL_EXECUTING) {
        ++stillExecuting;
        // nothing else may use the connection while the reply is arriving
        EXPECT_EQ(DbcRoundTrip(), SQL_ERROR);
        EXPECT_EQ(State(nullptr, hdbc, nullptr), "S1010");
        ASSERT_LT(stillExecuting, 1000);
    }
    EXPECT_EQ(rc, SQL_SUCCESS);
    EXPECT_GT(stillExecuting, 0);
    // The 6000 bytes must arrive whole in the row buffer, after which the connection takes
    // requests again.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(stmt->lpRowBuf), 6000), rows);
    host.Control("reply 8099 class=0");
    EXPECT_EQ(DbcRoundTrip(), SQL_SUCCESS);
}

// Dropping the statement while its reply is still arriving must clear lpPendingStmt; a pending
// statement left behind would get the new statement's request refused with S1010, as in the test
// above.
TEST_F(TransportTest, DroppingAStatementWithAPendingReplyFreesTheConnection) {
    stmt->AsyncEnable = 1;
    host.Control("split 8099 500 40");
    host.Answer(0x8099, std::string(3000, 'p'));
    dbc->lpSendBuf[0] = 0xFF;
    ASSERT_EQ(SendStmtRequest(stmt, 0x8099, 1), SQL_SUCCESS);
    ASSERT_EQ(VelmAsyncReceiveFetch(stmt, ReplyInto::RowBuffer), SQL_STILL_EXECUTING);
    EXPECT_EQ(SQLFreeStmt(hstmt, SQL_DROP), SQL_SUCCESS);
    hstmt = nullptr;
    EXPECT_EQ(dbc->lpPendingStmt, nullptr);
    ASSERT_EQ(SQLAllocStmt(hdbc, &hstmt), SQL_SUCCESS);
    // The fixture's stmt pointer is refreshed because the old record was freed by the drop.
    stmt = static_cast<StmtRecord*>(hstmt);
    host.Control("reply 8099 class=3");
    EXPECT_EQ(StmtRoundTrip(), SQL_NO_DATA_FOUND);
}

// ServerAllocStmt sends 0x8063 with the single byte 0xFF; the free then sends the plan number as
// text, the 0xFE separator and the body, e.g. plan 5 dropped at level 27 sends "5", 0xFE, "1",
// 0xFE to 0x806D, while at level 26 a close sends nothing and a drop goes to 0x802C.
TEST_F(TransportTest, AccessPlanRequestsHaveTheirExactBytesAtEachLevel) {
    struct Case {
        int16_t level;
        SQLUSMALLINT option;
        uint16_t function;  // 0: nothing is sent
        std::string body;
    };
    const Case cases[] = {
        {27, SQL_CLOSE, 0x806D, "0\xFE"},
        {27, SQL_DROP, 0x806D, "1\xFE"},
        {26, SQL_CLOSE, 0, ""},
        {26, SQL_DROP, 0x802C, "1\xFE"},
    };
    for (const Case& c : cases) {
        dbc->ServerVersion = c.level;
        host.Control("record clear");
        ASSERT_EQ(ServerAllocStmt(stmt), SQL_SUCCESS);
        int16_t plan = stmt->AccessPlan;
        ASSERT_GT(plan, 0);
        EXPECT_EQ(SQLFreeStmt(hstmt, c.option), SQL_SUCCESS);
        auto requests = host.Requests();
        ASSERT_EQ(requests.size(), c.function ? 2u : 1u) << c.level << "/" << c.option;
        EXPECT_EQ(requests[0].function, 0x8063);
        EXPECT_EQ(requests[0].data, std::string("\xFF", 1));
        if (c.function) {
            EXPECT_EQ(requests[1].function, c.function);
            EXPECT_EQ(requests[1].flag, 1);
            EXPECT_EQ(requests[1].data, std::to_string(plan) + "\xFE" + c.body);
        }
        if (c.option == SQL_CLOSE) {
            EXPECT_EQ(stmt->AccessPlan, plan);  // a close keeps the plan
            // A closed statement still holds its plan, so it is dropped at level 27 before the
            // next case allocates a fresh one.
            dbc->ServerVersion = 27;
            SQLFreeStmt(hstmt, SQL_DROP);
        }
        // the statement is gone after a drop
        ASSERT_EQ(SQLAllocStmt(hdbc, &hstmt), SQL_SUCCESS);
        stmt = static_cast<StmtRecord*>(hstmt);
    }
}

TEST_F(TransportTest, SendOnAClosedSessionStoresTheNetworkStatus) {
    // Once the test closes the session itself, the next send fails with 08S01 and the network
    // library's status as the native code; Session is zeroed afterwards.
    MqcDisconnect(dbc->Session);
    EXPECT_EQ(ServerAllocStmt(stmt), SQL_ERROR);
    SQLINTEGER native = 0;
    EXPECT_EQ(State(nullptr, nullptr, hstmt, &native), "08S01");
    EXPECT_EQ(native, WKZ_INVALID_SESSION);
    dbc->Session = 0;
}

// Every call whose request waits in the connection-level receive, on a host that stops
// answering that request.
class ConnectionLevelRequestTest : public testsupport::ConnectedSession {};

// For each call the host is told not to answer its function; with a one-second query time-out the
// call must return SQL_ERROR after at least 900 ms, and FinishesWithin disconnects the session if
// the call is still blocked at the hang bound, so a hang fails the test rather than stopping it.
TEST_F(ConnectionLevelRequestTest, GivesUpAfterTheConnectionsQueryTimeout) {
    using testsupport::Text;
    SQLCHAR text[64];
    SQLSMALLINT length = 0;
    SQLINTEGER value = 0;
    SQLLEN option = 0;  // a statement option is read as a whole SQLLEN
    struct Case {
        const char* function;
        std::function<SQLRETURN()> call;
        bool onStatement;  // where the call stores its diagnostic
        const char* state;
    };
    const Case cases[] = {
        {"8030", [&] { return SQLGetInfo(hdbc, SQL_DBMS_NAME, text, sizeof text, &length); }, false,
         "S1T00"},
        {"8032", [&] { return SQLTransact(henv, hdbc, SQL_COMMIT); }, false, "S1T00"},
        {"8034", [&] { return SQLSetConnectOption(hdbc, SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_ON); },
         false, "S1T00"},
        {"8033", [&] { return SQLGetConnectOption(hdbc, SQL_AUTOCOMMIT, &value); }, false, "S1T00"},
        {"8069",
         [&] { return SQLNativeSql(hdbc, Text("SELECT 1"), SQL_NTS, text, sizeof text, &value); },
         false, "S1T00"},
        {"8028", [&] { return SQLPrepare(hstmt, Text("SELECT 1"), SQL_NTS); }, true, "S1T00"},
        {"8062", [&] { return SQLGetStmtOption(hstmt, SQL_CURSOR_TYPE, &option); }, true, "S1T00"},
        // the cursor name's own mapping of a failed receive
        {"8066", [&] { return SQLGetCursorName(hstmt, text, sizeof text, &length); }, true,
         "R1002"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(SQLSetConnectOption(hdbc, SQL_QUERY_TIMEOUT, 1), SQL_SUCCESS);
        dbc->PacketSize = 4096;  // the packet-size step follows every prepare
        host.Control(std::string("noreply ") + c.function);
        SQLRETURN rc = SQL_SUCCESS;
        auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(testsupport::FinishesWithin(
            testsupport::kHangBound, [&] { rc = c.call(); }, [&] { MqcDisconnect(dbc->Session); }))
            << c.function << " waits for ever";
        auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(rc, SQL_ERROR) << c.function;
        EXPECT_GE(waited, std::chrono::milliseconds(900)) << c.function;
        EXPECT_EQ(c.onStatement ? StmtState() : DbcState(), c.state) << c.function;

        // the connection goes on: the same call is answered
        host.Control("clear");
        // After "clear" the host answers again and the same call must succeed on the same
        // connection, showing the timed-out wait left it usable; the statement is closed between
        // cases.
        EXPECT_TRUE(SQL_SUCCEEDED(c.call())) << c.function << " " << StmtState() << DbcState();
        SQLFreeStmt(hstmt, SQL_CLOSE);
    }
}

// Zero or negative seconds mean no limit; others are multiplied by 1000 and clamped, so 5000000 s,
// which would be 5000000000 ms and past the 32-bit range, becomes 0xFFFFFFFE, as does INT32_MAX.
TEST(QueryWait, SecondsBecomeClampedMilliseconds) {
    EXPECT_EQ(QueryWaitMillis(0), WKZ_WAIT_FOREVER);
    EXPECT_EQ(QueryWaitMillis(-3), WKZ_WAIT_FOREVER);
    EXPECT_EQ(QueryWaitMillis(2), 2000u);
    EXPECT_EQ(QueryWaitMillis(5000000), 0xFFFFFFFEu);
    EXPECT_EQ(QueryWaitMillis(INT32_MAX), 0xFFFFFFFEu);
}

}  // namespace
