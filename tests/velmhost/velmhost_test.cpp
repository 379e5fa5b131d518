// velmhost as the driver's tests meet it: a real process on 127.0.0.1, spoken to with raw
// frames and steered through its control port.
#include "protocol/host_protocol.h"
#include "tests/support/bounded_call.h"
#include "tests/support/host_emulator.h"
#include "tests/support/temp_dir.h"
#include "tests/velmhost/velmhost_client.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace testsupport;

constexpr uint16_t kUnknown = 0x8099;

const ByteVec kAllocateBody{0xFF};
const ByteVec kSuccess{0x00, 0x00, 0x00};
const ByteVec kError{0x02, 0x00, 0x01};

// The error data layout: decimal host error number, 0xFE, message, NUL.
ByteVec HostErrorData(const std::string& number, const std::string& message) {
    ByteVec out = Text(number);
    out.push_back(0xFE);
    out.insert(out.end(), message.begin(), message.end());
    out.push_back(0x00);
    return out;
}

// The host error number at the front of class-2 data, checked for the layout around it.
std::string HostErrorNumber(const Reply& reply) {
    auto fe = std::find(reply.data.begin(), reply.data.end(), 0xFE);
    EXPECT_NE(fe, reply.data.end()) << "no 0xFE after the number";
    EXPECT_TRUE(!reply.data.empty() && reply.data.back() == 0x00) << "no closing NUL";
    return std::string(reply.data.begin(), fe);
}

// Allocates a plan and returns its number; 0 when the reply was not a success with one byte.
int Allocate(FrameClient& client) {
    Reply reply = client.Call(HostFn::kAllocStmt, kAllocateBody);
    EXPECT_EQ(reply.qualifier, kSuccess);
    if (reply.qualifier != kSuccess || reply.data.size() != 1) {
        ADD_FAILURE() << "allocation did not succeed with one byte";
        return 0;
    }
    return reply.data[0];
}

long ElapsedMs(Clock::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<milliseconds>(Clock::now() - since).count());
}

// A reply held back on purpose (delay, late): long enough that what the test does meanwhile
// ends well within it, on a busy machine under the sanitizers too.
constexpr long kHeldMs = 2000;

// Polls a control until it gives the expected single line, within the must-happen time.
bool ControlReaches(HostEmulator& host, const std::string& command, const std::string& line) {
    return host.ControlReaches(command, line, kMustHappen);
}

// One host with one user and one session logged on.
class VelmhostSession : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(client.Logon("alice,secret", "acct"), 0); }

    HostEmulator host{{"--user", "alice:secret"}};
    FrameClient client{host.port()};
};

// --- start and end -------------------------------------------------------------------------

TEST(VelmhostStart, FirstLineNamesTheTwoPortsItListensOn) {
    HostEmulator host;
    EXPECT_EQ(host.first_line(), "velmhost port=" + std::to_string(host.port()) +
                                     " control=" + std::to_string(host.control_port()));
    EXPECT_NE(host.port(), host.control_port());
    EXPECT_TRUE(host.Control("ping").empty());
    FrameClient client(host.port());
    EXPECT_EQ(client.Logon("anyone", "any"), 0);
}

TEST(VelmhostStart, UnusableCommandLineStopsBeforeTheFirstLine) {
    testsupport::TempDir dir;
    const std::vector<std::string> cases[] = {
        {"--bogus"},
        {"--port"},
        {"--port", "x1"},
        {"--level", "70000"},
        {"--user", "nocolon"},
        {"--user", ":pw"},
        {"--user", "a:1", "--user", "a:2"},
        {"--database", "DEMO"},
        {"--database", "DEMO=" + dir / "missing/folder/demo.db"},
        {"--fetch-bytes", "0"},
        {"--fetch-bytes", "16777217"},
    };
    for (const auto& args : cases) {
        // stdin from /dev/null: a command line that is wrongly accepted ends at once anyway.
        std::string command = "'" + HostEmulator::Program() + "'";
        for (const std::string& arg : args) command += " '" + arg + "'";
        command += " --port 0 --control-port 0 --exit-on-stdin-eof </dev/null >'" + dir / "out" +
                   "' 2>/dev/null";
        int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status)) << command;
        EXPECT_EQ(WEXITSTATUS(status), 2) << command;
        EXPECT_EQ(testsupport::ReadFile(dir / "out"), "") << command;
    }
}

TEST(VelmhostStart, DatabaseFileIsOpenedAtStartAndServesItsSystem) {
    testsupport::TempDir dir;
    HostEmulator host({"--database", "DEMO=" + dir / "demo.db"});
    EXPECT_TRUE(testsupport::FileExists(dir / "demo.db"));
    FrameClient client(host.port());
    EXPECT_EQ(client.Logon("u", "a", "SQLSRVR", "demo"), 0);  // system names ignore case
    EXPECT_EQ(Allocate(client), 1);
}

TEST(VelmhostStart, EndsCleanlyOnSignalsAndOnEndOfStdinEvenWithBusySessions) {
    enum class Ending { Term, Int, StdinEof };
    for (Ending ending : {Ending::Term, Ending::Int, Ending::StdinEof}) {
        HostEmulator host;
        FrameClient idle(host.port()), busy(host.port());
        ASSERT_EQ(idle.Logon("u", "a"), 0);
        ASSERT_EQ(busy.Logon("u", "a"), 0);
        // One session waits out a long delay and a split with long pauses (ten minutes each,
        // far beyond the wait for the exit); neither may hold the exit up.
        host.Control("record on");
        host.Control("delay 8063 600000 session=2");
        host.Control("split 8099 1 600000 session=1");
        busy.SendRequest(HostFn::kAllocStmt, kAllocateBody);
        idle.SendRequest(kUnknown, {});
        ASSERT_TRUE(Eventually([&] { return host.Requests().size() == 2; }, kMustHappen));
        std::optional<int> status;
        if (ending == Ending::Term) status = host.SignalAndWait(SIGTERM, kMustHappen);
        if (ending == Ending::Int) status = host.SignalAndWait(SIGINT, kMustHappen);
        if (ending == Ending::StdinEof) status = host.CloseStdinAndWait(kMustHappen);
        ASSERT_TRUE(status.has_value()) << static_cast<int>(ending);
        EXPECT_EQ(*status, 0) << static_cast<int>(ending);
        EXPECT_TRUE(busy.WaitClosed());
    }
}

// --- logon ---------------------------------------------------------------------------------

TEST(VelmhostLogon, ChecksUserAccountServerAndVersion) {
    HostEmulator host({"--user", "alice:secret", "--user", "bob:", "--user", "dave:x,y", "--user",
                       "erin:p:q", "--account", "acct:apw", "--account", "open:"});
    struct Case {
        const char* user;
        const char* account;
        const char* server;
        uint8_t version;
        uint16_t ack;
    };
    const Case cases[] = {
        {"alice,secret", "acct,apw", "SQLSRVR", 1, 0},
        {"alice,secret", "acct,apw", "KXASRVR", 1, 0},
        {"bob", "open", "SQLSRVR", 1, 0},
        {"bob,", "open,", "SQLSRVR", 1, 0},         // an empty password either way
        {"dave,x,y", "acct,apw", "SQLSRVR", 1, 0},  // only the first comma separates
        {"erin,p:q", "acct,apw", "SQLSRVR", 1, 0},
        {"alice,wrong", "acct,apw", "SQLSRVR", 1, 0x1003},
        {"alice", "acct,apw", "SQLSRVR", 1, 0x1003},
        {"ALICE,secret", "acct,apw", "SQLSRVR", 1, 0x1003},
        {"zed,secret", "acct,apw", "SQLSRVR", 1, 0x1003},
        {"bob,x", "open", "SQLSRVR", 1, 0x1003},
        {"dave,x", "acct,apw", "SQLSRVR", 1, 0x1003},
        {"", "acct,apw", "SQLSRVR", 1, 0x1003},
        {"alice,secret", "acct,bad", "SQLSRVR", 1, 0x1004},
        {"alice,secret", "acct", "SQLSRVR", 1, 0x1004},
        {"alice,secret", "other,apw", "SQLSRVR", 1, 0x1004},
        {"alice,secret", "acct,apw", "OTHERSRV", 1, 0x1005},
        {"alice,secret", "acct,apw", "sqlsrvr", 1, 0x1005},
        {"alice,secret", "acct,apw", "", 1, 0x1005},
        {"alice,secret", "acct,apw", "SQLSRVR", 2, 0x1008},
        {"alice,secret", "acct,apw", "SQLSRVR", 0, 0x1008},
        // the user is judged first, the account next, the server process last
        {"alice,wrong", "acct,bad", "OTHERSRV", 1, 0x1003},
        {"alice,secret", "acct,bad", "OTHERSRV", 1, 0x1004},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user) + " / " + c.account + " / " + c.server + " v" +
                     std::to_string(c.version));
        FrameClient client(host.port());
        EXPECT_EQ(client.Logon(c.user, c.account, c.server, "DEMO", c.version), c.ack);
        if (c.ack == 0)
            EXPECT_EQ(Allocate(client), 1);
        else
            EXPECT_TRUE(client.WaitClosed());
    }
    // The passwords were judged above from velmhost's own copy; its command line no longer
    // shows them.
    std::string cmdline = ReadFile("/proc/" + std::to_string(host.pid()) + "/cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    EXPECT_NE(cmdline.find(" --user alice:****** --user bob: --user dave:*** --user erin:*** "
                           "--account acct:*** --account open: "),
              std::string::npos)
        << cmdline;
    EXPECT_EQ(cmdline.find(":secret"), std::string::npos) << cmdline;
}

TEST(VelmhostLogon, WhatIsNotConfiguredAcceptsAnyone) {
    HostEmulator anyone;
    FrameClient first(anyone.port());
    EXPECT_EQ(first.Logon("who,ever", "any,thing"), 0);

    HostEmulator usersOnly({"--user", "alice:secret"});
    FrameClient second(usersOnly.port());
    EXPECT_EQ(second.Logon("alice,secret", "whatever,pw"), 0);
}

// --- access plans --------------------------------------------------------------------------

TEST_F(VelmhostSession, PlansCountUpFromOneAndDroppedNumbersComeBack) {
    EXPECT_EQ(Allocate(client), 1);
    EXPECT_EQ(Allocate(client), 2);
    EXPECT_EQ(Allocate(client), 3);

    struct Case {
        uint16_t function;
        ByteVec body;
        int freed;
    };
    const Case drops[] = {
        {HostFn::kDropPlan, Fields({"2", "1"}), 2},
        {HostFn::kClosePlan, Fields({"3", "1"}), 3},
        {HostFn::kDropPlan, Fields({"1"}), 1},
    };
    for (const Case& c : drops) {
        Reply reply = client.Call(c.function, c.body);
        EXPECT_EQ(reply.qualifier, kSuccess);
        EXPECT_TRUE(reply.data.empty());
        EXPECT_EQ(Allocate(client), c.freed) << std::hex << c.function;
    }
    EXPECT_EQ(Allocate(client), 4);
}

TEST_F(VelmhostSession, ClosingAPlanKeepsIt) {
    EXPECT_EQ(Allocate(client), 1);
    Reply reply = client.Call(HostFn::kClosePlan, Fields({"1", "0"}));
    EXPECT_EQ(reply.qualifier, kSuccess);
    EXPECT_TRUE(reply.data.empty());
    EXPECT_EQ(Allocate(client), 2);
    client.Call(HostFn::kClosePlan, Fields({"1", "1"}));
    EXPECT_EQ(Allocate(client), 1);
}

TEST_F(VelmhostSession, DroppingOrClosingAnUnknownPlanSucceeds) {
    EXPECT_EQ(Allocate(client), 1);
    const std::pair<uint16_t, ByteVec> cases[] = {
        {HostFn::kDropPlan, Fields({"9", "1"})},    {HostFn::kDropPlan, Fields({"999"})},
        {HostFn::kDropPlan, Fields({"0", "1"})},    {HostFn::kClosePlan, Fields({"200", "1"})},
        {HostFn::kClosePlan, Fields({"200", "0"})},
    };
    for (const auto& [function, body] : cases) {
        Reply reply = client.Call(function, body);
        EXPECT_EQ(reply.qualifier, kSuccess);
        EXPECT_TRUE(reply.data.empty());
    }
    EXPECT_EQ(Allocate(client), 2);  // plan 1 was left alone
}

TEST_F(VelmhostSession, AllTwoHundredFiftyFivePlansThenAHostError) {
    std::set<int> numbers;
    for (int i = 0; i < 255; ++i) numbers.insert(Allocate(client));
    EXPECT_EQ(numbers.size(), 255u);
    EXPECT_EQ(*numbers.begin(), 1);
    EXPECT_EQ(*numbers.rbegin(), 255);

    Reply full = client.Call(HostFn::kAllocStmt, kAllocateBody);
    EXPECT_EQ(full.qualifier, kError);
    EXPECT_EQ(HostErrorNumber(full), "1997");

    client.Call(HostFn::kDropPlan, Fields({"77", "1"}));
    EXPECT_EQ(Allocate(client), 77);
}

// --- other requests ------------------------------------------------------------------------

TEST_F(VelmhostSession, UnknownFunctionGetsClass2WithTheHostErrorLayout) {
    Reply reply = client.Call(kUnknown, Text("abc"), 1);
    EXPECT_EQ(reply.function, kUnknown);
    EXPECT_EQ(reply.flag, 1);
    EXPECT_EQ(reply.qualifier, kError);
    EXPECT_EQ(reply.data, HostErrorData("1999", "Request 0x8099 is not supported"));
    EXPECT_EQ(Allocate(client), 1);
}

TEST_F(VelmhostSession, MalformedBodiesGetClass2AndTheSessionGoesOn) {
    const std::pair<uint16_t, ByteVec> cases[] = {
        {HostFn::kAllocStmt, {}},
        {HostFn::kAllocStmt, {0x00}},
        {HostFn::kAllocStmt, {0xFF, 0xFF}},
        {HostFn::kDropPlan, {}},
        {HostFn::kDropPlan, Text("1")},  // no closing 0xFE
        {HostFn::kDropPlan, Fields({"x"})},
        {HostFn::kDropPlan, Fields({"-1"})},
        {HostFn::kDropPlan, Fields({"4294967296"})},
        {HostFn::kDropPlan, Fields({"1", "1", "1"})},
        {HostFn::kDropPlan, Fields({"1", ""})},
        {HostFn::kClosePlan, Fields({"1"})},
        {HostFn::kClosePlan, Fields({"1", "2"})},
        {HostFn::kClosePlan, Fields({" 1", "0"})},
        {HostFn::kClosePlan, Fields({"", "0"})},
        {HostFn::kClosePlan,
         [] {
             ByteVec body = Fields({"1", "0"});
             body.push_back('x');
             return body;
         }()},
    };
    for (const auto& [function, body] : cases) {
        SCOPED_TRACE(std::to_string(function) + " " + std::string(body.begin(), body.end()));
        Reply reply = client.Call(function, body);
        EXPECT_EQ(reply.qualifier, kError);
        EXPECT_EQ(HostErrorNumber(reply), "1998");
    }
    EXPECT_EQ(Allocate(client), 1);  // no malformed allocation took a plan
}

TEST_F(VelmhostSession, RequestsInPiecesAndBackToBackAreAnsweredInOrder) {
    ByteVec frame = RequestFrame(1, HostFn::kAllocStmt, kAllocateBody);
    for (uint8_t byte : frame) {
        client.Send({byte});
        std::this_thread::sleep_for(milliseconds(2));
    }
    auto first = client.ReadReply();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->sequence, 1u);
    EXPECT_EQ(first->data, ByteVec{1});

    ByteVec both = RequestFrame(2, HostFn::kAllocStmt, kAllocateBody);
    ByteVec second = RequestFrame(3, kUnknown, {});
    both.insert(both.end(), second.begin(), second.end());
    client.Send(both);
    auto a = client.ReadReply();
    auto b = client.ReadReply();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->sequence, 2u);
    EXPECT_EQ(a->data, ByteVec{2});
    EXPECT_EQ(b->sequence, 3u);
    EXPECT_EQ(b->function, kUnknown);
}

// --- controls ------------------------------------------------------------------------------

TEST_F(VelmhostSession, ReplyControlAnswersWithExactlyTheGivenBytes) {
    struct Case {
        std::string control;
        uint16_t function;
        ByteVec qualifier;
        ByteVec data;
    };
    const Case cases[] = {
        {"reply 8063 class=2 data=31373032FE647570FE6B657900",
         HostFn::kAllocStmt,
         {2, 0, 1},
         HostErrorData("1702", "dup\xFEkey")},
        {"reply 8099 qual=030000AA data=", kUnknown, {3, 0, 0, 0xAA}, {}},
        {"reply 8063 class=1 pos=5 data=00ff", HostFn::kAllocStmt, {1, 0, 5}, {0x00, 0xFF}},
        {"reply 0x806d class=3", HostFn::kClosePlan, {3, 0, 0}, {}},
        {"reply * class=0 qual= data=07", HostFn::kDropPlan, {}, {7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.control);
        host.Control(c.control);
        Reply reply = client.Call(c.function, kAllocateBody, 9);
        EXPECT_EQ(reply.function, c.function);
        EXPECT_EQ(reply.flag, 9);
        EXPECT_EQ(reply.qualifier, c.qualifier);
        EXPECT_EQ(reply.data, c.data);
    }
    // The handler did not run for a replaced reply: no plan was taken.
    EXPECT_EQ(Allocate(client), 1);
}

TEST_F(VelmhostSession, ControlsOfOneKindQueueInOrderEachWithItsOwnCount) {
    host.Control("reply 8063 class=3 times=2");
    host.Control("reply 8063 class=2 data=01");
    host.Control("reply 806D class=3");
    EXPECT_EQ(client.Call(HostFn::kAllocStmt, kAllocateBody).qualifier, (ByteVec{3, 0, 0}));
    EXPECT_EQ(client.Call(HostFn::kAllocStmt, kAllocateBody).qualifier, (ByteVec{3, 0, 0}));
    Reply third = client.Call(HostFn::kAllocStmt, kAllocateBody);
    EXPECT_EQ(third.qualifier, kError);
    EXPECT_EQ(third.data, ByteVec{1});
    EXPECT_EQ(Allocate(client), 1);
    EXPECT_EQ(client.Call(HostFn::kClosePlan, Fields({"1", "0"})).qualifier, (ByteVec{3, 0, 0}));
}

TEST_F(VelmhostSession, DelayAnswersLaterAndReadsNothingMeanwhile) {
    host.Control("record on");
    host.Control("delay 8063 " + std::to_string(kHeldMs));
    auto since = Clock::now();
    // Both in one piece, so the newer one waits in the host's buffer, not in the socket.
    ByteVec both = RequestFrame(1, HostFn::kAllocStmt, kAllocateBody);
    ByteVec newer = RequestFrame(2, kUnknown, {});
    both.insert(both.end(), newer.begin(), newer.end());
    client.Send(both);
    // A busy host has not looked at the newer request yet, nor does it while it holds the
    // answer to the first.
    ASSERT_TRUE(Eventually([&] { return !host.Requests().empty(); }, kMustHappen));
    std::this_thread::sleep_for(kMustNotHappen);
    EXPECT_EQ(host.Requests().size(), 1u);
    auto first = client.ReadReply();
    ASSERT_TRUE(first);
    EXPECT_GE(ElapsedMs(since), kHeldMs);
    EXPECT_EQ(first->sequence, 1u);
    EXPECT_EQ(first->data, ByteVec{1});
    auto second = client.ReadReply();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->sequence, 2u);
}

TEST_F(VelmhostSession, NoReplyLeavesOneRequestUnansweredAndTheNextIsAnswered) {
    host.Control("noreply 8063");
    client.SendRequest(HostFn::kAllocStmt, kAllocateBody);
    EXPECT_FALSE(client.ReadReply(kMustNotHappen));
    uint32_t next = client.SendRequest(HostFn::kAllocStmt, kAllocateBody);
    auto reply = client.ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->sequence, next);
    EXPECT_EQ(reply->data, ByteVec{1});  // the unanswered request took no plan
    EXPECT_FALSE(client.ReadReply(kMustNotHappen));
}

TEST_F(VelmhostSession, LateReplyArrivesWithItsOldSequenceBeforeTheNewerOne) {
    host.Control("record on");
    host.Control("late 8063 " + std::to_string(kHeldMs));
    auto since = Clock::now();
    client.SendRequest(HostFn::kAllocStmt, kAllocateBody);
    client.SendRequest(HostFn::kAllocStmt, kAllocateBody);
    // Unlike a delay, the host goes on reading while the old answer waits.
    EXPECT_TRUE(Eventually([&] { return host.Requests().size() >= 2; }, kMustHappen));
    EXPECT_EQ(host.Requests().size(), 2u);
    EXPECT_LT(ElapsedMs(since), kHeldMs);

    auto old = client.ReadReply();
    ASSERT_TRUE(old);
    EXPECT_GE(ElapsedMs(since), kHeldMs);
    EXPECT_EQ(old->sequence, 1u);
    EXPECT_EQ(old->data, ByteVec{1});
    auto newer = client.ReadReply();
    ASSERT_TRUE(newer);
    EXPECT_EQ(newer->sequence, 2u);
    EXPECT_EQ(newer->data, ByteVec{2});
}

TEST_F(VelmhostSession, SplitReplyArrivesInPiecesAndWhole) {
    Reply whole = client.Call(kUnknown, Text("abc"));
    const size_t frameSize = 4 + 13 + whole.qualifier.size() + whole.data.size();
    const long pauses = static_cast<long>((frameSize + 6) / 7 - 1);
    host.Control("split 8099 7 15");
    auto since = Clock::now();
    Reply split = client.Call(kUnknown, Text("abc"));
    EXPECT_GE(ElapsedMs(since), pauses * 15);
    EXPECT_GT(client.last_frame_reads(), 1);
    EXPECT_EQ(split.qualifier, whole.qualifier);
    EXPECT_EQ(split.data, whole.data);
}

TEST_F(VelmhostSession, ControlsOfDifferentKindsCombineOnOneRequest) {
    host.Control("reply 8063 class=2 data=414243");
    host.Control("split 8063 4 5");
    host.Control("delay 8063 60");
    auto since = Clock::now();
    Reply reply = client.Call(HostFn::kAllocStmt, kAllocateBody);
    EXPECT_GE(ElapsedMs(since), 60 + 5 * 5);
    EXPECT_GT(client.last_frame_reads(), 1);
    EXPECT_EQ(reply.qualifier, kError);
    EXPECT_EQ(reply.data, Text("ABC"));
}

TEST_F(VelmhostSession, UnansweredRequestsLeaveOtherControlsForLaterOnes) {
    host.Control("noreply 8063");
    host.Control("reply 8063 class=3");
    client.SendRequest(HostFn::kAllocStmt, kAllocateBody);
    EXPECT_FALSE(client.ReadReply(kMustNotHappen));
    EXPECT_EQ(client.Call(HostFn::kAllocStmt, kAllocateBody).qualifier, (ByteVec{3, 0, 0}));
}

TEST_F(VelmhostSession, DropClosesTheLinkInsteadOfAnswering) {
    host.Control("drop 8063");
    EXPECT_EQ(host.Control("sessions"), std::vector<std::string>{"1"});
    client.SendRequest(HostFn::kAllocStmt, kAllocateBody);
    EXPECT_TRUE(client.WaitClosed());
    EXPECT_TRUE(ControlReaches(host, "sessions", "0"));

    FrameClient next(host.port());
    ASSERT_EQ(next.Logon("alice,secret", "acct"), 0);
    EXPECT_EQ(Allocate(next), 1);  // the drop was used up
}

// A control with skip=N lets N matching requests pass; hangup answers and then closes.
TEST_F(VelmhostSession, HangupAfterSkippedRequestsAnswersThenClosesTheLink) {
    host.Control("hangup 8063 skip=2");
    EXPECT_EQ(Allocate(client), 1);
    EXPECT_EQ(Allocate(client), 2);
    EXPECT_EQ(Allocate(client), 3);  // answered, then the link closes
    EXPECT_TRUE(client.WaitClosed());
    EXPECT_TRUE(ControlReaches(host, "sessions", "0"));

    FrameClient next(host.port());
    ASSERT_EQ(next.Logon("alice,secret", "acct"), 0);
    host.Control("drop 8063 skip=1");
    EXPECT_EQ(Allocate(next), 1);
    next.SendRequest(HostFn::kAllocStmt, kAllocateBody);
    EXPECT_TRUE(next.WaitClosed());
}

TEST_F(VelmhostSession, ClearForgetsPendingControls) {
    host.Control("noreply * times=5");
    host.Control("drop 8063");
    host.Control("clear");
    EXPECT_EQ(Allocate(client), 1);
}

TEST_F(VelmhostSession, ControlsNamingAnotherSessionLeaveThisOneAlone) {
    FrameClient second(host.port());
    ASSERT_EQ(second.Logon("alice,secret", "acct"), 0);
    host.Control("reply * class=3 session=2");
    EXPECT_EQ(Allocate(client), 1);
    EXPECT_EQ(second.Call(HostFn::kAllocStmt, kAllocateBody).qualifier, (ByteVec{3, 0, 0}));
}

TEST(VelmhostControl, BadCommandsAreRefusedAndLeaveNothingBehind) {
    HostEmulator host;
    const std::string tooLongQual = "reply 8063 qual=" + std::string(512, 'A');
    const std::string cases[] = {
        "",
        "bogus",
        "REPLY 8063 class=0",
        "reply 8063",
        "reply 8063 class=256",
        "reply 8063 class=x",
        "reply 8063 class=2 data=ABC",
        "reply 8063 class=2 data=ZZ",
        "reply 18063 class=0",
        "reply 0x class=0",
        "reply 8063 class=0 color=red",
        "reply 8063 class=0 class=1",
        "reply class=0",
        "reply 8063 class=0 times=0",
        "reply 8063 class=0 session=0",
        tooLongQual,
        "delay 8063",
        "delay 8063 abc",
        "delay 8063 10 20",
        "delay 8063 999999999",
        "late * -5",
        "split 8063 0 5",
        "split 8063 5",
        "noreply 8063 times=0",
        "noreply 8063 pos=1",
        "drop",
        "record maybe",
        "record",
        "level 70000",
        "sessions now",
        "ping pong",
        "readahead maybe",
        "readahead",
    };
    for (const std::string& line : cases) {
        testsupport::ControlResponse response = host.TryControl(line);
        EXPECT_FALSE(response.ok) << line;
        EXPECT_FALSE(response.error.empty()) << line;
    }
    EXPECT_THROW(host.Control("bogus"), HostEmulatorError);
    // Windows-style line ends and lowercase hex are fine.
    EXPECT_TRUE(host.TryControl("ping\r").ok);
    EXPECT_TRUE(host.TryControl("level 30").ok);

    FrameClient client(host.port());
    ASSERT_EQ(client.Logon("u", "a"), 0);
    EXPECT_EQ(Allocate(client), 1);
    EXPECT_EQ(client.Call(kUnknown, {}).data,
              HostErrorData("1999", "Request 0x8099 is not supported"));
}

TEST(VelmhostControl, SessionsCountsOpenSessionsUntilDisconnectOrEndOfLink) {
    HostEmulator host;
    EXPECT_EQ(host.Control("sessions"), std::vector<std::string>{"0"});
    auto first = std::make_unique<FrameClient>(host.port());
    FrameClient second(host.port()), refused(host.port());
    ASSERT_EQ(first->Logon("u", "a"), 0);
    ASSERT_EQ(second.Logon("u", "a"), 0);
    ASSERT_EQ(refused.Logon("u", "a", "NOSUCH"), 0x1005);
    EXPECT_EQ(host.Control("sessions"), std::vector<std::string>{"2"});
    second.Disconnect();
    EXPECT_TRUE(second.WaitClosed());
    EXPECT_TRUE(ControlReaches(host, "sessions", "1"));
    first.reset();
    EXPECT_TRUE(ControlReaches(host, "sessions", "0"));
}

// --- record --------------------------------------------------------------------------------

TEST_F(VelmhostSession, RecordHoldsSessionFunctionFlagAndDataOfEachRequest) {
    host.Control("record on");
    client.Call(HostFn::kAllocStmt, kAllocateBody, 1);
    client.Call(HostFn::kDropPlan, Fields({"1", "1"}), 0);
    client.Call(kUnknown, {}, 7);
    client.SendRequest(0x1234, {0x00, 0xab}, 255, {0x01, 0x02});  // the qualifier is not kept
    ASSERT_TRUE(client.ReadReply());

    EXPECT_EQ(host.Control("requests"),
              (std::vector<std::string>{"1 8063 1 FF", "1 802C 0 31FE31FE", "1 8099 7",
                                        "1 1234 255 00AB"}));
    auto recorded = host.Requests();
    ASSERT_EQ(recorded.size(), 4u);
    EXPECT_EQ(recorded[1].session, 1);
    EXPECT_EQ(recorded[1].function, HostFn::kDropPlan);
    EXPECT_EQ(recorded[1].flag, 0);
    EXPECT_EQ(recorded[1].data, std::string("1\xFE"
                                            "1\xFE"));
    EXPECT_TRUE(recorded[2].data.empty());
}

TEST_F(VelmhostSession, RecordOffStopsItAndClearEmptiesIt) {
    EXPECT_TRUE(host.Requests().empty());  // off unless asked for
    host.Control("record on");
    client.Call(HostFn::kAllocStmt, kAllocateBody);
    host.Control("record off");
    client.Call(kUnknown, {});
    EXPECT_EQ(host.Control("requests"), std::vector<std::string>{"1 8063 1 FF"});
    host.Control("record clear");
    EXPECT_TRUE(host.Requests().empty());
}

TEST(VelmhostRecord, RecordingFromTheStartKeepsUnansweredAndDroppedRequests) {
    HostEmulator host({"--record"});
    host.Control("noreply 8063");
    host.Control("drop 806D");
    FrameClient client(host.port());
    ASSERT_EQ(client.Logon("u", "a"), 0);
    client.SendRequest(HostFn::kAllocStmt, kAllocateBody);
    client.SendRequest(HostFn::kClosePlan, Fields({"1", "0"}));
    EXPECT_TRUE(client.WaitClosed());
    EXPECT_EQ(host.Control("requests"),
              (std::vector<std::string>{"1 8063 1 FF", "1 806D 1 31FE30FE"}));
}

// --- broken frames and many sessions -------------------------------------------------------

TEST(VelmhostFrames, MalformedFrameEndsOnlyItsOwnSession) {
    HostEmulator host;
    FrameClient bystander(host.port());
    ASSERT_EQ(bystander.Logon("u", "a"), 0);

    auto raw = [](std::initializer_list<uint8_t> bytes) { return ByteVec(bytes); };
    ByteVec shortData = RequestFrame(1, HostFn::kAllocStmt, Text("abc"));
    shortData[4 + 1 + 8] = 10;  // data length 10, three bytes follow
    ByteVec longer = RequestFrame(1, HostFn::kAllocStmt, kAllocateBody);
    longer.push_back(0);
    longer[0] += 1;
    ByteVec qualTooLong = RequestFrame(1, HostFn::kAllocStmt, {});
    qualTooLong[4 + 1 + 7] = 200;

    struct Case {
        const char* name;
        ByteVec bytes;
        bool loggedOn;  // before the logon the host still answers with a CONNECT_ACK
    };
    const Case cases[] = {
        {"length over 64 MiB", raw({0x01, 0x00, 0x00, 0x04, 3}), true},
        {"length 0", raw({0, 0, 0, 0}), true},
        {"type 9", Frame(9, {}), true},
        {"type 0", Frame(0, {1, 2}), true},
        {"CONNECT_ACK from a client", Frame(2, {0, 0}), true},
        {"REPLY from a client", Frame(4, {}), true},
        {"data shorter than its length", shortData, true},
        {"qualifier longer than the frame", qualTooLong, true},
        {"bytes after the data", longer, true},
        {"DISCONNECT with a body", Frame(5, {0}), true},
        {"a second CONNECT", ConnectFrame("u", "a"), true},
        {"REQUEST before the logon", RequestFrame(1, HostFn::kAllocStmt, kAllocateBody), false},
        {"CONNECT cut short", Frame(1, {1, 4, 0, 'D', 'E'}), false},
        {"CONNECT with bytes after its texts",
         [] {
             ByteVec frame = ConnectFrame("u", "a");
             frame.push_back(0);
             frame[0] += 1;
             return frame;
         }(),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameClient victim(host.port());
        if (c.loggedOn) {
            ASSERT_EQ(victim.Logon("u", "a"), 0);
        }
        victim.Send(c.bytes);
        if (!c.loggedOn) {
            EXPECT_EQ(victim.ReadAck(), 0x1008);
        }
        EXPECT_TRUE(victim.WaitClosed());
        EXPECT_EQ(Allocate(bystander), 1);
        bystander.Call(HostFn::kDropPlan, Fields({"1"}));
    }
}

TEST(VelmhostSessions, ManySessionsAtOnceKeepTheirOwnPlansAndNumbers) {
    HostEmulator host({"--record"});
    constexpr int kSessions = 6;
    constexpr int kRounds = 30;
    std::vector<std::unique_ptr<FrameClient>> clients;
    for (int i = 0; i < kSessions; ++i) {
        clients.push_back(std::make_unique<FrameClient>(host.port()));
        ASSERT_EQ(clients.back()->Logon("u", "a"), 0);
    }
    EXPECT_EQ(host.Control("sessions"), std::vector<std::string>{std::to_string(kSessions)});

    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (auto& client : clients) {
        threads.emplace_back([&wrong, c = client.get()] {
            for (int round = 0; round < kRounds; ++round) {
                // Every session sees its own plans 1 and 2, whatever the others do.
                if (Allocate(*c) != 1 || Allocate(*c) != 2) ++wrong;
                c->Call(HostFn::kDropPlan, Fields({"1", "1"}));
                c->Call(HostFn::kClosePlan, Fields({"2", "1"}));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong, 0);

    std::vector<int> perSession(kSessions + 1, 0);
    for (const auto& request : host.Requests()) {
        ASSERT_GE(request.session, 1);
        ASSERT_LE(request.session, kSessions);
        ++perSession[request.session];
    }
    for (int s = 1; s <= kSessions; ++s) EXPECT_EQ(perSession[s], 4 * kRounds) << s;
}

TEST(VelmhostSessions, ADelayedSessionDoesNotHoldUpAnother) {
    HostEmulator host;
    FrameClient slow(host.port()), quick(host.port());
    ASSERT_EQ(slow.Logon("u", "a"), 0);
    ASSERT_EQ(quick.Logon("u", "a"), 0);
    host.Control("delay * " + std::to_string(kHeldMs) + " session=1");
    auto since = Clock::now();
    slow.SendRequest(HostFn::kAllocStmt, kAllocateBody);
    EXPECT_EQ(Allocate(quick), 1);
    EXPECT_LT(ElapsedMs(since), kHeldMs);
    auto reply = slow.ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->data, ByteVec{1});
    EXPECT_GE(ElapsedMs(since), kHeldMs);
}

// --- a peer that keeps serving -------------------------------------------------------------

// The threads of a process; 0 once it is gone.
size_t Threads(pid_t pid) {
    std::error_code error;
    size_t count = 0;
    for (std::filesystem::directory_iterator entry("/proc/" + std::to_string(pid) + "/task", error);
         !error && entry != std::filesystem::directory_iterator(); entry.increment(error))
        ++count;
    return count;
}

size_t OpenDescriptors(pid_t pid) {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        ++count;
    return count;
}

// The test process's descriptor limit, put back as it was at the end.
class DescriptorLimit {
public:
    DescriptorLimit() { ::getrlimit(RLIMIT_NOFILE, &saved_); }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;
    rlim_t hard() const { return saved_.rlim_max; }
    bool SetSoft(rlim_t soft) {
        rlimit limit{std::min(soft, saved_.rlim_max), saved_.rlim_max};
        return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
    }

private:
    rlimit saved_{};
};

// Random bytes, a length over any limit, frames cut short, a header dribbled in single bytes,
// and a frame that never ends, each on a connection of its own: none of them keeps the host
// from answering a new logon at once, or its control port.
TEST(VelmhostFrames, GarbageOnManyConnectionsLeavesNewLogonsAnsweredAtOnce) {
    HostEmulator host;
    ASSERT_TRUE(host.Control("ping").empty());
    std::mt19937 random(0x5eed);
    ByteVec noise(4096);
    for (uint8_t& byte : noise) byte = static_cast<uint8_t>(random());
    const ByteVec connect = ConnectFrame("u", "a");
    const ByteVec request = RequestFrame(1, HostFn::kAllocStmt, kAllocateBody);
    ByteVec endless;  // a length just within the limit, then 4 MiB of its body and no more
    PutU32(endless, kMaxFrame);
    endless.push_back(kFrameRequest);
    endless.resize(endless.size() + (4u << 20), 0x41);

    std::vector<std::unique_ptr<FrameClient>> open;
    auto connection = [&](bool logon) {
        open.push_back(std::make_unique<FrameClient>(host.port()));
        if (logon) {
            EXPECT_EQ(open.back()->Logon("u", "a"), 0);
        }
        return open.back().get();
    };
    for (bool logon : {false, true}) {
        SCOPED_TRACE(logon ? "after a logon" : "before a logon");
        connection(logon)->Send(noise);
        connection(logon)->Send({0xFF, 0xFF, 0xFF, 0xFF});
        connection(logon)->Send({0x00, 0x00, 0x00, 0x80, kFrameRequest, 1, 2, 3});
        connection(logon)->Send(endless);
        {
            // cut short, then the link closed
            FrameClient cut(host.port());
            if (logon) {
                EXPECT_EQ(cut.Logon("u", "a"), 0);
            }
            const ByteVec& frame = logon ? request : connect;
            cut.Send(ByteVec(frame.begin(), frame.begin() + 7));
        }
        FrameClient* dribble = connection(logon);
        for (int i = 0; i < 3; ++i) {  // three bytes of a length field, then nothing
            dribble->Send({request[static_cast<size_t>(i)]});
            std::this_thread::sleep_for(milliseconds(20));
        }
    }
    // A whole CONNECT in single bytes with pauses is still a logon.
    FrameClient slow(host.port());
    for (uint8_t byte : connect) {
        slow.Send({byte});
        std::this_thread::sleep_for(milliseconds(5));
    }
    EXPECT_EQ(slow.ReadAck(), 0);
    // A length over the limit ends its connection, with a CONNECT_ACK before a logon.
    EXPECT_EQ(open[1]->ReadAck(), 0x1008);
    EXPECT_TRUE(open[1]->WaitClosed());

    FrameClient fresh(host.port());
    EXPECT_EQ(fresh.Logon("u", "a", "SQLSRVR", "DEMO", 1), 0);
    EXPECT_EQ(Allocate(fresh), 1);
    EXPECT_TRUE(host.Control("ping").empty());
    // slow, fresh, and the endless and the dribbling connection after their logons
    EXPECT_TRUE(ControlReaches(host, "sessions", "4"));
}

// Enough to pass the usual soft limit of 1024 twice over; about a second under AddressSanitizer,
// over ten under ThreadSanitizer (a thread each, which it starts slowly).
constexpr int kIdleConnections = 2000;

// Thousands of connections that never send a byte, to a host started with the soft
// descriptor limit a login shell gives (1024): it raises its own limit and accepts them all,
// a new logon is answered, and SIGTERM still ends it with all of them open. Each idle
// connection is a thread that starts and ends with it, which under the sanitizers on a busy
// machine took tens of seconds: the host is waited for as long as it takes them on or ends
// them, and fails only once it stands still.
TEST(VelmhostSessions, ThousandsOfIdleConnectionsLeaveRoomForANewLogonAndAPromptEnd) {
    const int count = kIdleConnections;
    DescriptorLimit limit;
    const rlim_t needed = static_cast<rlim_t>(count) + 200;
    if (limit.hard() != RLIM_INFINITY && limit.hard() < needed)
        GTEST_SKIP() << "the hard limit of open files (" << limit.hard() << ") is below " << needed;
    ASSERT_TRUE(limit.SetSoft(1024));
    auto host = std::make_unique<HostEmulator>();
    ASSERT_TRUE(limit.SetSoft(needed));

    auto since = Clock::now();
    std::vector<int> idle;
    for (int i = 0; i < count; ++i) idle.push_back(HostEmulator::ConnectLoopback(host->port()));
    // Each accepted connection is a descriptor of the host's.
    auto accepted = [&] { return OpenDescriptors(host->pid()); };
    EXPECT_TRUE(WhileProgressing([&] { return accepted() >= static_cast<size_t>(count); }, accepted,
                                 kMustHappen))
        << accepted() << " accepted";
    std::printf("%d idle connections accepted in %ld ms\n", count, ElapsedMs(since));

    {
        FrameClient fresh(host->port());
        EXPECT_EQ(fresh.Logon("u", "a"), 0);
        EXPECT_EQ(Allocate(fresh), 1);
    }
    EXPECT_TRUE(host->Control("ping").empty());

    since = Clock::now();
    const pid_t pid = host->pid();
    std::optional<int> status = host->SignalAndWait(SIGTERM, milliseconds(0));
    EXPECT_TRUE(
        WhileProgressing([&] { return (status = host->WaitExit(milliseconds(0))).has_value(); },
                         [&] { return Threads(pid); }, kMustHappen))
        << "still running after SIGTERM, with " << Threads(pid) << " threads";
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    std::printf("ended %ld ms after SIGTERM\n", ElapsedMs(since));
    for (int fd : idle) ::close(fd);
}

// With its descriptors used up the host leaves new clients waiting in the backlog without
// spinning on them, and takes them on once a connection ends.
TEST(VelmhostSessions, OutOfDescriptorsNewClientsWaitWithoutSpinningUntilOneIsFree) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' runtime in velmhost probes memory through a pipe of its own (UBSan's
    // type check of a virtual call, in a new thread's start among others); with no descriptor
    // left that probe fails and the check aborts velmhost. The plain build covers this.
    GTEST_SKIP() << "velmhost built with the sanitizers cannot run out of descriptors";
#endif
    HostEmulator host;
    ASSERT_TRUE(host.Control("ping").empty());  // the control connection is open beforehand
    constexpr rlim_t kFew = 64;
    rlimit low{kFew, kFew};
    ASSERT_EQ(::prlimit(host.pid(), RLIMIT_NOFILE, &low, nullptr), 0);
    std::vector<std::unique_ptr<FrameClient>> clients;
    for (int i = 0; i < 90; ++i) clients.push_back(std::make_unique<FrameClient>(host.port()));
    // Taken on until no descriptor is left, each with a thread of its own (under
    // ThreadSanitizer, slow to start: that work is no spinning).
    auto taken = [&] { return OpenDescriptors(host.pid()); };
    ASSERT_TRUE(WhileProgressing([&] { return taken() >= kFew; }, taken, kMustHappen))
        << taken() << " descriptors";
    FrameClient& waiting = *clients.back();
    waiting.Send(ConnectFrame("u", "a"));
    EXPECT_FALSE(waiting.ReadAck(kMustNotHappen).has_value());

    long before = CpuTicks(host.pid());
    std::this_thread::sleep_for(milliseconds(500));
    long used = CpuTicks(host.pid()) - before;
    EXPECT_LT(used, ::sysconf(_SC_CLK_TCK) / 10) << "CPU ticks in half a second";
    EXPECT_TRUE(host.Control("ping").empty());

    clients.erase(clients.begin(), clients.begin() + 40);
    EXPECT_EQ(waiting.ReadAck(), 0);
}

// A statement that would run for minutes does not hold up the end.
TEST(VelmhostStart, EndsPromptlyOnSigtermWhileAStatementRuns) {
    HostEmulator host;
    FrameClient client(host.port());
    ASSERT_EQ(client.Logon("u", "a"), 0);
    // The prepare steps a query of untyped columns once to learn their types, so the count
    // runs while the prepare is served.
    client.SendRequest(HostFn::kPrepareOld,
                       Text("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                            "WHERE x < 4000000000) SELECT COUNT(*) FROM c"));
    EXPECT_FALSE(client.ReadReply(milliseconds(300)).has_value()) << "the count ended early";

    // The count would run for minutes, far beyond the wait for the exit.
    std::optional<int> status = host.SignalAndWait(SIGTERM, kMustHappen);
    ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
    EXPECT_EQ(*status, 0);
}

// --- the driver downloader's requests -------------------------------------------------------

// The offered version is plain text; image blocks come in the size asked for, the size
// first (block -1) and class 3 after the last; errors put the message at the 0-based
// position byte 2 gives.
TEST(VelmhostDownload, OffersTheVersionAndSendsTheImageInBlocks) {
    TempDir dir;
    std::string image(35, 'i');
    image[34] = 'z';
    WriteFile(dir / "image.pak", image);
    HostEmulator host{{"--offer-version", "02060000", "--driver-image", dir / "image.pak"}};
    FrameClient client(host.port());
    ASSERT_EQ(client.Logon("u", "a"), 0);

    Reply offer = client.Call(HostFn::kOfferedVersion, {});
    EXPECT_EQ(offer.qualifier, kSuccess);
    EXPECT_EQ(offer.data, Text("02060000"));

    auto block = [&](const std::string& number) {
        ByteVec body = Text("02060000.NT");
        body.push_back(0xFE);
        for (char c : std::string("16")) body.push_back(static_cast<uint8_t>(c));
        body.push_back(0xFE);
        for (char c : number) body.push_back(static_cast<uint8_t>(c));
        body.push_back(0xFF);
        return client.Call(HostFn::kImageBlock, body);
    };
    const std::pair<std::string, std::string> answers[] = {{"-1", "35"},
                                                           {"1", image.substr(0, 16)},
                                                           {"2", image.substr(16, 16)},
                                                           {"3", image.substr(32)}};
    for (const auto& [number, data] : answers) {
        Reply reply = block(number);
        EXPECT_EQ(reply.qualifier, kSuccess) << number;
        EXPECT_EQ(reply.data, Text(data)) << number;
    }
    for (const char* past : {"4", "99"}) {
        Reply end = block(past);
        EXPECT_EQ(end.qualifier, (ByteVec{3, 0, 0}));
        EXPECT_TRUE(end.data.empty());
    }

    Reply malformed = client.Call(HostFn::kImageBlock, Fields({"v", "16", "0"}));
    EXPECT_EQ(malformed.qualifier, kError);
    EXPECT_EQ(client.Call(HostFn::kOfferedVersion, Text("x")).qualifier, kError);

    HostEmulator bare;
    FrameClient other(bare.port());
    ASSERT_EQ(other.Logon("u", "a"), 0);
    Reply nothing = other.Call(HostFn::kOfferedVersion, {});
    EXPECT_EQ(nothing.qualifier, kSuccess);
    EXPECT_TRUE(nothing.data.empty());
    const ByteVec body{'v', 0xFE, '9', 0xFE, '1', 0xFF};
    Reply noImage = other.Call(HostFn::kImageBlock, body);
    EXPECT_EQ(noImage.qualifier, (ByteVec{2, 0, 5}));
    EXPECT_EQ(noImage.data, HostErrorData("1996", "No driver image for v"));
}

}  // namespace
