// The XA messaging layer on a driver connection against the host emulator: each verb's exact
// request bytes, the XA code taken from the reply (and DTxState kept in step), the recovery
// list and its hand-out, and the refusals made before anything is sent.
#include "driver/transport.h"
#include "tests/support/bounded_call.h"
#include "tests/support/connected_session.h"
#include "tests/support/hex.h"
#include "tests/support/thread_work.h"
#include "xa/kxa.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::Hex;

// Builds an XID whose data holds the gtrid bytes followed at once by the bqual bytes. The memset
// first zeroes every byte past them, so the tail is never left as stack contents.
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

// Renders only the used part of an XID as format, gtrid and bqual joined by slashes. Comparisons
// therefore ignore the bytes after gtrid_length + bqual_length. For example, MakeXid(9, "\x02",
// "\xFF") gives "9/", the byte 0x02, "/", then the byte 0xFF.
std::string XidBytes(const XID& xid) {
    return std::to_string(xid.formatID) + "/" +
           std::string(xid.data, static_cast<size_t>(xid.gtrid_length)) + "/" +
           std::string(xid.data + xid.gtrid_length, static_cast<size_t>(xid.bqual_length));
}

class KxaTest : public testsupport::ConnectedSession {
protected:
    KxaTest() : ConnectedSession({.statement = false}) {}

    // The next reply to `function`: class 0 with `data`, or the given class and position.
    void Answer(uint16_t function, const std::string& data, int replyClass = 0, int pos = -1) {
        // Writes the function as four uppercase hex digits: a function of 0x1A would be written
        // 001A.
        char code[8];
        std::snprintf(code, sizeof code, "%04X", function);
        std::string line = std::string("reply ") + code + " class=" + std::to_string(replyClass);
        // A negative pos, the default, leaves pos out of the control line altogether.
        if (pos >= 0) line += " pos=" + std::to_string(pos);
        // Empty data adds no data field at all, which the "no code in a success" case depends on.
        if (!data.empty()) line += " data=" + Hex(data);
        host.Control(line);
    }
    // Builds a recovery reply from the code "0", FE, the record count in decimal and FE, then each
    // record closed by one zero byte. Two records "1,1,0,AB" give "0", FE, "2", FE, then
    // "1,1,0,AB" and a zero byte, written twice.
    std::string RecoveryReply(const std::vector<std::string>& records) {
        std::string data = "0\xFE" + std::to_string(records.size()) + "\xFE";
        for (const std::string& record : records) data += record + std::string(1, '\0');
        return data;
    }

    // Holds the recovery list between KxaRecover calls. A scan started with kStartRescan fills it,
    // and later calls hand out from it.
    XaRecoveryCache cache;
};

// In request bodies this XID is written as "1,1,1,AB01": format, gtrid length, bqual length, then
// both parts together as hex digits.
const XID kAb01 = MakeXid(1, "\xAB", "\x01");

TEST_F(KxaTest, EachVerbSendsItsBodyAndSetsTheBranchStateOnSuccess) {
    const XID empty = MakeXid(1, "", "");
    struct Case {
        const char* name;
        int32_t (*run)(DbcRecord*, const XID*);
        uint16_t function;
        std::string body;
        int32_t stateAfter;
    };
    // Each body is rmid, FE, flags as signed decimal, FE; the XID verbs add the XID text, FE and a
    // closing FF. Open and close carry no XID, and open's info string does not appear in its body.
    // End's flag 0x04000000 is written 67108864, and rollback's rmid -1 shows the rmid is written
    // signed. The expected DTxState runs 1 after open, 2 after start, 3 after end and 4 after
    // prepare. It is 1 after commit, rollback and link down, and 0 after close.
    const Case cases[] = {
        {"open", [](DbcRecord* d, const XID*) { return KxaOpen(d, "DSN=x;PWD=secret", 7, 0); },
         HostFn::kXaOpen,
         "7\xFE"
         "0\xFE",
         1},
        {"start", [](DbcRecord* d, const XID* x) { return KxaStart(d, x, 7, 0); }, HostFn::kXaStart,
         "7\xFE"
         "0\xFE"
         "1,1,1,AB01\xFE\xFF",
         2},
        {"end", [](DbcRecord* d, const XID* x) { return KxaEnd(d, x, 7, 0x04000000); },
         HostFn::kXaEnd,
         "7\xFE"
         "67108864\xFE"
         "1,1,1,AB01\xFE\xFF",
         3},
        {"prepare", [](DbcRecord* d, const XID* x) { return KxaPrepare(d, x, 7, 0); },
         HostFn::kXaPrepare,
         "7\xFE"
         "0\xFE"
         "1,1,1,AB01\xFE\xFF",
         4},
        {"commit", [](DbcRecord* d, const XID* x) { return KxaCommit(d, x, 7, 0); },
         HostFn::kXaCommit,
         "7\xFE"
         "0\xFE"
         "1,1,1,AB01\xFE\xFF",
         1},
        {"rollback", [](DbcRecord* d, const XID* x) { return KxaRollback(d, x, -1, 0); },
         HostFn::kXaRollback,
         "-1\xFE"
         "0\xFE"
         "1,1,1,AB01\xFE\xFF",
         1},
        {"link down", [](DbcRecord* d, const XID* x) { return KxaTMLinkDown(d, x, 7); },
         HostFn::kXaLinkDown,
         "7\xFE"
         "0\xFE"
         "1,1,1,AB01\xFE\xFF",
         1},
        {"close", [](DbcRecord* d, const XID*) { return KxaClose(d, nullptr, 7, INT32_MIN); },
         HostFn::kXaClose,
         "7\xFE"
         "-2147483648\xFE",
         0},
    };
    for (const Case& c : cases) {
        // Arms a success code before every verb, so each case sees code 0.
        host.Control("xacode 0");
        EXPECT_EQ(c.run(dbc, &kAb01), 0) << c.name;
        EXPECT_EQ(dbc->DTxState, c.stateAfter) << c.name;
        // Take hands back the requests recorded so far and clears them, so each case checks
        // exactly one request.
        auto requests = Take();
        ASSERT_EQ(requests.size(), 1u) << c.name;
        EXPECT_EQ(requests[0].function, c.function) << c.name;
        EXPECT_EQ(Hex(requests[0].data), Hex(c.body)) << c.name;
    }
    host.Control("xacode 0");
    // An XID with empty gtrid and bqual still sends its header "1,0,0," with no hex digits after
    // it.
    EXPECT_EQ(KxaStart(dbc, &empty, 7, 0), 0);
    EXPECT_EQ(Hex(Take()[0].data), Hex("7\xFE"
                                       "0\xFE"
                                       "1,0,0,\xFE\xFF"));

    unsigned char buffer[64];
    // KxaCopyParams writes the same body into a caller buffer, without the closing FF, and returns
    // its length. Here that is 2 + 2 + 11 = 15 bytes.
    uint32_t length = KxaCopyParams(buffer, sizeof buffer, 7, 0, kAb01);
    EXPECT_EQ(Hex(std::string(reinterpret_cast<char*>(buffer), length)), Hex("7\xFE"
                                                                             "0\xFE"
                                                                             "1,1,1,AB01\xFE"));
}

TEST_F(KxaTest, TheReplyCodeIsTheResultAndFailuresLeaveNoDiagnostics) {
    struct Case {
        const char* name;
        std::string data;
        int replyClass;
        int pos;
        int32_t code;
    };
    // The cases show several rules. " +3" parses to 3, so a leading space and plus sign are
    // accepted. A code of 50 lies outside the XA range and becomes -3. A class-2 host error in the
    // code-first form returns its leading -4. A host error without a leading code, or with text
    // only, gives -3. Classes 1 and 3 give -3 even when the data holds "0".
    const Case cases[] = {
        {"success", "0\xFE", 0, -1, 0},
        {"a rollback code", "104\xFE", 0, -1, 104},
        {"read only", " +3\xFE", 0, -1, 3},
        {"out of range", "50\xFE", 0, -1, -3},
        {"no code in a success", "", 0, -1, -3},
        {"host error in the code-first form",
         "-4\xFE"
         "1989\xFE"
         "unknown\0",
         2, 4, -4},
        {"host error without a code",
         "1989\xFE"
         "refused\0",
         2, 1, -3},
        {"host error with text only", "refused", 2, 1, -3},
        {"information", "0\xFE", 1, 0, -3},
        {"no data", "0\xFE", 3, 0, -3},
    };
    for (const Case& c : cases) {
        // Every case starts from state 2, so a success shows as the move to 3 and a failure as no
        // move.
        dbc->DTxState = 2;
        Answer(HostFn::kXaEnd, c.data, c.replyClass, c.pos);
        EXPECT_EQ(KxaEnd(dbc, &kAb01, 7, 0), c.code) << c.name;
        EXPECT_EQ(dbc->DTxState, c.code == 0 ? 3 : 2) << c.name;
        // DbcState stays "none" after every case, so no failure leaves diagnostics on the
        // connection.
        EXPECT_EQ(DbcState(), "none") << c.name;
    }

    // A link that fails under the receive leaves the outcome unknown: the resource manager
    // cannot be reached (XAER_RMFAIL), not "the work is gone" (XAER_RMERR).
    dbc->DTxState = 2;
    host.Control("drop 8053");
    EXPECT_EQ(KxaEnd(dbc, &kAb01, 7, 0), -7) << "link failure";
    EXPECT_EQ(dbc->DTxState, 2);
    EXPECT_EQ(DbcState(), "none");
    // KxaLinkLost now reports the broken link, and the connection stays marked that way for later
    // verbs.
    EXPECT_TRUE(KxaLinkLost(dbc));
    Take();
    // Once the link is lost, a later verb returns -7 at once, without touching the host.
    EXPECT_EQ(KxaCommit(dbc, &kAb01, 7, 0), -7) << "the next verb";
    EXPECT_TRUE(Take().empty()) << "nothing goes out on a lost link";
}

TEST_F(KxaTest, AFailedSendKeepsTheLibraryCodeAndSendsNothing) {
    // Disconnecting the session under dbc makes the send itself fail rather than the receive.
    MqcDisconnect(dbc->Session);
    Take();
    dbc->DTxState = 1;
    EXPECT_EQ(KxaStart(dbc, &kAb01, 7, 0), -7);
    // DbcLnkErr keeps the library's own failure code, while the verb still returns -7 and leaves
    // DTxState at 1.
    EXPECT_NE(dbc->DbcLnkErr, 0);
    EXPECT_TRUE(KxaLinkLost(dbc));
    EXPECT_EQ(dbc->DTxState, 1);
    dbc->Session = 0;
}

TEST_F(KxaTest, AVerbThatEndsTheBranchOnTheHostLeavesItFinished) {
    struct Case {
        const char* name;
        int32_t (*run)(DbcRecord*, const XID*);
        const char* code;
        int32_t stateBefore;
        int32_t stateAfter;
    };
    // Some codes end the branch on the host: prepare's 3 and 100, commit's 107 and rollback's 104
    // each move the state to 1. End's 104, prepare's -6, and commit's -4 and 3 leave the state as
    // it was.
    const Case cases[] = {
        {"prepare, read-only", [](DbcRecord* d, const XID* x) { return KxaPrepare(d, x, 7, 0); },
         "3", 3, 1},
        {"prepare, rolled back", [](DbcRecord* d, const XID* x) { return KxaPrepare(d, x, 7, 0); },
         "100", 3, 1},
        {"commit, rolled back", [](DbcRecord* d, const XID* x) { return KxaCommit(d, x, 7, 0); },
         "107", 4, 1},
        {"rollback, rolled back",
         [](DbcRecord* d, const XID* x) { return KxaRollback(d, x, 7, 0); }, "104", 4, 1},
        // Codes that leave the branch where it was.
        {"end, rollback-only", [](DbcRecord* d, const XID* x) { return KxaEnd(d, x, 7, 0); }, "104",
         2, 2},
        {"prepare refused", [](DbcRecord* d, const XID* x) { return KxaPrepare(d, x, 7, 0); }, "-6",
         3, 3},
        {"commit, unknown branch", [](DbcRecord* d, const XID* x) { return KxaCommit(d, x, 7, 0); },
         "-4", 4, 4},
        {"commit, read-only", [](DbcRecord* d, const XID* x) { return KxaCommit(d, x, 7, 0); }, "3",
         4, 4},
    };
    for (const Case& c : cases) {
        dbc->DTxState = c.stateBefore;
        host.Control(std::string("xacode ") + c.code);
        // std::stoi turns the armed code into the expected result, so each verb returns the host's
        // code unchanged.
        EXPECT_EQ(c.run(dbc, &kAb01), std::stoi(c.code)) << c.name;
        EXPECT_EQ(dbc->DTxState, c.stateAfter) << c.name;
    }
}

// The XA reply limit, shortened for the test and put back at its end.
class KxaReplyLimitTest : public KxaTest {
protected:
    static constexpr uint32_t kLimitMs = 600;
    void SetUp() override {
        KxaTest::SetUp();
        // Shortens the XA reply wait to 600 ms. TearDown sets it back to 0, the shipped wait, even
        // after a failed test.
        SetXaReplyLimit(kLimitMs);
    }
    void TearDown() override {
        SetXaReplyLimit(0);
        KxaTest::TearDown();
    }
    // A verb's code, and whether it came back within `bound` (a hang, not a speed, is caught).
    int32_t Timed(int32_t (*verb)(DbcRecord*), std::chrono::milliseconds* took) {
        auto start = std::chrono::steady_clock::now();
        int32_t code = verb(dbc);
        *took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        return code;
    }
};

TEST_F(KxaReplyLimitTest, AReplyThatDoesNotComeWholeInTimeGivesRmFailAndTheConnectionGoesOn) {
    // Never answered; answered whole but late; begun at once and finished only in pieces long
    // after the limit (the whole reply counts, not its first bytes).
    const char* controls[] = {"noreply 8055", "late 8055 2500", "split 8055 6 700"};
    for (const char* control : controls) {
        SCOPED_TRACE(control);
        // Starts from prepared state 4, so an untouched state shows the timed-out commit did not
        // move the branch.
        dbc->DTxState = 4;
        host.Control("xacode 0");
        host.Control(control);
        // FinishesWithin runs the body under a 60 s bound. If the bound passes, the second lambda
        // disconnects the session, which frees a verb still waiting.
        bool done = testsupport::FinishesWithin(
            std::chrono::seconds(60),
            [&] {
                std::chrono::milliseconds took{};
                EXPECT_EQ(Timed([](DbcRecord* d) { return KxaCommit(d, &kAb01, 7, 0); }, &took),
                          -7);
                // The 50 ms of slack means at least 550 ms must pass, so a verb that gave up early
                // fails here.
                EXPECT_GE(took.count(), static_cast<long long>(kLimitMs) - 50);
            },
            [&] { MqcDisconnect(dbc->Session); });
        ASSERT_TRUE(done) << "the verb waited past its limit";
        EXPECT_EQ(dbc->DTxState, 4);
        EXPECT_EQ(dbc->DbcLnkErr, 0) << "a time-out is no link failure";
        EXPECT_FALSE(KxaLinkLost(dbc));
        EXPECT_EQ(DbcState(), "none");

        // The next verb goes out on the same connection, and the answer it takes is its own,
        // not the late one. Its wait is the shipped one: a split reply still holds the host.
        SetXaReplyLimit(0);
        host.Control("clear");
        host.Control("xacode 104");
        EXPECT_EQ(KxaRollback(dbc, &kAb01, 7, 0), 104);
        SetXaReplyLimit(kLimitMs);
        // Exactly the commit and the rollback are recorded, so the time-out sent nothing else on
        // the connection.
        std::vector<uint16_t> functions = testsupport::Functions(Take());
        EXPECT_EQ(functions, (std::vector<uint16_t>{HostFn::kXaCommit, HostFn::kXaRollback}));
    }
}

// Four XIDs are refused: a null one, a gtrid of 65, a bqual of -1, and a gtrid of INT32_MAX, whose
// sum with the bqual length of 1 would pass INT32_MAX. Each gets -3 from both start and commit,
// and host.Requests() stays empty, so the check comes before any send.
TEST_F(KxaTest, AnXidOutsideTheStandardsLimitsIsRefusedBeforeSending) {
    XID longGtrid = MakeXid(1, "a", "b");
    longGtrid.gtrid_length = 65;
    XID negative = MakeXid(1, "a", "b");
    negative.bqual_length = -1;
    XID huge = MakeXid(1, "a", "b");
    huge.gtrid_length = INT32_MAX;
    const XID* refused[] = {nullptr, &longGtrid, &negative, &huge};
    for (const XID* xid : refused) {
        EXPECT_EQ(KxaStart(dbc, xid, 7, 0), -3);
        EXPECT_EQ(KxaCommit(dbc, xid, 7, 0), -3);
    }
    EXPECT_TRUE(host.Requests().empty());
    // 64 and 64 is the largest XID; its 128 data bytes become 256 hex digits after the header.
    XID most = MakeXid(1, std::string(64, 'g'), std::string(64, 'b'));
    host.Control("xacode 0");
    EXPECT_EQ(KxaStart(dbc, &most, 7, 0), 0) << "64 and 64 is allowed";
    EXPECT_EQ(Take()[0].data.size(), std::string("7\xFE"
                                                 "0\xFE"
                                                 "1,64,64,\xFE\xFF")
                                             .size() +
                                         256);
}

TEST_F(KxaTest, RecoveryCachesTheListAndHandsItOutInPortions) {
    std::vector<std::string> records;
    // The records run from "9,1,1,00FF" to "9,1,1,04FF": format 9, one gtrid byte 0x00 to 0x04,
    // and bqual 0xFF.
    for (int i = 0; i < 5; ++i) records.push_back("9,1,1,0" + std::to_string(i) + "FF");
    Answer(HostFn::kXaRecover, RecoveryReply(records));
    XID out[3];
    // Filling with 0x55 shows which bytes KxaRecover leaves untouched.
    std::memset(out, 0x55, sizeof out);
    EXPECT_EQ(KxaRecover(dbc, cache, out, 2, 7, XaFlag::kStartRescan), 2);
    auto requests = Take();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].function, HostFn::kXaRecover);
    // The request carries kStartRescan as 16777216 and the count 2. The length of 15 is given
    // because the body ends with FF and a zero byte, which the const char* constructor alone would
    // drop: 2 + 9 + 4 = 15.
    EXPECT_EQ(Hex(requests[0].data), Hex(std::string("7\xFE"
                                                     "16777216\xFE"
                                                     "2\xFE\xFF\0",
                                                     15)));
    EXPECT_EQ(XidBytes(out[0]), XidBytes(MakeXid(9, std::string(1, '\0'), "\xFF")));
    EXPECT_EQ(XidBytes(out[1]), XidBytes(MakeXid(9, "\x01", "\xFF")));
    EXPECT_EQ(static_cast<unsigned char>(out[1].data[2]), 0x55) << "the rest of the XID is left";
    // A continuation with flags 0 hands out the next two records from the cache without asking the
    // host.
    EXPECT_EQ(KxaRecover(dbc, cache, out, 2, 7, 0), 2);
    EXPECT_EQ(XidBytes(out[0]), XidBytes(MakeXid(9, "\x02", "\xFF")));
    // kEndRescan still hands out the one record that is left; after that, a continuation returns
    // 0.
    EXPECT_EQ(KxaRecover(dbc, cache, out, 2, 7, XaFlag::kEndRescan), 1);
    EXPECT_EQ(XidBytes(out[0]), XidBytes(MakeXid(9, "\x04", "\xFF")));
    EXPECT_EQ(KxaRecover(dbc, cache, out, 2, 7, 0), 0);
    EXPECT_TRUE(host.Requests().empty()) << "only a new scan asks the host";

    Answer(HostFn::kXaRecover,
           "0\xFE"
           "0\xFE");
    // A new scan whose reply counts 0 records returns 0 and leaves the cache empty.
    EXPECT_EQ(KxaRecover(dbc, cache, out, 2, 7, XaFlag::kStartRescan), 0);
    EXPECT_EQ(cache.TotalXids, 0);
}

TEST_F(KxaTest, ALongRecoveryListAndLowerCaseDigits) {
    std::vector<std::string> records;
    for (int i = 0; i < 40; ++i) {
        char head[16];
        std::snprintf(head, sizeof head, "%d,64,64,", i);
        records.push_back(head + std::string(256, 'A'));
    }
    records.push_back("1,1,0,ab");
    records.push_back("1,1,0,AB");
    std::string reply = RecoveryReply(records);
    ASSERT_GT(reply.size(), 4000u);
    Answer(HostFn::kXaRecover, reply);
    std::vector<XID> out(50);
    // 42 records fit in 50 slots, and all 42 are returned.
    EXPECT_EQ(KxaRecover(dbc, cache, out.data(), 50, 7, XaFlag::kStartRescan), 42);
    EXPECT_EQ(out[39].formatID, 39);
    // The 256 'A' digits decode to 128 bytes of 0xAA, the full 64-byte gtrid plus the 64-byte
    // bqual.
    EXPECT_EQ(std::string(out[39].data, 128), std::string(128, '\xAA'));
    // 'a' counts 42 and 'b' 43: (42 * 16 + 43) mod 256, not 0xAB
    EXPECT_EQ(static_cast<unsigned char>(out[40].data[0]), (42 * 16 + 43) % 256);
    // Uppercase "AB" decodes to 0xAB.
    EXPECT_EQ(static_cast<unsigned char>(out[41].data[0]), 0xAB);
}

TEST_F(KxaTest, AMalformedRecoveryReplyEmptiesTheCache) {
    const std::string good = "1,1,0,AB";
    // The unmarked replies have a gtrid length of 65 with 130 digits, a non-numeric length "x",
    // and a format of 99999999999, which is beyond int32.
    const std::vector<std::string> replies = {
        "0\xFE",  // no count
        "0\xFE"
        "-1\xFE",  // negative count
        "0\xFE"
        "65536\xFE",  // too many
        "0\xFE"
        "2\xFE" +
            good + std::string(1, '\0'),  // fewer records than counted
        "0\xFE"
        "1\xFE" +
            good,  // no closing zero byte
        "0\xFE"
        "1\xFE"
        "1,65,0," +
            std::string(130, 'A') + std::string(1, '\0'),
        "0\xFE"
        "1\xFE"
        "1,1,0,ABC" +
            std::string(1, '\0'),  // odd digits
        "0\xFE"
        "1\xFE"
        "1,1,0,A" +
            std::string(1, '\0'),  // too few
        "0\xFE"
        "1\xFE"
        "1,1,0,G1" +
            std::string(1, '\0'),  // not a digit
        "0\xFE"
        "1\xFE"
        "1,x,0,AB" +
            std::string(1, '\0'),
        "0\xFE"
        "1\xFE"
        "99999999999,1,0,AB" +
            std::string(1, '\0'),
    };
    for (const std::string& reply : replies) {
        // Before each bad reply, the cache is filled with two records and one is handed out. A
        // leftover record would then show on the continuation at the end of the loop.
        Answer(HostFn::kXaRecover, RecoveryReply({good, good}));
        XID out[2];
        ASSERT_EQ(KxaRecover(dbc, cache, out, 1, 7, XaFlag::kStartRescan), 1);
        Answer(HostFn::kXaRecover, reply);
        // Every malformed reply fails the scan with -3, and the reply is shown in hex on a
        // failure.
        EXPECT_EQ(KxaRecover(dbc, cache, out, 1, 7, XaFlag::kStartRescan), -3) << Hex(reply);
        EXPECT_EQ(cache.TotalXids, 0) << Hex(reply);
        EXPECT_TRUE(cache.XidBuf.empty());
        // After the bad reply empties the cache, a continuation returns 0 rather than the earlier
        // leftover.
        EXPECT_EQ(KxaRecover(dbc, cache, out, 1, 7, 0), 0);
    }
}

}  // namespace

namespace {

// KxaConnect sets the global lpXaContext only when the connection succeeds, and its hdbc is then
// in the connected state. KxaDisconnect clears it, and it returns 0 even when no context exists.
TEST_F(KxaTest, KxaConnectLeavesAContextOnlyWhenItConnected) {
    ASSERT_EQ(KxaConnect("DSN=VelmDemo;UID=u;PWD=p"), 0);
    ASSERT_NE(lpXaContext, nullptr);
    EXPECT_EQ(static_cast<DbcRecord*>(lpXaContext->hdbc)->DbcState, DbcState::kConnected);
    EXPECT_EQ(KxaDisconnect(), 0);
    EXPECT_EQ(lpXaContext, nullptr);

    for (const char* refused :
         {"DSN=VelmDemo;UID=u;PWD=wrong", static_cast<const char*>(nullptr)}) {
        // A wrong password and a null string both give -3 and leave lpXaContext null.
        EXPECT_EQ(KxaConnect(refused), -3);
        EXPECT_EQ(lpXaContext, nullptr) << "no half-made context is left";
    }
    EXPECT_EQ(KxaDisconnect(), 0) << "nothing to end";
}

}  // namespace

// The XA switch's entries over this core (the switch test loads the built library, whose
// reply limit a test cannot shorten). GetXaSwitch puts this process into XA mode: the switch's
// connection goes to the XA server process, the fixture's own session stays as it was opened.
extern "C" int32_t GetXaSwitch(int32_t switchFlags, xa_switch_t** xaSwitch);

namespace {

// Listed as the first base, so its TempDir is built before ConnectedSession's constructor uses dir
// to name the database file. Bases are initialised in the order they are listed.
struct DatabaseDir {
    testsupport::TempDir dir;
};

class XaSwitchReplyLimitTest : public DatabaseDir, public testsupport::ConnectedSession {
protected:
    static constexpr uint32_t kLimitMs = 1000;
    static constexpr int32_t kRmid = 7;

    XaSwitchReplyLimitTest()
        : ConnectedSession(
              {.hostArgs = {"--user", "u:p", "--record", "--database", "DEMO=" + (dir / "x.db")}}) {
    }
    void SetUp() override {
        ConnectedSession::SetUp();
        // The switch is fetched before the table is created and before xa_open_entry. The table
        // comes from the fixture's own session, whose statement is closed again.
        ASSERT_EQ(GetXaSwitch(0, &sw), 0);
        Run("CREATE TABLE t (a INTEGER)");
        SQLFreeStmt(hstmt, SQL_CLOSE);
        ASSERT_EQ(sw->xa_open_entry(info, kRmid, 0), 0);
    }
    void TearDown() override {
        // Restores the shipped wait before xa_close_entry, so a test's short limit does not apply
        // to the close.
        SetXaReplyLimit(0);
        sw->xa_close_entry(info, kRmid, 0);
        ConnectedSession::TearDown();
    }

    // A branch started and ended through the switch, with a row of the fixture's session, which
    // joins it, and prepared through the switch.
    void PrepareBranchWithARow() {
        // Start and end through the switch create the branch. The fixture's session then joins it
        // with kJoin, inserts one row and ends. Take drops the recorded requests, so later checks
        // see only the test's own traffic.
        ASSERT_EQ(sw->xa_start_entry(&xid, kRmid, 0), 0);
        ASSERT_EQ(sw->xa_end_entry(&xid, kRmid, static_cast<int32_t>(XaFlag::kSuccess)), 0);
        ASSERT_EQ(KxaStart(dbc, &xid, kRmid, static_cast<int32_t>(XaFlag::kJoin)), 0);
        Run("INSERT INTO t VALUES (1)");
        SQLFreeStmt(hstmt, SQL_CLOSE);
        ASSERT_EQ(KxaEnd(dbc, &xid, kRmid, static_cast<int32_t>(XaFlag::kSuccess)), 0);
        ASSERT_EQ(sw->xa_prepare_entry(&xid, kRmid, 0), 0);
        Take();
    }
    int Rows() { return testsupport::Number(hstmt, "SELECT COUNT(*) FROM t"); }
    // Scans everything the host recorded for at least one request of the given function.
    bool Recorded(uint16_t function) {
        for (const testsupport::RecordedRequest& r : host.Requests())
            if (r.function == function) return true;
        return false;
    }
    // Frees a call still waiting after the test's bound: the switch's session closed under it.
    void Unblock() { MqcDisconnect(static_cast<DbcRecord*>(lpXaContext->hdbc)->Session); }

    char info[32] = "DSN=VelmDemo;UID=u;PWD=p";
    xa_switch_t* sw = nullptr;
    // Format 1, with one gtrid byte 0x5A and one bqual byte 0x01.
    XID xid = MakeXid(1, "\x5A", "\x01");
};

TEST_F(XaSwitchReplyLimitTest, ACommitTheHostNeverAnswersGivesRmFailAndLetsTheOtherThreadsIn) {
    ASSERT_NO_FATAL_FAILURE(PrepareBranchWithARow());
    host.Control("noreply 8055");
    // Only the commit has the short limit: the recovery's own wait is the shipped one, so that
    // a loaded machine cannot make it time out too.
    SetXaReplyLimit(kLimitMs);
    int32_t commit = 0, recovered = 0;
    XID found[4] = {};
    std::atomic<bool> committing{false};
    auto bothThreads = [&] {
        // Thread 0 commits under the short limit. Thread 1 waits until the host has recorded the
        // commit, then restores the shipped wait and recovers, so its call queues behind the
        // commit.
        testsupport::OnThreads(2, [&](int t) {
            if (t == 0) {
                committing = true;
                commit = sw->xa_commit_entry(&xid, kRmid, 0);
                return;
            }
            // The recovery comes while the commit holds the switch: it waits behind it, and both
            // come back once the commit's limit has passed.
            testsupport::Eventually([&] { return committing && Recorded(HostFn::kXaCommit); });
            SetXaReplyLimit(0);
            recovered =
                sw->xa_recover_entry(found, 4, kRmid, static_cast<int32_t>(XaFlag::kStartRescan));
        });
    };
    ASSERT_TRUE(
        testsupport::FinishesWithin(std::chrono::seconds(60), bothThreads, [&] { Unblock(); }));
    EXPECT_EQ(commit, -7);
    // One recovered XID and zero rows show that the commit never took effect on the host.
    ASSERT_EQ(recovered, 1) << "the branch is still prepared on the host";
    EXPECT_EQ(found[0].formatID, 1);
    EXPECT_EQ(Rows(), 0);
    // Committing the recovered XID on the same switch connection succeeds, and the row appears.
    EXPECT_EQ(sw->xa_commit_entry(&found[0], kRmid, 0), 0) << "the connection goes on";
    EXPECT_EQ(Rows(), 1);
}

TEST_F(XaSwitchReplyLimitTest, AReplyThatStopsHalfWayIsBoundedAsAWhole) {
    ASSERT_NO_FATAL_FAILURE(PrepareBranchWithARow());
    // The commit is done and its reply begun at once, the rest of it pieces long after.
    host.Control("split 8055 5 900");
    SetXaReplyLimit(kLimitMs);
    int32_t commit = 0;
    ASSERT_TRUE(testsupport::FinishesWithin(
        std::chrono::seconds(60), [&] { commit = sw->xa_commit_entry(&xid, kRmid, 0); },
        [&] { Unblock(); }));
    // The commit gives -7 even though the host did the work, because the whole reply did not
    // arrive within the limit.
    EXPECT_EQ(commit, -7);
    SetXaReplyLimit(0);  // the next request waits at the host for the rest of that reply
    XID found[4] = {};
    // The recovery takes its own reply and finds nothing prepared, and the row count of 1 confirms
    // the commit.
    EXPECT_EQ(sw->xa_recover_entry(found, 4, kRmid, static_cast<int32_t>(XaFlag::kStartRescan)), 0)
        << "the host committed the branch: its late reply is dropped, the recovery's read";
    EXPECT_EQ(Rows(), 1);
}

}  // namespace
