// velmhost's XA verbs, spoken with raw frames: branches that live host-wide on their own SQLite
// transaction, the verbs' codes in both reply forms, recovery, and the `xacode` control. A
// database file stands behind the host, since an in-memory database is private to a session.
#include "protocol/host_protocol.h"
#include "tests/support/host_emulator.h"
#include "tests/velmhost/velmhost_client.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace testsupport;

// A reply qualifier of three zero bytes. Prepare and Run treat any other qualifier as a failed
// call.
const ByteVec kSuccess{0x00, 0x00, 0x00};

std::string AsString(const ByteVec& bytes) { return std::string(bytes.begin(), bytes.end()); }

// `rmid FE flags FE XidText FE FF`.
ByteVec XidBody(const std::string& xid, uint32_t flags = 0, int rmid = 7) {
    // Flags go out as signed decimal, so a flag with the top bit set, such as 0x80000000, is sent
    // as "-2147483648". The closing 0xFF is required: the last test shows a body without it
    // refused with 1998.
    ByteVec body = Fields({std::to_string(rmid), std::to_string(static_cast<int32_t>(flags)), xid});
    body.push_back(0xFF);
    return body;
}

// The XA code the reply leads with, and whether it came in the error form with the host
// error number where the status area points.
struct XaAnswer {
    std::string code;
    bool error = false;
    std::string hostError;
};

// Splits a verb's reply into its leading code and, for the error form, the host error number.
XaAnswer AnswerOf(const Reply& reply) {
    XaAnswer answer;
    // The code runs up to the first 0xFE, or to the end of the data if there is none.
    auto fe = std::find(reply.data.begin(), reply.data.end(), 0xFE);
    answer.code = std::string(reply.data.begin(), fe);
    // The error form is a three-byte qualifier whose first byte is 2. Its third byte is a 1-based
    // offset into the data. For data "-6\xFE" "1989\xFE" the offset is 4, so the host error is
    // read from index 3 and gives "1989".
    answer.error = reply.qualifier.size() == 3 && reply.qualifier[0] == 2;
    // An offset of 0, or one past the data, leaves hostError empty.
    if (answer.error && reply.qualifier[2] >= 1 && reply.qualifier[2] <= reply.data.size()) {
        auto from = reply.data.begin() + (reply.qualifier[2] - 1);
        answer.hostError = std::string(from, std::find(from, reply.data.end(), 0xFE));
    }
    return answer;
}

class XaHost : public ::testing::Test {
protected:
    // The directory name carries the pid and the test name, so concurrent runs and separate tests
    // never share a database file. dir is declared before host, so it is built first, which Args
    // relies on.
    XaHost()
        : dir(std::filesystem::temp_directory_path() /
              ("velmhost_xa_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name())),
          host(Args()) {}
    ~XaHost() override { std::filesystem::remove_all(dir); }

    // Runs inside the initializer of host, so it must create the directory before the host opens
    // the DEMO database in it.
    std::vector<std::string> Args() {
        std::filesystem::create_directories(dir);
        return {"--database", "DEMO=" + (dir / "demo.db").string()};
    }

    void LogOn(FrameClient& client, const std::string& server = "KXASRVR") {
        ASSERT_EQ(client.Logon("u", "a", server), 0);
    }
    // The plan number is the first data byte. A failed prepare yields 0, and later calls then go
    // out for plan 0.
    int Prepare(FrameClient& client, const std::string& sql) {
        Reply reply = client.Call(HostFn::kPrepareOld, Text(sql));
        EXPECT_EQ(reply.qualifier, kSuccess) << sql;
        return reply.qualifier == kSuccess && !reply.data.empty() ? reply.data[0] : 0;
    }
    // Cancels the plan after executing it, so no statement stays open on the session. The cancel's
    // reply is not checked.
    void Run(FrameClient& client, const std::string& sql) {
        int plan = Prepare(client, sql);
        EXPECT_EQ(client.Call(HostFn::kExecute, Fields({std::to_string(plan)})).qualifier, kSuccess)
            << sql;
        client.Call(HostFn::kCancel, Fields({std::to_string(plan)}));
    }
    // The number of rows of t as this session sees them.
    std::string RowsSeen(FrameClient& client) {
        // The "rows=" prefix lets the count be found in the fetch reply whatever framing comes
        // before it.
        int plan = Prepare(client, "SELECT 'rows=' || COUNT(*) FROM t");
        client.Call(HostFn::kExecute, Fields({std::to_string(plan)}));
        std::string row =
            AsString(client.Call(HostFn::kFetch, Fields({std::to_string(plan)})).data);
        client.Call(HostFn::kCancel, Fields({std::to_string(plan)}));
        auto at = row.find("rows=");
        // Takes one character after the marker, which is enough for the counts of 0 and 1 these
        // tests produce. A reply without the marker gives "no row".
        return at == std::string::npos ? "no row" : row.substr(at + 5, 1);
    }
    XaAnswer Verb(FrameClient& client, uint16_t function, const std::string& xid,
                  uint32_t flags = 0) {
        return AnswerOf(client.Call(function, XidBody(xid, flags)));
    }
    // Asks for at most 10 XIDs with rmid 7 and the start-rescan flag. The reply is the code, the
    // count and each XID text.
    Reply Recover(FrameClient& client) {
        ByteVec body =
            Fields({"7", std::to_string(static_cast<int32_t>(XaFlag::kStartRescan)), "10"});
        body.insert(body.end(), {0xFF, 0x00});
        return client.Call(HostFn::kXaRecover, body);
    }

    std::filesystem::path dir;
    HostEmulator host;
};

// A prepared branch survives the end of the session that made it, shows up in recovery from
// another session, and can be committed there.
TEST_F(XaHost, PreparedBranchOutlivesItsSessionAndCommitsFromAnother) {
    const std::string xid = "1,1,1,AB01";
    FrameClient setup(host.port());
    LogOn(setup, "SQLSRVR");
    Run(setup, "CREATE TABLE t (v INTEGER)");
    {
        FrameClient tm(host.port());
        LogOn(tm);
        EXPECT_EQ(AnswerOf(tm.Call(HostFn::kXaOpen, Fields({"7", "0"}))).code, "0");
        EXPECT_EQ(Verb(tm, HostFn::kXaStart, xid).code, "0");
        Run(tm, "INSERT INTO t VALUES (1)");
        // The insert went into the branch's own transaction, which the session works in between
        // start and end.
        EXPECT_EQ(RowsSeen(tm), "1") << "the branch sees its own change";
        EXPECT_EQ(Verb(tm, HostFn::kXaEnd, xid).code, "0");
        // After the end, the session's reads fall back to its own transaction, which lacks the
        // insert.
        EXPECT_EQ(RowsSeen(tm), "0") << "after its end the session works outside the branch";
        EXPECT_EQ(Verb(tm, HostFn::kXaPrepare, xid).code, "0");
    }
    // tm has closed. The prepared branch is neither committed nor rolled back, so other sessions
    // still see no row.
    EXPECT_EQ(RowsSeen(setup), "0");

    FrameClient second(host.port());
    LogOn(second);
    Reply recovered = Recover(second);
    ASSERT_EQ(recovered.qualifier, kSuccess);
    // The literal is split after each "\xFE" because a hex escape swallows every hex digit that
    // follows, and "\xFE1" would be one out-of-range escape. The expected data is code 0, count 1,
    // then the XID text with a terminating zero byte.
    ByteVec expected = Text(
        "0\xFE"
        "1\xFE"
        "1,1,1,AB01");
    expected.push_back(0);
    EXPECT_EQ(recovered.data, expected);
    EXPECT_EQ(Verb(second, HostFn::kXaCommit, xid).code, "0");
    EXPECT_EQ(RowsSeen(setup), "1");
    // Once committed, the branch is gone from recovery, which returns code 0 and count 0.
    EXPECT_EQ(Recover(second).data, Text("0\xFE"
                                         "0\xFE"));
}

TEST_F(XaHost, VerbsAnswerTheirCodesInTheCodeFirstErrorForm) {
    FrameClient setup(host.port());
    LogOn(setup, "SQLSRVR");
    Run(setup, "CREATE TABLE t (v INTEGER)");
    FrameClient tm(host.port());
    LogOn(tm);
    FrameClient other(host.port());
    LogOn(other);
    struct Case {
        FrameClient* client;
        uint16_t function;
        std::string xid;
        uint32_t flags;
        std::string code;
    };
    // The cases run in order, and each relies on the branch state the earlier ones left behind.
    const Case cases[] = {
        {&tm, HostFn::kXaEnd, "1,1,0,01", 0, "-4"},  // no such branch
        {&tm, HostFn::kXaStart, "1,1,0,01", 0, "0"},
        {&other, HostFn::kXaStart, "1,1,0,01", 0, "-8"},  // the XID is taken
        {&other, HostFn::kXaEnd, "1,1,0,01", 0, "-6"},    // not this session's branch
        {&tm, HostFn::kXaPrepare, "1,1,0,01", 0, "-6"},   // still active
        {&tm, HostFn::kXaCommit, "1,1,0,01", 0, "-6"},
        {&tm, HostFn::kXaEnd, "1,1,0,01", 0, "0"},
        {&tm, HostFn::kXaCommit, "1,1,0,01", 0, "-6"},    // two-phase commit needs prepare
        {&tm, HostFn::kXaPrepare, "1,1,0,01", 0, "3"},    // nothing changed: read-only
        {&tm, HostFn::kXaRollback, "1,1,0,01", 0, "-4"},  // and gone with it
        {&tm, HostFn::kXaStart, "2,0,0,", 0, "0"},
        {&tm, HostFn::kXaEnd, "2,0,0,", 0, "0"},
        {&other, HostFn::kXaStart, "2,0,0,", XaFlag::kJoin, "0"},
        {&other, HostFn::kXaEnd, "2,0,0,", 0, "0"},
        {&other, HostFn::kXaRollback, "2,0,0,", 0, "0"},
        {&tm, HostFn::kXaLinkDown, "2,0,0,", 0, "0"},
    };
    for (const Case& c : cases) {
        XaAnswer answer = Verb(*c.client, c.function, c.xid, c.flags);
        // Declared after the call but before the checks, so it labels only the expectations that
        // follow.
        SCOPED_TRACE(std::to_string(c.function) + " " + c.xid);
        EXPECT_EQ(answer.code, c.code);
        // Every negative code comes in the error form with host error 1989. Zero and positive
        // codes come in the plain form.
        EXPECT_EQ(answer.error, c.code[0] == '-');
        if (answer.error) {
            EXPECT_EQ(answer.hostError, "1989");
        }
    }
}

TEST_F(XaHost, SessionThatEndsRollsBackItsUnpreparedBranches) {
    FrameClient setup(host.port());
    LogOn(setup, "SQLSRVR");
    Run(setup, "CREATE TABLE t (v INTEGER)");
    {
        FrameClient tm(host.port());
        LogOn(tm);
        EXPECT_EQ(Verb(tm, HostFn::kXaStart, "1,1,0,01").code, "0");
        Run(tm, "INSERT INTO t VALUES (1)");
        EXPECT_EQ(Verb(tm, HostFn::kXaStart, "1,1,0,02").code, "-6") << "one branch at a time";
    }
    // The host notices the closed link on its own time; wait until the session is gone.
    host.ControlReaches("sessions", "1", kMustHappen);
    ASSERT_EQ(host.Control("sessions"), std::vector<std::string>{"1"});
    FrameClient later(host.port());
    LogOn(later);
    // The host rolled the unprepared branch back with the session and forgot it, so the XID is
    // unknown.
    EXPECT_EQ(Verb(later, HostFn::kXaRollback, "1,1,0,01").code, "-4");
    EXPECT_EQ(Recover(later).data, Text("0\xFE"
                                        "0\xFE"));
    EXPECT_EQ(RowsSeen(setup), "0");
}

TEST_F(XaHost, CloseUnderAnActiveBranchIsRefusedAndLeavesTheBranch) {
    FrameClient setup(host.port());
    LogOn(setup, "SQLSRVR");
    Run(setup, "CREATE TABLE t (v INTEGER)");
    FrameClient tm(host.port());
    LogOn(tm);
    // Close refuses with -6 while the session is bound to an active branch. Once the branch is
    // ended, close succeeds and the branch can still be prepared and committed.
    auto close = [&] { return AnswerOf(tm.Call(HostFn::kXaClose, Fields({"7", "0"}))); };
    EXPECT_EQ(close().code, "0") << "no branch";
    EXPECT_EQ(Verb(tm, HostFn::kXaStart, "1,1,0,01").code, "0");
    Run(tm, "INSERT INTO t VALUES (1)");
    XaAnswer refused = close();
    EXPECT_EQ(refused.code, "-6");
    EXPECT_TRUE(refused.error);
    EXPECT_EQ(refused.hostError, "1989");
    EXPECT_EQ(RowsSeen(tm), "1") << "the session still works in the branch";
    EXPECT_EQ(Verb(tm, HostFn::kXaEnd, "1,1,0,01").code, "0");
    EXPECT_EQ(close().code, "0") << "ended: the branch no longer binds the session";
    EXPECT_EQ(Verb(tm, HostFn::kXaPrepare, "1,1,0,01").code, "0");
    EXPECT_EQ(Verb(tm, HostFn::kXaCommit, "1,1,0,01").code, "0");
    EXPECT_EQ(RowsSeen(setup), "1");
}

TEST_F(XaHost, AnEndWithTmFailLeavesABranchThatCanOnlyBeRolledBack) {
    FrameClient setup(host.port());
    LogOn(setup, "SQLSRVR");
    Run(setup, "CREATE TABLE t (v INTEGER)");
    FrameClient tm(host.port());
    LogOn(tm);
    // The one that finishes it answers XA_RBROLLBACK and rolls it back: a prepare, or a
    // one-phase commit.
    for (uint32_t finish : {static_cast<uint32_t>(HostFn::kXaPrepare), XaFlag::kOnePhase}) {
        SCOPED_TRACE(finish);
        EXPECT_EQ(Verb(tm, HostFn::kXaStart, "1,1,0,01").code, "0");
        Run(tm, "INSERT INTO t VALUES (1)");
        EXPECT_EQ(Verb(tm, HostFn::kXaEnd, "1,1,0,01", XaFlag::kFail).code, "0");
        XaAnswer answer = finish == XaFlag::kOnePhase
                              ? Verb(tm, HostFn::kXaCommit, "1,1,0,01", XaFlag::kOnePhase)
                              : Verb(tm, HostFn::kXaPrepare, "1,1,0,01");
        // 100 comes in the plain form, not the error form, and the branch is rolled back and
        // forgotten.
        EXPECT_EQ(answer.code, "100");
        EXPECT_FALSE(answer.error);
        EXPECT_EQ(Recover(tm).data, Text("0\xFE"
                                         "0\xFE"));
        EXPECT_EQ(Verb(tm, HostFn::kXaRollback, "1,1,0,01").code, "-4") << "gone";
        EXPECT_EQ(RowsSeen(setup), "0");
    }
}

TEST_F(XaHost, XaCodeControlAnswersTheNextVerbsWithoutDoingThem) {
    FrameClient tm(host.port());
    LogOn(tm);
    // The next two verbs are answered with 104 without being done.
    host.Control("xacode 104 times=2");
    EXPECT_EQ(Verb(tm, HostFn::kXaStart, "1,1,0,01").code, "104");
    XaAnswer open = AnswerOf(tm.Call(HostFn::kXaOpen, Fields({"7", "0"})));
    EXPECT_EQ(open.code, "104");
    EXPECT_FALSE(open.error);
    // Without times=, only one verb is answered this way. The next end shows the start was never
    // performed.
    host.Control("xacode -7");
    XaAnswer refused = Verb(tm, HostFn::kXaEnd, "1,1,0,01");
    EXPECT_EQ(refused.code, "-7");
    EXPECT_EQ(refused.hostError, "1989");
    EXPECT_EQ(Verb(tm, HostFn::kXaEnd, "1,1,0,01").code, "-4") << "the start was never done";
    // The control refuses these values, and the host keeps running.
    for (const char* bad : {"xacode 50", "xacode -10", "xacode x"})
        EXPECT_FALSE(host.TryControl(bad).ok) << bad;
}

TEST_F(XaHost, MalformedXidTextIsRefusedAsAMalformedRequest) {
    FrameClient tm(host.port());
    LogOn(tm);
    // Sixty-five bytes, with digits to match the length.
    std::string long65 = "1,65,0," + std::string(130, 'A');
    // Each text is refused: too few digits for its lengths, an odd digit count, a length of 65, a
    // negative length, or too few fields.
    for (const std::string& xid : {std::string("1,1,1,AB"), std::string("1,1,1,AB0"), long65,
                                   std::string("1,-1,0,"), std::string("1,1,ZZ")}) {
        Reply reply = tm.Call(HostFn::kXaStart, XidBody(xid));
        ASSERT_EQ(reply.qualifier.size(), 3u) << xid;
        EXPECT_EQ(reply.qualifier[0], 2) << xid;
        EXPECT_EQ(AsString(reply.data).substr(0, 4), "1998") << xid;
    }
    // This body lacks the closing 0xFF and is refused the same way.
    ByteVec noEnd = Fields({"7", "0", "1,0,0,"});
    EXPECT_EQ(AsString(tm.Call(HostFn::kXaStart, noEnd).data).substr(0, 4), "1998");
}

}  // namespace
