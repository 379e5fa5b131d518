// A transaction manager's view of the driver: the built library loaded with dlopen, its XA
// switch from GetXaSwitch, and branches driven through the switch against the host emulator,
// including the commit of a prepared branch by a second process that recovers it. This program
// runs on its own: GetXaSwitch puts the whole process into XA mode for good.
#include "protocol/host_protocol.h"
#include "tests/support/driver_library.h"
#include "tests/support/host_emulator.h"
#include "tests/support/odbc_env.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/bounded_call.h"
#include "tests/velmhost/velmhost_client.h"
#include "xa/xa.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace testsupport;

constexpr const char* kXaInfo = "DSN=VelmDemo;UID=u;PWD=p";
// Set for the second process this program starts of itself.
constexpr const char* kSecondProcess = "VELM_XA_SECOND_PROCESS";
constexpr int32_t kRmid = 7;

XID MakeXid(int32_t format, const std::string& gtrid, const std::string& bqual) {
    XID xid;
    std::memset(&xid, 0, sizeof xid);
    xid.formatID = format;
    xid.gtrid_length = static_cast<int32_t>(gtrid.size());
    xid.bqual_length = static_cast<int32_t>(bqual.size());
    std::memcpy(xid.data, gtrid.data(), gtrid.size());
    std::memcpy(xid.data + gtrid.size(), bqual.data(), bqual.size());
    return xid;
}

// The branch the full road takes, and its text on the wire.
const XID kBranch = MakeXid(1, "\xAB", "\x01");
const std::string kBranchText = "1,1,1,AB01";

char* Info(const char* text) { return const_cast<char*>(text); }

// The driver, loaded as a transaction manager loads it, and its switch.
struct SwitchUser {
    DriverLibrary driver;
    xa_switch_t* sw = nullptr;

    void Load() {
        ASSERT_TRUE(driver.Loaded()) << DriverLibrary::Error();
        auto get = driver.Get<GetXaSwitchFn>("GetXaSwitch");
        ASSERT_NE(get, nullptr);
        ASSERT_EQ(get(0, &sw), 0);
        ASSERT_NE(sw, nullptr);
    }
};

class XaSwitchTest : public ::testing::Test {
protected:
    XaSwitchTest() : host(Args()), odbc(host.port()) {}

    std::vector<std::string> Args() {
        return {"--user", "u:p", "--record", "--database", "DEMO=" + dir.path().string() + "/x.db"};
    }
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(tm.Load()); }

    std::string Sessions() { return host.Control("sessions").at(0); }
    // The host counts a session out once it has seen the link close, a moment after the
    // driver closed it: wait for the count, bounded.
    std::string SessionsOnceSettled(const std::string& expected) {
        host.ControlReaches("sessions", expected, kMustHappen);
        return Sessions();
    }
    std::vector<uint16_t> Functions() {
        std::vector<uint16_t> out;
        for (const RecordedRequest& r : host.Requests()) out.push_back(r.function);
        host.Control("record clear");
        return out;
    }

    // A plain session of the host for the SQL of the test, with no driver in between.
    struct HostSession {
        explicit HostSession(int port) : client(port) {}
        FrameClient client;
        int Prepare(const std::string& sql) {
            Reply reply = client.Call(HostFn::kPrepareOld, Text(sql));
            return reply.qualifier == ByteVec{0, 0, 0} && !reply.data.empty() ? reply.data[0] : 0;
        }
        bool Run(const std::string& sql) {
            int plan = Prepare(sql);
            Reply reply = client.Call(HostFn::kExecute, Fields({std::to_string(plan)}));
            client.Call(HostFn::kCancel, Fields({std::to_string(plan)}));
            return plan != 0 && reply.qualifier == ByteVec{0, 0, 0};
        }
        std::string RowsSeen() {
            int plan = Prepare("SELECT 'rows=' || COUNT(*) FROM t");
            client.Call(HostFn::kExecute, Fields({std::to_string(plan)}));
            Reply row = client.Call(HostFn::kFetch, Fields({std::to_string(plan)}));
            client.Call(HostFn::kCancel, Fields({std::to_string(plan)}));
            std::string text(row.data.begin(), row.data.end());
            auto at = text.find("rows=");
            if (at == std::string::npos) return "no row";
            auto end = text.find_first_not_of("0123456789", at + 5);
            return text.substr(at + 5, end == std::string::npos ? end : end - at - 5);
        }
        // `rmid FE flags FE XidText FE FF`, answered with the XA code.
        std::string Verb(uint16_t function, const std::string& xid, uint32_t flags) {
            ByteVec body = Fields({"7", std::to_string(static_cast<int32_t>(flags)), xid});
            body.push_back(0xFF);
            Reply reply = client.Call(function, body);
            std::string text(reply.data.begin(), reply.data.end());
            return text.substr(0, text.find('\xFE'));
        }
    };

    TempDir dir;
    HostEmulator host;
    OdbcEnvironment odbc;
    SwitchUser tm;
};

TEST_F(XaSwitchTest, GetXaSwitchGivesTheRecordAndPutsTheProcessIntoXaMode) {
    auto get = tm.driver.Get<GetXaSwitchFn>("GetXaSwitch");
    EXPECT_EQ(get(0, nullptr), -5);
    xa_switch_t* again = nullptr;
    EXPECT_EQ(get(0x1234, &again), 0);
    EXPECT_EQ(again, tm.sw) << "one static record";
    EXPECT_EQ(std::string(tm.sw->name, 32), std::string("Velmora") + std::string(25, '\0'));
    EXPECT_EQ(tm.sw->flags, 2);
    EXPECT_EQ(tm.sw->version, 0);
    void* entries[] = {
        reinterpret_cast<void*>(tm.sw->xa_open_entry),
        reinterpret_cast<void*>(tm.sw->xa_close_entry),
        reinterpret_cast<void*>(tm.sw->xa_start_entry),
        reinterpret_cast<void*>(tm.sw->xa_end_entry),
        reinterpret_cast<void*>(tm.sw->xa_rollback_entry),
        reinterpret_cast<void*>(tm.sw->xa_prepare_entry),
        reinterpret_cast<void*>(tm.sw->xa_commit_entry),
        reinterpret_cast<void*>(tm.sw->xa_recover_entry),
        reinterpret_cast<void*>(tm.sw->xa_forget_entry),
        reinterpret_cast<void*>(tm.sw->xa_complete_entry),
    };
    for (void* entry : entries) EXPECT_NE(entry, nullptr);

    // The XA connection goes to the XA server process, and the trace marks the XA mode.
    ASSERT_EQ(tm.sw->xa_open_entry(Info(kXaInfo), kRmid, 0), 0);
    EXPECT_EQ(Functions(),
              (std::vector<uint16_t>{HostFn::kLogin, HostFn::kHostLogging, HostFn::kXaOpen}));
    EXPECT_EQ(tm.sw->xa_close_entry(Info(kXaInfo), kRmid, 0), 0);
    std::string log = ReadFile(odbc.LogFile());
    EXPECT_NE(log.find("\n#"), std::string::npos) << log;
    EXPECT_NE(log.find("xa_open: opening new connection"), std::string::npos);
    EXPECT_NE(log.find("xa_open: xa_info=DSN=VelmDemo;UID=u;PWD=********, rmid=7"),
              std::string::npos)
        << "the password is masked";

    // So is a password given in the host's own form of the user id, "name,password".
    constexpr const char* kLogonInfo = "DSN=VelmDemo;UID=u,p";
    ASSERT_EQ(tm.sw->xa_open_entry(Info(kLogonInfo), kRmid, 0), 0);
    EXPECT_EQ(tm.sw->xa_close_entry(Info(kLogonInfo), kRmid, 0), 0);
    log = ReadFile(odbc.LogFile());
    EXPECT_NE(log.find("xa_open: xa_info=DSN=VelmDemo;UID=u,********, rmid=7"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("UID=u,p"), std::string::npos) << log;
}

TEST_F(XaSwitchTest, RefusalsComeBeforeAnythingIsSent) {
    XID xid = kBranch;
    XID tooLong = MakeXid(1, "a", "b");
    tooLong.bqual_length = 65;
    const int32_t async = static_cast<int32_t>(XaFlag::kAsync);
    xa_switch_t& sw = *tm.sw;
    // Before any xa_open: asynchronous calls and bad XIDs first, then no connection.
    EXPECT_EQ(sw.xa_open_entry(Info(kXaInfo), kRmid, async), -2);
    EXPECT_EQ(sw.xa_close_entry(Info(kXaInfo), kRmid, async), -2);
    using XidEntry = int32_t (*)(XID*, int32_t, int32_t);
    for (XidEntry entry : {sw.xa_start_entry, sw.xa_end_entry, sw.xa_rollback_entry,
                           sw.xa_prepare_entry, sw.xa_commit_entry}) {
        EXPECT_EQ(entry(&xid, kRmid, async), -2);
        EXPECT_EQ(entry(nullptr, kRmid, 0), -5);
        EXPECT_EQ(entry(&tooLong, kRmid, 0), -5);
        EXPECT_EQ(entry(&xid, kRmid, 0), -6) << "no XA connection";
    }
    EXPECT_EQ(sw.xa_close_entry(Info(kXaInfo), kRmid, 0), 0) << "a close always succeeds";
    EXPECT_EQ(sw.xa_forget_entry(&xid, kRmid, 0), 0);
    int32_t handle = 0, result = 0;
    EXPECT_EQ(sw.xa_complete_entry(&handle, &result, kRmid, 0), 0);

    struct RecoverCase {
        bool array;
        int32_t count;
        uint32_t flags;
        int32_t code;
    };
    const RecoverCase cases[] = {
        {false, 0, XaFlag::kStartRescan, -6},  // passes the checks; no connection
        {false, 1, XaFlag::kStartRescan, -5},
        {true, -1, XaFlag::kStartRescan, -5},
        {true, 1, XaFlag::kJoin, -5},
        {true, 1, XaFlag::kNone, -6},
        {true, 1, XaFlag::kEndRescan, -6},
        {true, 1, XaFlag::kAsync | XaFlag::kStartRescan, -6},  // TMASYNC is not looked at
    };
    XID out[1];
    for (const RecoverCase& c : cases)
        EXPECT_EQ(sw.xa_recover_entry(c.array ? out : nullptr, c.count, kRmid,
                                      static_cast<int32_t>(c.flags)),
                  c.code)
            << c.array << " " << c.count << " " << c.flags;
    EXPECT_TRUE(Functions().empty());

    // Open, the same refusals still send nothing, and xa_forget and xa_complete neither.
    ASSERT_EQ(sw.xa_open_entry(Info(kXaInfo), kRmid, 0), 0);
    Functions();
    EXPECT_EQ(sw.xa_start_entry(&xid, kRmid, async), -2);
    EXPECT_EQ(sw.xa_commit_entry(&tooLong, kRmid, 0), -5);
    EXPECT_EQ(sw.xa_recover_entry(nullptr, 1, kRmid, static_cast<int32_t>(XaFlag::kStartRescan)),
              -5);
    EXPECT_EQ(sw.xa_forget_entry(&xid, kRmid, 0), 0);
    EXPECT_EQ(sw.xa_complete_entry(&handle, &result, kRmid, 0), 0);
    EXPECT_TRUE(Functions().empty());
    EXPECT_EQ(sw.xa_close_entry(Info(kXaInfo), kRmid, 0), 0);
}

TEST_F(XaSwitchTest, AnOpenTheHostRefusesLeavesNoXaConnection) {
    xa_switch_t& sw = *tm.sw;
    XID xid = kBranch;
    EXPECT_EQ(sw.xa_open_entry(Info("DSN=VelmDemo;UID=u;PWD=wrong"), kRmid, 0), -3);
    EXPECT_EQ(SessionsOnceSettled("0"), "0");
    EXPECT_EQ(sw.xa_start_entry(&xid, kRmid, 0), -6);

    host.Control("xacode -3");
    EXPECT_EQ(sw.xa_open_entry(Info(kXaInfo), kRmid, 0), -3);
    EXPECT_EQ(SessionsOnceSettled("0"), "0") << "the connection made for the open is gone again";
    EXPECT_EQ(sw.xa_start_entry(&xid, kRmid, 0), -6);

    // And the next xa_open starts afresh.
    ASSERT_EQ(sw.xa_open_entry(Info(kXaInfo), kRmid, 0), 0);
    EXPECT_EQ(Sessions(), "1");
    EXPECT_EQ(sw.xa_close_entry(Info(kXaInfo), kRmid, 0), 0);
}

TEST_F(XaSwitchTest, OpensAreCountedAndOnlyTheLastCloseEndsTheConnection) {
    xa_switch_t& sw = *tm.sw;
    ASSERT_EQ(sw.xa_open_entry(Info(kXaInfo), kRmid, 0), 0);
    EXPECT_EQ(sw.xa_open_entry(Info(kXaInfo), kRmid, 0), 0);
    EXPECT_EQ(Functions(),
              (std::vector<uint16_t>{HostFn::kLogin, HostFn::kHostLogging, HostFn::kXaOpen}));
    EXPECT_EQ(sw.xa_close_entry(Info(kXaInfo), kRmid, 0), 0);
    EXPECT_TRUE(Functions().empty());
    EXPECT_EQ(Sessions(), "1");
    XID xid = kBranch;
    EXPECT_EQ(sw.xa_start_entry(&xid, kRmid, 0), 0) << "the other opener still has it";
    EXPECT_EQ(sw.xa_end_entry(&xid, kRmid, 0), 0);
    EXPECT_EQ(sw.xa_rollback_entry(&xid, kRmid, 0), 0);
    Functions();
    host.Control("xacode -6");  // the host's answer to the close does not matter
    EXPECT_EQ(sw.xa_close_entry(Info(kXaInfo), kRmid, 0), 0);
    EXPECT_EQ(Functions(), (std::vector<uint16_t>{HostFn::kXaClose}));
    EXPECT_EQ(SessionsOnceSettled("0"), "0");
    EXPECT_EQ(sw.xa_close_entry(Info(kXaInfo), kRmid, 0), 0) << "one close too many";
    EXPECT_TRUE(Functions().empty());
}

TEST_F(XaSwitchTest, ABranchPreparedHereIsRecoveredAndCommittedByAnotherProcess) {
    xa_switch_t& sw = *tm.sw;
    HostSession plain(host.port());
    ASSERT_EQ(plain.client.Logon("u,p", "a"), 0);
    ASSERT_TRUE(plain.Run("CREATE TABLE t (v INTEGER)"));

    XID xid = kBranch;
    ASSERT_EQ(sw.xa_open_entry(Info(kXaInfo), kRmid, 0), 0);
    ASSERT_EQ(sw.xa_start_entry(&xid, kRmid, 0), 0);
    ASSERT_EQ(sw.xa_end_entry(&xid, kRmid, static_cast<int32_t>(0x04000000)), 0);  // TMSUCCESS
    // The application's work joins the branch on a session of its own, as an enlisted
    // connection would.
    HostSession app(host.port());
    ASSERT_EQ(app.client.Logon("u,p", "a"), 0);
    ASSERT_EQ(app.Verb(HostFn::kXaStart, kBranchText, XaFlag::kJoin), "0");
    ASSERT_TRUE(app.Run("INSERT INTO t VALUES (1)"));
    ASSERT_EQ(app.Verb(HostFn::kXaEnd, kBranchText, 0), "0");
    ASSERT_EQ(sw.xa_prepare_entry(&xid, kRmid, 0), 0);
    EXPECT_EQ(plain.RowsSeen(), "0");
    ASSERT_EQ(sw.xa_close_entry(Info(kXaInfo), kRmid, 0), 0);
    EXPECT_EQ(plain.RowsSeen(), "0") << "the prepared branch outlives the XA connection";

    ScopedEnv second(kSecondProcess, "1");
    RunResult run =
        RunProgram("/proc/self/exe", {"--gtest_filter=XaSecondProcess.RecoversAndCommits"});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
    EXPECT_EQ(plain.RowsSeen(), "1");
}

TEST_F(XaSwitchTest, ALostLinkGivesRmFailAndTheNextOpenConnectsAgain) {
    xa_switch_t& sw = *tm.sw;
    HostSession plain(host.port());
    ASSERT_EQ(plain.client.Logon("u,p", "a"), 0);
    ASSERT_TRUE(plain.Run("CREATE TABLE t (v INTEGER)"));
    // The link drops under the verb: the host never did it. A prepared branch outlives the
    // switch's session and is reached again from the new one; an unprepared one is not there.
    struct Case {
        const char* name;
        uint16_t dropped;
        int32_t recovered;
    };
    const Case cases[] = {
        {"start", HostFn::kXaStart, 0},
        {"prepare", HostFn::kXaPrepare, 0},
        {"commit", HostFn::kXaCommit, 1},
    };
    int rows = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        XID xid = MakeXid(2, c.name, "\x01");
        char text[32];
        std::snprintf(text, sizeof text, "2,%zu,1,", std::strlen(c.name));
        std::string xidText = text;
        for (const char* p = c.name; *p; ++p) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned char>(*p));
            xidText += hex;
        }
        xidText += "01";
        // Two openers: the second keeps its count through the loss.
        ASSERT_EQ(sw.xa_open_entry(Info(kXaInfo), kRmid, 0), 0);
        ASSERT_EQ(sw.xa_open_entry(Info(kXaInfo), kRmid, 0), 0);
        HostSession app(host.port());
        ASSERT_EQ(app.client.Logon("u,p", "a"), 0);
        if (c.dropped != HostFn::kXaStart) {
            ASSERT_EQ(sw.xa_start_entry(&xid, kRmid, 0), 0);
            ASSERT_EQ(sw.xa_end_entry(&xid, kRmid, static_cast<int32_t>(XaFlag::kSuccess)), 0);
            ASSERT_EQ(app.Verb(HostFn::kXaStart, xidText, XaFlag::kJoin), "0");
            ASSERT_TRUE(app.Run("INSERT INTO t VALUES (1)"));
            ASSERT_EQ(app.Verb(HostFn::kXaEnd, xidText, 0), "0");
        }
        if (c.dropped == HostFn::kXaCommit) {
            ASSERT_EQ(sw.xa_prepare_entry(&xid, kRmid, 0), 0);
        }
        Functions();

        char control[16];
        std::snprintf(control, sizeof control, "drop %04X", c.dropped);
        host.Control(control);
        using XidEntry = int32_t (*)(XID*, int32_t, int32_t);
        XidEntry verb = c.dropped == HostFn::kXaStart     ? sw.xa_start_entry
                        : c.dropped == HostFn::kXaPrepare ? sw.xa_prepare_entry
                                                          : sw.xa_commit_entry;
        EXPECT_EQ(verb(&xid, kRmid, 0), -7);
        EXPECT_EQ(Functions(), (std::vector<uint16_t>{c.dropped}));
        // Every verb now answers at once, with nothing sent; the closes count down.
        XID found[4] = {};
        EXPECT_EQ(sw.xa_rollback_entry(&xid, kRmid, 0), -7);
        EXPECT_EQ(sw.xa_recover_entry(found, 4, kRmid, static_cast<int32_t>(XaFlag::kStartRescan)),
                  -7);
        EXPECT_EQ(sw.xa_close_entry(Info(kXaInfo), kRmid, 0), 0);
        EXPECT_TRUE(Functions().empty());

        // The other opener's count is still there when the next open connects again.
        ASSERT_EQ(sw.xa_open_entry(Info(kXaInfo), kRmid, 0), 0);
        EXPECT_EQ(Functions(),
                  (std::vector<uint16_t>{HostFn::kLogin, HostFn::kHostLogging, HostFn::kXaOpen}));
        ASSERT_EQ(sw.xa_recover_entry(found, 4, kRmid, static_cast<int32_t>(XaFlag::kStartRescan)),
                  c.recovered);
        if (c.recovered == 1) {
            EXPECT_EQ(std::string(found[0].data, std::strlen(c.name) + 1),
                      std::string(c.name) + "\x01");
            EXPECT_EQ(sw.xa_commit_entry(&found[0], kRmid, 0), 0);
            ++rows;
        }
        EXPECT_EQ(plain.RowsSeen(), std::to_string(rows));
        EXPECT_EQ(sw.xa_close_entry(Info(kXaInfo), kRmid, 0), 0);
        Functions();
        EXPECT_EQ(sw.xa_close_entry(Info(kXaInfo), kRmid, 0), 0);
        EXPECT_EQ(Functions(), (std::vector<uint16_t>{HostFn::kXaClose})) << "the last close";
    }
}

TEST_F(XaSwitchTest, EightThreadsShareTheSwitchAndEachEntryWorksOrIsRefused) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 20;
    xa_switch_t& sw = *tm.sw;
    HostSession plain(host.port());
    ASSERT_EQ(plain.client.Logon("u,p", "a"), 0);
    ASSERT_TRUE(plain.Run("CREATE TABLE t (v INTEGER)"));
    host.Control("record off");
    // The database takes one writer at a time: each thread's work, from its row to the commit
    // that ends its branch, holds this token, so that no thread waits at the host for another's
    // commit while that one waits for the switch.
    std::mutex writer;
    std::atomic<int> refused{0};
    auto body = [&](int thread) {
        ASSERT_EQ(sw.xa_open_entry(Info(kXaInfo), kRmid, 0), 0);
        HostSession app(host.port());
        ASSERT_EQ(app.client.Logon("u,p", "a"), 0);
        for (int round = 0; round < kRounds; ++round) {
            char gtrid[8];
            std::snprintf(gtrid, sizeof gtrid, "%c%02d", 'a' + thread, round);
            XID xid = MakeXid(3, gtrid, "\x01");
            char text[32];
            std::snprintf(text, sizeof text, "3,3,1,%02X%02X%02X01", gtrid[0], gtrid[1], gtrid[2]);
            // The switch's one connection is in one branch at a time: a start while another
            // thread's is active is refused with -6, and tried again.
            int32_t started = XaCode::kProtocol;
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            while (started == XaCode::kProtocol && std::chrono::steady_clock::now() < until) {
                started = sw.xa_start_entry(&xid, kRmid, 0);
                if (started == XaCode::kProtocol) {
                    ++refused;
                    std::this_thread::yield();
                }
            }
            ASSERT_EQ(started, 0);
            ASSERT_EQ(sw.xa_end_entry(&xid, kRmid, static_cast<int32_t>(XaFlag::kSuccess)), 0);
            std::lock_guard<std::mutex> token(writer);
            ASSERT_EQ(app.Verb(HostFn::kXaStart, text, XaFlag::kJoin), "0");
            ASSERT_TRUE(app.Run("INSERT INTO t VALUES (1)"));
            ASSERT_EQ(app.Verb(HostFn::kXaEnd, text, 0), "0");
            ASSERT_EQ(sw.xa_prepare_entry(&xid, kRmid, 0), 0);
            ASSERT_EQ(sw.xa_commit_entry(&xid, kRmid, 0), 0);
        }
        EXPECT_EQ(sw.xa_close_entry(Info(kXaInfo), kRmid, 0), 0);
    };
    // Stopping the host ends every wait a stuck entry could be in.
    bool finished = FinishesWithin(
        std::chrono::minutes(5),
        [&] {
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t) threads.emplace_back(body, t);
            for (std::thread& thread : threads) thread.join();
        },
        [&] { host.SignalAndWait(SIGTERM, std::chrono::seconds(10)); });
    ASSERT_TRUE(finished) << "an entry did not come back";
    EXPECT_EQ(plain.RowsSeen(), std::to_string(kThreads * kRounds));
    EXPECT_EQ(SessionsOnceSettled("1"), "1") << "the last close ended the XA connection";
    RecordProperty("xa_start_refused", refused.load());
}

// The second process of the test above: its own XA connection finds the prepared branch and
// commits it. Skipped unless that test started it.
TEST(XaSecondProcess, RecoversAndCommits) {
    if (!std::getenv(kSecondProcess)) GTEST_SKIP() << "started by the test above only";
    SwitchUser tm;
    ASSERT_NO_FATAL_FAILURE(tm.Load());
    xa_switch_t& sw = *tm.sw;
    ASSERT_EQ(sw.xa_open_entry(Info(kXaInfo), kRmid, 0), 0);
    XID found[4];
    std::memset(found, 0, sizeof found);
    ASSERT_EQ(sw.xa_recover_entry(found, 4, kRmid, static_cast<int32_t>(XaFlag::kStartRescan)), 1);
    EXPECT_EQ(found[0].formatID, 1);
    EXPECT_EQ(found[0].gtrid_length, 1);
    EXPECT_EQ(found[0].bqual_length, 1);
    EXPECT_EQ(std::string(found[0].data, 2), "\xAB\x01");
    EXPECT_EQ(sw.xa_recover_entry(found, 4, kRmid, static_cast<int32_t>(XaFlag::kEndRescan)), 0);
    EXPECT_EQ(sw.xa_commit_entry(&found[0], kRmid, 0), 0);
    EXPECT_EQ(sw.xa_commit_entry(&found[0], kRmid, 0), -4) << "committed and gone";
    EXPECT_EQ(sw.xa_close_entry(Info(kXaInfo), kRmid, 0), 0);
}

}  // namespace
