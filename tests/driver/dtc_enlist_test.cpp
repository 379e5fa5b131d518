// Enlistment in a coordinator transaction (connection option 1207) against the coordinator
// stand-in and the host emulator: the host traffic of each step and DTxState after it, the
// outcome the coordinator is told, and what a failure of either side leaves behind.
#include "platform/dtc/coordinator.h"
#include "protocol/host_protocol.h"
#include "tests/support/bounded_call.h"
#include "tests/support/connected_session.h"
#include "tests/support/hex.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thread_work.h"
#include "xa/kxa.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::Functions;
using testsupport::Hex;
using testsupport::RecordedRequest;

constexpr int kWaitMs = 10000;

// Drives `what` on `transaction` while the host leaves requests `function` (hex) unanswered,
// with a short XA wait, until the driver gives up on the outcome: its registration released
// abnormally `releases` times in all, and the worker done with the connection.
void DriveUntilGivenUp(testsupport::HostEmulator& host, DbcRecord* dbc, void* transaction,
                       char what, const char* function, int releases) {
    host.Control(std::string("noreply ") + function);
    SetXaReplyLimit(300);
    EXPECT_EQ(VelmDtcDrive(transaction, what), Hr::kOk);
    testsupport::Eventually(
        [&] { return VelmDtcCallCount(kDtcReleaseRMCookieAbnormal) >= releases; },
        std::chrono::milliseconds(kWaitMs));
    { std::lock_guard<CriticalSection> lock(dbc->csDbc); }
    SetXaReplyLimit(0);
}

struct DatabaseDir {
    testsupport::TempDir dir;
};

class DtcEnlistTest : public DatabaseDir, public testsupport::ConnectedSession {
protected:
    DtcEnlistTest()
        : ConnectedSession(
              {.hostArgs = {"--user", "u:p", "--record", "--database", "DEMO=" + (dir / "x.db")}}) {
    }

    void SetUp() override {
        ConnectedSession::SetUp();
        VelmDtcReset();
        Run("CREATE TABLE t (a INTEGER)");
        SQLFreeStmt(hstmt, SQL_CLOSE);
        Take();
    }
    void TearDown() override {
        // The enlistment and the connection's reference to its callback object go with the
        // session, whatever state a test left the branch in.
        SQLDisconnect(hdbc);
        VelmDtcReset();
        ConnectedSession::TearDown();
    }

    SQLRETURN Enlist(void* transaction) {
        return SQLSetConnectOption(hdbc, SQL_ATTR_ENLIST_IN_DTC,
                                   reinterpret_cast<SQLULEN>(transaction));
    }
    static void* NewTransaction(const std::string& gtrid = "g01", const std::string& bqual = "b1") {
        return VelmDtcCreateTransaction(7, gtrid.data(), static_cast<int32_t>(gtrid.size()),
                                        bqual.data(), static_cast<int32_t>(bqual.size()));
    }
    // `rmid FE 0 FE` and, for a branch verb, the XID of NewTransaction() and FF.
    std::string Body(bool withXid = true) {
        std::string body = std::to_string(dbc->rmid) + "\xFE" + "0\xFE";
        if (withXid) body += std::string("7,3,2,6730316231\xFE\xFF");
        return body;
    }
    // A branch verb's body for the XID of NewTransaction(gtrid, bqual).
    std::string BranchBody(const std::string& gtrid, const std::string& bqual) {
        return std::to_string(dbc->rmid) + "\xFE" + "0\xFE" + "7," + std::to_string(gtrid.size()) +
               "," + std::to_string(bqual.size()) + "," + Hex(gtrid + bqual) + "\xFE\xFF";
    }
    // The requests once `count` have arrived (bounded): a worker thread sends them.
    std::vector<RecordedRequest> TakeWhenSent(size_t count) {
        testsupport::Eventually([&] { return host.Requests().size() >= count; },
                                std::chrono::milliseconds(kWaitMs));
        // The worker holds the connection's lock while it works: taking it waits for the end.
        { std::lock_guard<CriticalSection> lock(dbc->csDbc); }
        return Take();
    }
    int Rows() { return testsupport::Number(hstmt, "SELECT COUNT(*) FROM t"); }
    HRESULT Done(void* transaction, VelmDtcCall call) {
        HRESULT result = 12345;
        EXPECT_TRUE(VelmDtcWaitDone(transaction, call, kWaitMs, &result)) << call;
        return result;
    }
    // The branches the host holds prepared, asked on the fixture's own session.
    int32_t PreparedBranches() {
        XaRecoveryCache cache;
        XID found[8];
        int32_t n = KxaRecover(dbc, cache, found, 8, 0, static_cast<int32_t>(XaFlag::kStartRescan));
        Take();
        return n;
    }
    // Ending the enlistment is refused while the branch waits for the coordinator's outcome:
    // nothing is sent and the enlistment stays as it was.
    void ExpectReleaseRefused() {
        void* const transaction = dbc->dwTransaction;
        void* const callback = dbc->lpRmCallback;
        const uint32_t cookie = dbc->dwRMCookie;
        const int32_t rmid = dbc->rmid, state = dbc->DTxState;
        EXPECT_EQ(SQLSetConnectOption(hdbc, SQL_ATTR_ENLIST_IN_DTC, 0), SQL_ERROR);
        EXPECT_EQ(DbcState(), "S1010");
        EXPECT_TRUE(Take().empty()) << "nothing is sent";
        EXPECT_EQ(dbc->dwTransaction, transaction);
        EXPECT_EQ(dbc->lpRmCallback, callback);
        EXPECT_EQ(dbc->dwRMCookie, cookie);
        EXPECT_EQ(dbc->rmid, rmid);
        EXPECT_EQ(dbc->DTxState, state);
        EXPECT_EQ(VelmDtcCallCount(kDtcReleaseRMCookie), 0);
    }
    // The enlistment ended once the coordinator's outcome is in: a close, and 0.
    void ExpectReleased() {
        Take();
        EXPECT_EQ(SQLSetConnectOption(hdbc, SQL_ATTR_ENLIST_IN_DTC, 0), SQL_SUCCESS) << DbcState();
        EXPECT_EQ(Functions(Take()), (std::vector<uint16_t>{HostFn::kXaClose}));
        EXPECT_EQ(dbc->DTxState, BranchState::kNone);
    }
};

TEST_F(DtcEnlistTest, TwoPhaseCommitRunsTheBranchOnTheHost) {
    void* tx = NewTransaction();
    ASSERT_EQ(Enlist(tx), SQL_SUCCESS) << DbcState();
    EXPECT_GE(dbc->rmid, 0);
    EXPECT_LE(dbc->rmid, 32767);
    EXPECT_EQ(dbc->DTxState, BranchState::kActive);
    EXPECT_EQ(dbc->dwTransaction, tx);
    EXPECT_NE(dbc->dwRMCookie, 0u);
    EXPECT_EQ(std::string(VelmDtcLastModuleName()), "QVLSQL32.DLL");
    // The completed connection string is the open string: empty on a connection that has none.
    EXPECT_EQ(std::string(VelmDtcLastOpenString()), std::string(dbc->szConnString));
    EXPECT_EQ(VelmDtcCallCount(kDtcSetErrorInfo), 1);
    auto requests = Take();
    ASSERT_EQ(Functions(requests), (std::vector<uint16_t>{HostFn::kXaOpen, HostFn::kXaStart}));
    EXPECT_EQ(Hex(requests[0].data), Hex(Body(false)));
    EXPECT_EQ(Hex(requests[1].data), Hex(Body()));

    Run("INSERT INTO t VALUES (1)");
    SQLFreeStmt(hstmt, SQL_CLOSE);
    Take();
    EXPECT_EQ(VelmDtcDrive(tx, 'P'), Hr::kOk);
    EXPECT_EQ(Done(tx, kDtcPrepareRequestDone), Hr::kOk);
    requests = TakeWhenSent(2);
    ASSERT_EQ(Functions(requests), (std::vector<uint16_t>{HostFn::kXaEnd, HostFn::kXaPrepare}));
    EXPECT_EQ(Hex(requests[0].data), Hex(Body()));
    EXPECT_EQ(Hex(requests[1].data), Hex(Body()));
    EXPECT_EQ(dbc->DTxState, BranchState::kPrepared);

    EXPECT_EQ(VelmDtcDrive(tx, 'C'), Hr::kOk);
    EXPECT_EQ(Done(tx, kDtcCommitRequestDone), Hr::kOk);
    requests = TakeWhenSent(1);
    ASSERT_EQ(Functions(requests), (std::vector<uint16_t>{HostFn::kXaCommit}));
    EXPECT_EQ(Hex(requests[0].data), Hex(Body()));
    EXPECT_EQ(dbc->DTxState, BranchState::kOpen);
    EXPECT_EQ(Rows(), 1);
}

TEST_F(DtcEnlistTest, AbortRollsBackAndALaterEnlistmentOnlyStartsABranch) {
    void* first = NewTransaction("g00", "b1");
    ASSERT_EQ(Enlist(first), SQL_SUCCESS) << DbcState();
    EXPECT_EQ(VelmDtcDrive(first, 'A'), Hr::kOk);
    EXPECT_EQ(Done(first, kDtcAbortRequestDone), Hr::kOk);
    TakeWhenSent(4);
    ASSERT_EQ(dbc->DTxState, BranchState::kOpen);
    const int32_t rmid = dbc->rmid;
    const uint32_t cookie = dbc->dwRMCookie;
    Take();

    void* tx = NewTransaction();
    ASSERT_EQ(Enlist(tx), SQL_SUCCESS) << DbcState();
    EXPECT_EQ(Functions(Take()), (std::vector<uint16_t>{HostFn::kXaStart}));
    EXPECT_EQ(VelmDtcCallCount(kDtcXARMCreate), 1);
    EXPECT_EQ(dbc->rmid, rmid);
    EXPECT_EQ(dbc->dwRMCookie, cookie);

    Run("INSERT INTO t VALUES (1)");
    SQLFreeStmt(hstmt, SQL_CLOSE);
    Take();
    EXPECT_EQ(VelmDtcDrive(tx, 'A'), Hr::kOk);
    EXPECT_EQ(Done(tx, kDtcAbortRequestDone), Hr::kOk);
    auto requests = TakeWhenSent(2);
    ASSERT_EQ(Functions(requests), (std::vector<uint16_t>{HostFn::kXaEnd, HostFn::kXaRollback}));
    EXPECT_EQ(Hex(requests[1].data), Hex(Body()));
    EXPECT_EQ(dbc->DTxState, BranchState::kOpen);
    EXPECT_EQ(Rows(), 0);
}

TEST_F(DtcEnlistTest, PrepareCodesAreMappedForTheCoordinator) {
    void* tx = NewTransaction();
    ASSERT_EQ(Enlist(tx), SQL_SUCCESS) << DbcState();
    Take();
    struct Case {
        int code;
        HRESULT result;
    };
    const Case cases[] = {{0, Hr::kOk},           {3, Hr::kUnexpected},  {9, Hr::kUnexpected},
                          {-2, Hr::kUnexpected},  {-9, Hr::kUnexpected}, {100, Hr::kUnexpected},
                          {107, Hr::kUnexpected}, {1, Hr::kFail},        {2, Hr::kFail},
                          {-1, Hr::kFail}};
    for (const Case& c : cases) {
        dbc->DTxState = BranchState::kEnded;  // no end request: the prepare alone
        host.Control("xacode " + std::to_string(c.code));
        // The coordinator waits for each outcome before asking again.
        ASSERT_NE(VelmDtcResource(tx), nullptr);
        EXPECT_EQ(VelmDtcDrive(tx, 'P'), Hr::kOk);
        EXPECT_EQ(Done(tx, kDtcPrepareRequestDone), c.result) << c.code;
        EXPECT_EQ(Functions(TakeWhenSent(1)), (std::vector<uint16_t>{HostFn::kXaPrepare}))
            << c.code;
        // Done is recorded once per enlistment: enlist the same transaction again.
        dbc->DTxState = BranchState::kOpen;
        host.Control("xacode 0");
        ASSERT_EQ(Enlist(tx), SQL_SUCCESS) << DbcState();
        Take();
    }
    dbc->DTxState = BranchState::kEnded;
    host.Control("xacode 0");
    EXPECT_EQ(VelmDtcDrive(tx, 'A'), Hr::kOk);
    Done(tx, kDtcAbortRequestDone);
}

TEST_F(DtcEnlistTest, CommitOfAnActiveBranchEndsItAndReportsTheEndsCode) {
    void* tx = NewTransaction();
    ASSERT_EQ(Enlist(tx), SQL_SUCCESS) << DbcState();
    Take();
    host.Control("xacode 3");  // the end
    host.Control("xacode 0");  // the commit
    EXPECT_EQ(VelmDtcDrive(tx, 'C'), Hr::kOk);
    EXPECT_EQ(Done(tx, kDtcCommitRequestDone), 3);
    EXPECT_EQ(Functions(TakeWhenSent(2)),
              (std::vector<uint16_t>{HostFn::kXaEnd, HostFn::kXaCommit}));
    EXPECT_EQ(dbc->DTxState, BranchState::kOpen);
}

TEST_F(DtcEnlistTest, AFailedCommitOrAbortIsNotReportedAndEndsTheRegistrationAbnormally) {
    for (char what : {'C', 'A'}) {
        void* tx = NewTransaction();
        host.Control("xacode 0 times=2");  // the open and the start
        ASSERT_EQ(Enlist(tx), SQL_SUCCESS) << what << " " << DbcState();
        Take();
        dbc->DTxState = BranchState::kPrepared;
        host.Control(std::string("xacode ") + "-7");
        EXPECT_EQ(VelmDtcDrive(tx, what), Hr::kOk);
        EXPECT_EQ(Functions(TakeWhenSent(1)),
                  (std::vector<uint16_t>{what == 'C' ? HostFn::kXaCommit : HostFn::kXaRollback}));
        EXPECT_EQ(dbc->dwRMCookie, 0u) << what;
        EXPECT_EQ(VelmDtcCallCount(kDtcReleaseRMCookieAbnormal), 1) << what;
        HRESULT result = 0;
        EXPECT_FALSE(VelmDtcWaitDone(tx, what == 'C' ? kDtcCommitRequestDone : kDtcAbortRequestDone,
                                     50, &result))
            << what;
        // Ending the enlistment now releases nothing more.
        host.Control("xacode 0");
        dbc->DTxState = BranchState::kOpen;
        EXPECT_EQ(SQLSetConnectOption(hdbc, SQL_ATTR_ENLIST_IN_DTC, 0), SQL_SUCCESS);
        EXPECT_EQ(VelmDtcCallCount(kDtcReleaseRMCookie), 0) << what;
        EXPECT_EQ(dbc->DTxState, BranchState::kNone);
        VelmDtcReset();
        Take();
    }
}

TEST_F(DtcEnlistTest, EachSetUpFailureGivesS1000AndLeavesNoSetUp) {
    struct Case {
        const char* name;
        VelmDtcCall failing;  // kDtcCallCount: the host refuses instead
        const char* hostCode;
        std::vector<uint16_t> traffic;
        int releasedNormally;
    };
    const Case cases[] = {
        {"host refuses the open", kDtcCallCount, "-3", {HostFn::kXaOpen}, 0},
        {"registration refused", kDtcXARMCreate, nullptr, {HostFn::kXaOpen, HostFn::kXaClose}, 0},
        {"no XID", kDtcConvertTridToXID, nullptr, {HostFn::kXaOpen, HostFn::kXaClose}, 1},
        {"host refuses the start",
         kDtcCallCount,
         nullptr,
         {HostFn::kXaOpen, HostFn::kXaStart, HostFn::kXaClose},
         1},
        {"enlistment refused",
         kDtcEnlistWithRM,
         nullptr,
         {HostFn::kXaOpen, HostFn::kXaStart, HostFn::kXaEnd},
         1},
    };
    for (const Case& c : cases) {
        VelmDtcReset();
        if (c.failing != kDtcCallCount) VelmDtcFailNext(c.failing, Hr::kFail);
        if (c.hostCode) host.Control(std::string("xacode ") + c.hostCode);
        if (c.failing == kDtcCallCount && !c.hostCode) {
            host.Control("xacode 0");  // the open
            host.Control("xacode -8");
        }
        void* tx = NewTransaction();
        EXPECT_EQ(Enlist(tx), SQL_ERROR) << c.name;
        EXPECT_EQ(DbcState(), "S1000") << c.name;
        EXPECT_EQ(Functions(Take()), c.traffic) << c.name;
        EXPECT_EQ(VelmDtcCallCount(kDtcReleaseRMCookie), c.releasedNormally) << c.name;
        EXPECT_EQ(dbc->DTxState, BranchState::kNone) << c.name;
        EXPECT_EQ(dbc->lpRmCallback, nullptr) << c.name;
        EXPECT_EQ(dbc->dwRMCookie, 0u) << c.name;
        EXPECT_EQ(dbc->dwTransaction, nullptr) << c.name;
        EXPECT_EQ(dbc->rmid, 0) << c.name;
        EXPECT_EQ(VelmDtcResource(tx), nullptr) << c.name;
    }
}

TEST_F(DtcEnlistTest, EndingAnEnlistmentClosesTheResourceManagerEvenWhenNoneWasOpened) {
    EXPECT_EQ(SQLSetConnectOption(hdbc, SQL_ATTR_ENLIST_IN_DTC, 0), SQL_SUCCESS);
    auto requests = Take();
    ASSERT_EQ(Functions(requests), (std::vector<uint16_t>{HostFn::kXaClose}));
    EXPECT_EQ(Hex(requests[0].data), Hex("0\xFE"
                                         "0\xFE"));

    void* tx = NewTransaction();
    ASSERT_EQ(Enlist(tx), SQL_SUCCESS) << DbcState();
    EXPECT_EQ(SQLTransact(henv, hdbc, SQL_COMMIT), SQL_ERROR);
    EXPECT_EQ(DbcState(), "S1010");
    EXPECT_EQ(VelmDtcDrive(tx, 'A'), Hr::kOk);
    Done(tx, kDtcAbortRequestDone);
    TakeWhenSent(2);
    const int32_t rmid = dbc->rmid;
    EXPECT_EQ(SQLSetConnectOption(hdbc, SQL_ATTR_ENLIST_IN_DTC, 0), SQL_SUCCESS);
    requests = Take();
    ASSERT_EQ(Functions(requests), (std::vector<uint16_t>{HostFn::kXaClose}));
    EXPECT_EQ(Hex(requests[0].data), Hex(std::to_string(rmid) + "\xFE" + "0\xFE"));
    EXPECT_EQ(VelmDtcCallCount(kDtcReleaseRMCookie), 1);
    EXPECT_EQ(dbc->DTxState, BranchState::kNone);
    EXPECT_EQ(dbc->rmid, 0);
    // The ended enlistment's callback object goes with it; the next enlistment sets everything
    // up again with an object of its own.
    EXPECT_EQ(dbc->lpRmCallback, nullptr);
    ASSERT_EQ(Enlist(NewTransaction("g02", "b1")), SQL_SUCCESS) << DbcState();
    EXPECT_EQ(Functions(Take()), (std::vector<uint16_t>{HostFn::kXaOpen, HostFn::kXaStart}));
    EXPECT_NE(dbc->lpRmCallback, nullptr);
}

TEST_F(DtcEnlistTest, ALiveBranchKeepsItsEnlistmentWhenAnotherIsAskedFor) {
    void* tx = NewTransaction();
    ASSERT_EQ(Enlist(tx), SQL_SUCCESS) << DbcState();
    Take();
    void* const callback = dbc->lpRmCallback;
    const uint32_t cookie = dbc->dwRMCookie;
    for (int32_t state : {BranchState::kActive, BranchState::kEnded, BranchState::kPrepared}) {
        dbc->DTxState = state;
        EXPECT_EQ(Enlist(NewTransaction("g02", "b1")), SQL_ERROR) << state;
        EXPECT_EQ(DbcState(), "S1000") << state;
        EXPECT_TRUE(Take().empty()) << state;
        EXPECT_EQ(dbc->DTxState, state);
        EXPECT_EQ(dbc->dwTransaction, tx);
        EXPECT_EQ(dbc->lpRmCallback, callback);
        EXPECT_EQ(dbc->dwRMCookie, cookie);
    }
    EXPECT_EQ(VelmDtcCallCount(kDtcReleaseRMCookie), 0);
    EXPECT_EQ(VelmDtcCallCount(kDtcConvertTridToXID), 1);
    dbc->DTxState = BranchState::kActive;
    EXPECT_EQ(VelmDtcDrive(tx, 'A'), Hr::kOk);
    EXPECT_EQ(Done(tx, kDtcAbortRequestDone), Hr::kOk);
}

// After a failed prepare the coordinator aborts the transaction, and the abort may come once
// the application has enlisted the connection in its next transaction, or while it does. The
// late abort is the earlier transaction's alone: it is reported to that transaction, nothing
// is sent for it (the host holds no branch of it any more), and the later transaction's
// branch, work and outcome stay as they were.
TEST_F(DtcEnlistTest, ALateAbortOfAnEarlierTransactionActsOnThatTransactionOnly) {
    struct Case {
        const char* prepareAnswer;  // the prepare's XA code as the host sends it
        bool duringTheEnlistment;
    };
    const Case cases[] = {{"3", false}, {"100", false}, {"3", true}, {"100", true}};
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.prepareAnswer) + (c.duringTheEnlistment ? " during" : ""));
        VelmDtcReset();
        const int rowsBefore = Rows();
        const std::string earlierId = "e" + std::to_string(round);
        const std::string laterId = "l" + std::to_string(round++);
        void* earlier = NewTransaction(earlierId, "b1");
        ASSERT_EQ(Enlist(earlier), SQL_SUCCESS) << DbcState();
        Take();
        // Nothing was done in the branch: the host answers 3 itself; 100 is given.
        if (std::string(c.prepareAnswer) != "3")
            host.Control("reply 8054 class=0 data=" + Hex(std::string(c.prepareAnswer) + "\xFE"));
        EXPECT_EQ(VelmDtcDrive(earlier, 'P'), Hr::kOk);
        EXPECT_EQ(Done(earlier, kDtcPrepareRequestDone), Hr::kUnexpected);
        EXPECT_EQ(Functions(TakeWhenSent(2)),
                  (std::vector<uint16_t>{HostFn::kXaEnd, HostFn::kXaPrepare}));
        ASSERT_EQ(dbc->DTxState, BranchState::kOpen);

        void* later = NewTransaction(laterId, "b2");
        if (c.duringTheEnlistment) {
            // The start's answer is held back: the abort comes while the enlistment works.
            host.Control("delay 8052 300");
            SQLRETURN enlisted = SQL_ERROR;
            std::thread application([&] { enlisted = Enlist(later); });
            testsupport::Eventually([&] { return !host.Requests().empty(); },
                                    std::chrono::milliseconds(kWaitMs));
            EXPECT_EQ(VelmDtcDrive(earlier, 'A'), Hr::kOk);
            application.join();
            ASSERT_EQ(enlisted, SQL_SUCCESS) << DbcState();
        } else {
            ASSERT_EQ(Enlist(later), SQL_SUCCESS) << DbcState();
        }
        Run("INSERT INTO t VALUES (1)");
        SQLFreeStmt(hstmt, SQL_CLOSE);
        if (!c.duringTheEnlistment) {
            EXPECT_EQ(VelmDtcDrive(earlier, 'A'), Hr::kOk);
        }
        EXPECT_EQ(Done(earlier, kDtcAbortRequestDone), Hr::kOk);
        for (const RecordedRequest& r : TakeWhenSent(0))
            EXPECT_TRUE(r.function != HostFn::kXaEnd && r.function != HostFn::kXaRollback)
                << "sent for the earlier transaction: " << r.function;
        HRESULT result = 0;
        EXPECT_FALSE(VelmDtcWaitDone(later, kDtcAbortRequestDone, 50, &result));
        EXPECT_EQ(VelmDtcCallCount(kDtcReleaseRMCookieAbnormal), 0);
        EXPECT_EQ(dbc->DTxState, BranchState::kActive);
        EXPECT_EQ(dbc->dwTransaction, later);

        // The later transaction prepares and commits with its own XID, and its row stays.
        EXPECT_EQ(VelmDtcDrive(later, 'P'), Hr::kOk);
        EXPECT_EQ(Done(later, kDtcPrepareRequestDone), Hr::kOk);
        auto requests = TakeWhenSent(2);
        ASSERT_EQ(Functions(requests), (std::vector<uint16_t>{HostFn::kXaEnd, HostFn::kXaPrepare}));
        EXPECT_EQ(Hex(requests[1].data), Hex(BranchBody(laterId, "b2")));
        EXPECT_EQ(VelmDtcDrive(later, 'C'), Hr::kOk);
        EXPECT_EQ(Done(later, kDtcCommitRequestDone), Hr::kOk);
        requests = TakeWhenSent(1);
        ASSERT_EQ(Functions(requests), (std::vector<uint16_t>{HostFn::kXaCommit}));
        EXPECT_EQ(Hex(requests[0].data), Hex(BranchBody(laterId, "b2")));
        EXPECT_EQ(Rows(), rowsBefore + 1);
        ExpectReleased();
    }
}

// An abort the driver gives up on before the branch was prepared: the host may still hold the
// branch started on the session, with its work. Ending the enlistment then ends and rolls back
// that branch with its own XID before the connection works on its own again, so a local commit
// can never make its work visible; while the host does not roll it back, the release is
// refused with S1000 and can be asked again.
TEST_F(DtcEnlistTest, AnUnpreparedBranchGivenUpOnIsRolledBackBeforeTheConnectionIsFree) {
    void* tx = NewTransaction();
    ASSERT_EQ(Enlist(tx), SQL_SUCCESS) << DbcState();
    Run("INSERT INTO t VALUES (1)");
    SQLFreeStmt(hstmt, SQL_CLOSE);
    Take();
    // The end is never answered (nor done): the rollback finds the branch still started.
    DriveUntilGivenUp(host, dbc, tx, 'A', "8053", 1);
    EXPECT_EQ(Functions(Take()), (std::vector<uint16_t>{HostFn::kXaEnd, HostFn::kXaRollback}));
    HRESULT result = 0;
    EXPECT_FALSE(VelmDtcWaitDone(tx, kDtcAbortRequestDone, 50, &result));
    EXPECT_EQ(dbc->DTxState, BranchState::kActive);

    host.Control("xacode -6 times=2");
    EXPECT_EQ(SQLSetConnectOption(hdbc, SQL_ATTR_ENLIST_IN_DTC, 0), SQL_ERROR);
    EXPECT_EQ(DbcState(), "S1000");
    EXPECT_EQ(Functions(Take()), (std::vector<uint16_t>{HostFn::kXaEnd, HostFn::kXaRollback}));
    EXPECT_EQ(dbc->DTxState, BranchState::kActive);
    EXPECT_NE(dbc->lpRmCallback, nullptr);

    const std::string branchBody = Body();
    EXPECT_EQ(SQLSetConnectOption(hdbc, SQL_ATTR_ENLIST_IN_DTC, 0), SQL_SUCCESS) << DbcState();
    auto requests = Take();
    ASSERT_EQ(Functions(requests),
              (std::vector<uint16_t>{HostFn::kXaEnd, HostFn::kXaRollback, HostFn::kXaClose}));
    EXPECT_EQ(Hex(requests[0].data), Hex(branchBody));
    EXPECT_EQ(Hex(requests[1].data), Hex(branchBody));
    EXPECT_EQ(dbc->DTxState, BranchState::kNone);
    EXPECT_EQ(dbc->lpRmCallback, nullptr);
    EXPECT_EQ(SQLTransact(henv, hdbc, SQL_COMMIT), SQL_SUCCESS) << DbcState();
    EXPECT_EQ(Rows(), 0);
}

TEST_F(DtcEnlistTest, DisconnectEndsTheEnlistmentAndLateCallbacksFindNoConnection) {
    void* tx = NewTransaction();
    ASSERT_EQ(Enlist(tx), SQL_SUCCESS) << DbcState();
    Run("INSERT INTO t VALUES (1)");
    SQLFreeStmt(hstmt, SQL_CLOSE);
    Take();
    // The host refuses the close under the active branch; the disconnect goes on all the same.
    ASSERT_EQ(SQLDisconnect(hdbc), SQL_SUCCESS);
    EXPECT_EQ(Functions(Take()), (std::vector<uint16_t>{HostFn::kXaClose}));
    EXPECT_EQ(VelmDtcCallCount(kDtcReleaseRMCookie), 1);
    EXPECT_EQ(dbc->lpRmCallback, nullptr);
    EXPECT_EQ(dbc->DTxState, BranchState::kNone);
    EXPECT_EQ(dbc->Session, 0);

    EXPECT_EQ(VelmDtcDrive(tx, 'P'), Hr::kOk);
    EXPECT_EQ(Done(tx, kDtcPrepareRequestDone), Hr::kFail);
    EXPECT_EQ(VelmDtcDrive(tx, 'C'), Hr::kOk);
    HRESULT result = 0;
    EXPECT_FALSE(VelmDtcWaitDone(tx, kDtcCommitRequestDone, 50, &result));
    EXPECT_TRUE(Take().empty());

    // The host rolled the unprepared branch back with the session.
    ASSERT_NO_FATAL_FAILURE(OpenByHand(27));
    EXPECT_EQ(Rows(), 0);
    EXPECT_EQ(PreparedBranches(), 0);
}

TEST_F(DtcEnlistTest, FreeingAConnectionWhoseSessionWasClosedElsewhereDetachesItsCallbacks) {
    void* tx = NewTransaction();
    ASSERT_EQ(Enlist(tx), SQL_SUCCESS) << DbcState();
    Take();
    MqcDisconnect(dbc->Session);
    dbc->Session = 0;
    dbc->DbcState = DbcState::kDisconnected;
    // The connection goes with its statement; the coordinator still holds the object.
    ASSERT_EQ(SQLFreeConnect(hdbc), SQL_SUCCESS);
    hdbc = nullptr;
    dbc = nullptr;
    hstmt = nullptr;
    stmt = nullptr;
    EXPECT_EQ(VelmDtcCallCount(kDtcReleaseRMCookie), 1);
    EXPECT_EQ(VelmDtcDrive(tx, 'P'), Hr::kOk);
    EXPECT_EQ(Done(tx, kDtcPrepareRequestDone), Hr::kFail) << "no connection to prepare on";
    EXPECT_TRUE(Take().empty());
}

TEST_F(DtcEnlistTest, TheRmidLeavesTheApplicationsRandomSequenceAlone) {
    std::srand(42);
    const int expected[] = {std::rand(), std::rand()};
    std::srand(42);
    EXPECT_EQ(std::rand(), expected[0]);
    void* tx = NewTransaction();
    ASSERT_EQ(Enlist(tx), SQL_SUCCESS) << DbcState();
    EXPECT_EQ(std::rand(), expected[1]);
    EXPECT_EQ(VelmDtcDrive(tx, 'A'), Hr::kOk);
    EXPECT_EQ(Done(tx, kDtcAbortRequestDone), Hr::kOk);
}

TEST_F(DtcEnlistTest, AWorkerThreadKeepsTheCallbackObjectWhileItRuns) {
    void* tx = NewTransaction();
    ASSERT_EQ(Enlist(tx), SQL_SUCCESS) << DbcState();
    Take();
    {
        // The worker waits for the connection while every other reference goes.
        std::lock_guard<CriticalSection> lock(dbc->csDbc);
        EXPECT_EQ(VelmDtcDrive(tx, 'D'), Hr::kOk);
        EXPECT_EQ(SQLDisconnect(hdbc), SQL_SUCCESS);
        VelmDtcReset();
    }
    // The worker found no connection: it sent nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(Functions(Take()), (std::vector<uint16_t>{HostFn::kXaClose}));
}

TEST_F(DtcEnlistTest, CallbacksAndTheApplicationNeverInterleaveAtTheHost) {
    void* tx = NewTransaction();
    ASSERT_EQ(Enlist(tx), SQL_SUCCESS) << DbcState();
    Run("INSERT INTO t VALUES (1)");
    SQLFreeStmt(hstmt, SQL_CLOSE);
    Take();
    // A prepare and a coordinator failure from two coordinator threads, with the application's
    // own statements meanwhile: the one that runs first ends the branch (answered late) and
    // sends its verb right after, with nothing of the others in between.
    host.Control("delay 8053 100");
    EXPECT_EQ(VelmDtcDrive(tx, 'P'), Hr::kOk);
    EXPECT_EQ(VelmDtcDrive(tx, 'D'), Hr::kOk);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Direct("SELECT COUNT(*) FROM t"), SQL_SUCCESS) << StmtState();
        SQLFreeStmt(hstmt, SQL_CLOSE);
    }
    EXPECT_EQ(Done(tx, kDtcPrepareRequestDone), Hr::kOk);
    testsupport::Eventually(
        [&] {
            for (const RecordedRequest& r : host.Requests())
                if (r.function == HostFn::kXaLinkDown) return true;
            return false;
        },
        std::chrono::milliseconds(kWaitMs));
    auto requests = TakeWhenSent(0);
    size_t ends = 0, linkDowns = 0;
    for (size_t i = 0; i < requests.size(); ++i) {
        if (requests[i].function == HostFn::kXaLinkDown) ++linkDowns;
        if (requests[i].function != HostFn::kXaEnd) continue;
        ++ends;
        ASSERT_LT(i + 1, requests.size());
        // Whichever callback ran first ended the branch and sent its own verb next.
        EXPECT_TRUE(requests[i + 1].function == HostFn::kXaPrepare ||
                    requests[i + 1].function == HostFn::kXaLinkDown)
            << "at " << i << ": " << requests[i + 1].function;
    }
    EXPECT_EQ(ends, 1u);
    EXPECT_EQ(linkDowns, 1u);
}

TEST_F(DtcEnlistTest, ACommitDecidedWhileTheApplicationHoldsTheConnectionIsNotLost) {
    void* tx = NewTransaction();
    ASSERT_EQ(Enlist(tx), SQL_SUCCESS) << DbcState();
    Run("INSERT INTO t VALUES (1)");
    SQLFreeStmt(hstmt, SQL_CLOSE);
    EXPECT_EQ(VelmDtcDrive(tx, 'P'), Hr::kOk);
    EXPECT_EQ(Done(tx, kDtcPrepareRequestDone), Hr::kOk);
    TakeWhenSent(2);
    {
        // The application is inside a call on the connection when the coordinator decides:
        // the commit's worker waits, and the application's release is refused meanwhile.
        std::lock_guard<CriticalSection> lock(dbc->csDbc);
        EXPECT_EQ(VelmDtcDrive(tx, 'C'), Hr::kOk);
        ExpectReleaseRefused();
    }
    EXPECT_EQ(Done(tx, kDtcCommitRequestDone), Hr::kOk);
    EXPECT_EQ(Functions(TakeWhenSent(1)), (std::vector<uint16_t>{HostFn::kXaCommit}));
    EXPECT_EQ(dbc->DTxState, BranchState::kOpen);
    EXPECT_EQ(Rows(), 1);
    ExpectReleased();
    EXPECT_EQ(VelmDtcCallCount(kDtcReleaseRMCookie), 1);
    EXPECT_EQ(PreparedBranches(), 0);
}

TEST_F(DtcEnlistTest, AReleaseIsRefusedWhileTheBranchIsStartedOrPrepared) {
    // Started: the session's work still goes into the branch, which a local commit cannot
    // take; the coordinator's abort undoes all of it. Prepared: its commit makes it visible.
    struct Case {
        const char* name;
        bool prepare;
        char decision;
        VelmDtcCall done;
        int rows;
    };
    const Case cases[] = {
        {"started", false, 'A', kDtcAbortRequestDone, 0},
        {"prepared", true, 'C', kDtcCommitRequestDone, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VelmDtcReset();
        void* tx = NewTransaction(std::string("g") + c.name);
        ASSERT_EQ(Enlist(tx), SQL_SUCCESS) << DbcState();
        Run("INSERT INTO t VALUES (1)");
        SQLFreeStmt(hstmt, SQL_CLOSE);
        if (c.prepare) {
            EXPECT_EQ(VelmDtcDrive(tx, 'P'), Hr::kOk);
            EXPECT_EQ(Done(tx, kDtcPrepareRequestDone), Hr::kOk);
            TakeWhenSent(2);
            EXPECT_EQ(dbc->DTxState, BranchState::kPrepared);
        } else {
            Take();
        }
        ExpectReleaseRefused();
        if (!c.prepare) {
            Run("INSERT INTO t VALUES (2)");
            SQLFreeStmt(hstmt, SQL_CLOSE);
            EXPECT_EQ(SQLTransact(henv, hdbc, SQL_COMMIT), SQL_ERROR);
            EXPECT_EQ(DbcState(), "S1010");
            Take();
        }
        EXPECT_EQ(VelmDtcDrive(tx, c.decision), Hr::kOk);
        EXPECT_EQ(Done(tx, c.done), Hr::kOk);
        TakeWhenSent(c.prepare ? 1 : 2);
        EXPECT_EQ(Rows(), c.rows);
        ExpectReleased();
    }
    EXPECT_EQ(PreparedBranches(), 0);
}

TEST_F(DtcEnlistTest, ACommitRacingTheApplicationsReleaseIsNeverLost) {
    constexpr int kRounds = 30;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        VelmDtcReset();
        char gtrid[8];
        std::snprintf(gtrid, sizeof gtrid, "r%02d", round);
        void* tx = NewTransaction(gtrid);
        ASSERT_EQ(Enlist(tx), SQL_SUCCESS) << DbcState();
        Run("INSERT INTO t VALUES (1)");
        SQLFreeStmt(hstmt, SQL_CLOSE);
        EXPECT_EQ(VelmDtcDrive(tx, 'P'), Hr::kOk);
        ASSERT_EQ(Done(tx, kDtcPrepareRequestDone), Hr::kOk);
        // The coordinator commits from a thread of its own while the application ends the
        // enlistment, trying again (as an application would) while it is refused.
        std::thread coordinator([tx] { EXPECT_EQ(VelmDtcDrive(tx, 'C'), Hr::kOk); });
        SQLRETURN rc = SQL_ERROR;
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (std::chrono::steady_clock::now() < until) {
            rc = SQLSetConnectOption(hdbc, SQL_ATTR_ENLIST_IN_DTC, 0);
            if (rc == SQL_SUCCESS) break;
            EXPECT_EQ(DbcState(), "S1010");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        coordinator.join();
        EXPECT_EQ(rc, SQL_SUCCESS);
        EXPECT_EQ(Done(tx, kDtcCommitRequestDone), Hr::kOk);
        EXPECT_EQ(VelmDtcCallCount(kDtcReleaseRMCookieAbnormal), 0);
        Take();
    }
    EXPECT_EQ(PreparedBranches(), 0);
    EXPECT_EQ(Rows(), kRounds);
}

// A connection made with SQLDriverConnect registers its completed connection string, with
// which the coordinator's recovery, in a process of its own, reaches the host through the
// driver's XA switch and finishes a branch the failed process left prepared.
class DtcRecoveryTest : public DatabaseDir, public testsupport::ConnectedSession {
protected:
    DtcRecoveryTest()
        : ConnectedSession(
              {.hostArgs = {"--user", "u:p", "--record", "--database", "DEMO=" + (dir / "x.db")},
               .open = testsupport::OpenWith::kLater,
               .statement = false}) {}
    void SetUp() override {
        ConnectedSession::SetUp();
        VelmDtcReset();
        ASSERT_NO_FATAL_FAILURE(Connect());
        ASSERT_EQ(SQLAllocStmt(hdbc, &hstmt), SQL_SUCCESS);
        Run("CREATE TABLE t (a INTEGER)");
        SQLFreeStmt(hstmt, SQL_CLOSE);
        VelmDtcMapModule("QVLSQL32.DLL", VELM_LIB_DIR "/libqvlsql64.so");
    }
    void TearDown() override {
        SQLDisconnect(hdbc);
        VelmDtcReset();
        SQLFreeStmt(hstmt, SQL_DROP);
        hstmt = nullptr;
        ConnectedSession::TearDown();
    }
    void Connect() {
        SQLCHAR out[512] = {};
        SQLSMALLINT length = 0;
        ASSERT_TRUE(
            SQL_SUCCEEDED(SQLDriverConnect(hdbc, nullptr, (SQLCHAR*)"DSN=VelmDemo;UID=u;PWD=p",
                                           SQL_NTS, out, sizeof out, &length, SQL_DRIVER_NOPROMPT)))
            << DbcState();
    }
    int Rows() { return testsupport::Number(hstmt, "SELECT COUNT(*) FROM t"); }
    // An enlistment with a row, prepared by the coordinator.
    void* PreparedWithARow(const std::string& gtrid) {
        void* tx =
            VelmDtcCreateTransaction(7, gtrid.data(), static_cast<int32_t>(gtrid.size()), "b", 1);
        EXPECT_EQ(SQLSetConnectOption(hdbc, SQL_ATTR_ENLIST_IN_DTC, reinterpret_cast<SQLULEN>(tx)),
                  SQL_SUCCESS)
            << DbcState();
        EXPECT_EQ(std::string(VelmDtcLastOpenString()), std::string(dbc->szConnString));
        EXPECT_NE(std::string(VelmDtcLastOpenString()), "");
        Run("INSERT INTO t VALUES (1)");
        SQLFreeStmt(hstmt, SQL_CLOSE);
        EXPECT_EQ(VelmDtcDrive(tx, 'P'), Hr::kOk);
        HRESULT prepared = 1;
        EXPECT_TRUE(VelmDtcWaitDone(tx, kDtcPrepareRequestDone, kWaitMs, &prepared));
        EXPECT_EQ(prepared, Hr::kOk);
        { std::lock_guard<CriticalSection> lock(dbc->csDbc); }
        EXPECT_EQ(dbc->DTxState, BranchState::kPrepared);
        return tx;
    }
    // The application cannot end the enlistment of the prepared branch; it disconnects, which
    // leaves the branch prepared on the host, and connects again.
    void DisconnectAndConnectAgain() {
        EXPECT_EQ(SQLSetConnectOption(hdbc, SQL_ATTR_ENLIST_IN_DTC, 0), SQL_ERROR);
        EXPECT_EQ(DbcState(), "S1010");
        EXPECT_EQ(SQLDisconnect(hdbc), SQL_SUCCESS) << DbcState();
        EXPECT_EQ(dbc->lpRmCallback, nullptr);
        EXPECT_EQ(dbc->DTxState, BranchState::kNone);
        ASSERT_NO_FATAL_FAILURE(Connect());
    }
};

TEST_F(DtcRecoveryTest, APreparedBranchIsFinishedByTheCoordinatorsRecoveryInAnotherProcess) {
#if defined(__SANITIZE_THREAD__)
    // The recovery forks this process, which has threads, and its child starts threads of its
    // own: ThreadSanitizer cannot follow that. The plain and sanitize builds run it.
    GTEST_SKIP() << "fork of a process with threads";
#endif
    for (bool commit : {true, false}) {
        SCOPED_TRACE(commit);
        const int before = Rows();
        PreparedWithARow(commit ? "commit" : "rollback");
        // The coordinator fails here: the branch stays prepared through the disconnect.
        ASSERT_NO_FATAL_FAILURE(DisconnectAndConnectAgain());
        EXPECT_EQ(Rows(), before);
        EXPECT_EQ(VelmDtcRecover(commit, kWaitMs), 1);
        EXPECT_EQ(Rows(), commit ? before + 1 : before);
        EXPECT_EQ(VelmDtcRecover(commit, kWaitMs), 0) << "nothing left to recover";
        VelmDtcReset();
        VelmDtcMapModule("QVLSQL32.DLL", VELM_LIB_DIR "/libqvlsql64.so");
    }
}

TEST_F(DtcRecoveryTest, ACommitThatMeetsALostLinkIsLeftToTheCoordinatorsRecovery) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "fork of a process with threads";
#endif
    void* tx = PreparedWithARow("lost");
    host.Control("drop 8055");
    EXPECT_EQ(VelmDtcDrive(tx, 'C'), Hr::kOk);
    // Neither reported done nor taken for rolled back: the registration ends abnormally and
    // the branch stays prepared.
    // The abnormal release is the worker's last step: waited for, not assumed after a pause.
    testsupport::Eventually([] { return VelmDtcCallCount(kDtcReleaseRMCookieAbnormal) >= 1; },
                            std::chrono::milliseconds(kWaitMs));
    { std::lock_guard<CriticalSection> lock(dbc->csDbc); }
    EXPECT_EQ(VelmDtcCallCount(kDtcReleaseRMCookieAbnormal), 1);
    HRESULT result = 0;
    EXPECT_FALSE(VelmDtcWaitDone(tx, kDtcCommitRequestDone, 200, &result));
    EXPECT_EQ(dbc->dwRMCookie, 0u);
    EXPECT_EQ(dbc->DTxState, BranchState::kPrepared);
    // No outcome can come any more: ending the enlistment goes ahead, and tells of the link.
    EXPECT_EQ(SQLSetConnectOption(hdbc, SQL_ATTR_ENLIST_IN_DTC, 0), SQL_ERROR);
    EXPECT_EQ(DbcState(), "08S01");
    EXPECT_EQ(dbc->DTxState, BranchState::kNone);
    EXPECT_EQ(dbc->lpRmCallback, nullptr);
    EXPECT_EQ(SQLDisconnect(hdbc), SQL_SUCCESS) << DbcState();
    ASSERT_NO_FATAL_FAILURE(Connect());
    EXPECT_EQ(Rows(), 0);
    EXPECT_EQ(VelmDtcRecover(true, kWaitMs), 1);
    EXPECT_EQ(Rows(), 1);
}

// A commit whose reply does not come within the XA wait limit is not reported done, and the
// driver releases the registration abnormally: no outcome reaches the connection after that,
// so nothing holds it. The application ends the enlistment and works locally, or enlists
// again at once; the branch left prepared is the coordinator's recovery's (which comes before
// the next branch writes: the emulator's prepared branch holds its database's write lock).
TEST_F(DtcRecoveryTest, AConnectionWhoseCommitWentUnansweredIsNotHeld) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "fork of a process with threads";
#endif
    int round = 0;
    for (bool releaseFirst : {true, false}) {
        SCOPED_TRACE(releaseFirst ? "released first" : "enlisted again at once");
        const int before = Rows();
        void* tx = PreparedWithARow("unanswered" + std::to_string(round));
        DriveUntilGivenUp(host, dbc, tx, 'C', "8055", round + 1);
        EXPECT_EQ(VelmDtcCallCount(kDtcReleaseRMCookieAbnormal), ++round);
        HRESULT result = 0;
        EXPECT_FALSE(VelmDtcWaitDone(tx, kDtcCommitRequestDone, 50, &result));
        EXPECT_EQ(dbc->DTxState, BranchState::kPrepared);

        void* next = VelmDtcCreateTransaction(7, "next", 4, releaseFirst ? "1" : "2", 1);
        auto enlistNext = [&] {
            return SQLSetConnectOption(hdbc, SQL_ATTR_ENLIST_IN_DTC,
                                       reinterpret_cast<SQLULEN>(next));
        };
        if (releaseFirst) {
            EXPECT_EQ(SQLSetConnectOption(hdbc, SQL_ATTR_ENLIST_IN_DTC, 0), SQL_SUCCESS)
                << DbcState();
            EXPECT_EQ(dbc->DTxState, BranchState::kNone);
            EXPECT_EQ(dbc->lpRmCallback, nullptr);
            EXPECT_EQ(SQLTransact(henv, hdbc, SQL_COMMIT), SQL_SUCCESS) << DbcState();
        } else {
            ASSERT_EQ(enlistNext(), SQL_SUCCESS) << DbcState();
            EXPECT_EQ(dbc->DTxState, BranchState::kActive);
        }
        EXPECT_EQ(VelmDtcRecover(true, kWaitMs), 1);
        EXPECT_EQ(Rows(), before + 1);

        if (releaseFirst) {
            ASSERT_EQ(enlistNext(), SQL_SUCCESS) << DbcState();
        }
        Run("INSERT INTO t VALUES (2)");
        SQLFreeStmt(hstmt, SQL_CLOSE);
        HRESULT prepared = 1, committed = 1;
        EXPECT_EQ(VelmDtcDrive(next, 'P'), Hr::kOk);
        EXPECT_TRUE(VelmDtcWaitDone(next, kDtcPrepareRequestDone, kWaitMs, &prepared));
        EXPECT_EQ(VelmDtcDrive(next, 'C'), Hr::kOk);
        EXPECT_TRUE(VelmDtcWaitDone(next, kDtcCommitRequestDone, kWaitMs, &committed));
        EXPECT_EQ(prepared, Hr::kOk);
        EXPECT_EQ(committed, Hr::kOk);
        { std::lock_guard<CriticalSection> lock(dbc->csDbc); }
        EXPECT_EQ(SQLSetConnectOption(hdbc, SQL_ATTR_ENLIST_IN_DTC, 0), SQL_SUCCESS) << DbcState();
        EXPECT_EQ(Rows(), before + 2);
    }
}

}  // namespace
