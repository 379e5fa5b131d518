// The XA messaging layer on a driver connection against the host emulator: each verb's exact
// request bytes, the XA code taken from the reply (and DTxState kept in step), the recovery
// list and its hand-out, and the refusals made before anything is sent.
#include "driver/transport.h"
#include "tests/support/connected_session.h"
#include "tests/support/hex.h"
#include "xa/kxa.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using testsupport::Hex;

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
        char code[8];
        std::snprintf(code, sizeof code, "%04X", function);
        std::string line = std::string("reply ") + code + " class=" + std::to_string(replyClass);
        if (pos >= 0) line += " pos=" + std::to_string(pos);
        if (!data.empty()) line += " data=" + Hex(data);
        host.Control(line);
    }
    std::string RecoveryReply(const std::vector<std::string>& records) {
        std::string data = "0\xFE" + std::to_string(records.size()) + "\xFE";
        for (const std::string& record : records) data += record + std::string(1, '\0');
        return data;
    }

    XaRecoveryCache cache;
};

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
        host.Control("xacode 0");
        EXPECT_EQ(c.run(dbc, &kAb01), 0) << c.name;
        EXPECT_EQ(dbc->DTxState, c.stateAfter) << c.name;
        auto requests = Take();
        ASSERT_EQ(requests.size(), 1u) << c.name;
        EXPECT_EQ(requests[0].function, c.function) << c.name;
        EXPECT_EQ(Hex(requests[0].data), Hex(c.body)) << c.name;
    }
    host.Control("xacode 0");
    EXPECT_EQ(KxaStart(dbc, &empty, 7, 0), 0);
    EXPECT_EQ(Hex(Take()[0].data), Hex("7\xFE"
                                       "0\xFE"
                                       "1,0,0,\xFE\xFF"));

    unsigned char buffer[64];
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
        dbc->DTxState = 2;
        Answer(HostFn::kXaEnd, c.data, c.replyClass, c.pos);
        EXPECT_EQ(KxaEnd(dbc, &kAb01, 7, 0), c.code) << c.name;
        EXPECT_EQ(dbc->DTxState, c.code == 0 ? 3 : 2) << c.name;
        EXPECT_EQ(DbcState(), "none") << c.name;
    }

    dbc->DTxState = 2;
    host.Control("drop 8053");
    EXPECT_EQ(KxaEnd(dbc, &kAb01, 7, 0), -3) << "link failure";
    EXPECT_EQ(dbc->DTxState, 2);
    EXPECT_EQ(DbcState(), "none");
}

TEST_F(KxaTest, AFailedSendKeepsTheLibraryCodeAndSendsNothing) {
    MqcDisconnect(dbc->Session);
    Take();
    dbc->DTxState = 1;
    EXPECT_EQ(KxaStart(dbc, &kAb01, 7, 0), -3);
    EXPECT_NE(dbc->DbcLnkErr, 0);
    EXPECT_EQ(dbc->DTxState, 1);
    dbc->Session = 0;
}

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
    for (int i = 0; i < 5; ++i) records.push_back("9,1,1,0" + std::to_string(i) + "FF");
    Answer(HostFn::kXaRecover, RecoveryReply(records));
    XID out[3];
    std::memset(out, 0x55, sizeof out);
    EXPECT_EQ(KxaRecover(dbc, cache, out, 2, 7, XaFlag::kStartRescan), 2);
    auto requests = Take();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].function, HostFn::kXaRecover);
    EXPECT_EQ(Hex(requests[0].data), Hex(std::string("7\xFE"
                                                     "16777216\xFE"
                                                     "2\xFE\xFF\0",
                                                     15)));
    EXPECT_EQ(XidBytes(out[0]), XidBytes(MakeXid(9, std::string(1, '\0'), "\xFF")));
    EXPECT_EQ(XidBytes(out[1]), XidBytes(MakeXid(9, "\x01", "\xFF")));
    EXPECT_EQ(static_cast<unsigned char>(out[1].data[2]), 0x55) << "the rest of the XID is left";
    EXPECT_EQ(KxaRecover(dbc, cache, out, 2, 7, 0), 2);
    EXPECT_EQ(XidBytes(out[0]), XidBytes(MakeXid(9, "\x02", "\xFF")));
    EXPECT_EQ(KxaRecover(dbc, cache, out, 2, 7, XaFlag::kEndRescan), 1);
    EXPECT_EQ(XidBytes(out[0]), XidBytes(MakeXid(9, "\x04", "\xFF")));
    EXPECT_EQ(KxaRecover(dbc, cache, out, 2, 7, 0), 0);
    EXPECT_TRUE(host.Requests().empty()) << "only a new scan asks the host";

    Answer(HostFn::kXaRecover,
           "0\xFE"
           "0\xFE");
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
    EXPECT_EQ(KxaRecover(dbc, cache, out.data(), 50, 7, XaFlag::kStartRescan), 42);
    EXPECT_EQ(out[39].formatID, 39);
    EXPECT_EQ(std::string(out[39].data, 128), std::string(128, '\xAA'));
    // 'a' counts 42 and 'b' 43: (42 * 16 + 43) mod 256, not 0xAB
    EXPECT_EQ(static_cast<unsigned char>(out[40].data[0]), (42 * 16 + 43) % 256);
    EXPECT_EQ(static_cast<unsigned char>(out[41].data[0]), 0xAB);
}

TEST_F(KxaTest, AMalformedRecoveryReplyEmptiesTheCache) {
    const std::string good = "1,1,0,AB";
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
        Answer(HostFn::kXaRecover, RecoveryReply({good, good}));
        XID out[2];
        ASSERT_EQ(KxaRecover(dbc, cache, out, 1, 7, XaFlag::kStartRescan), 1);
        Answer(HostFn::kXaRecover, reply);
        EXPECT_EQ(KxaRecover(dbc, cache, out, 1, 7, XaFlag::kStartRescan), -3) << Hex(reply);
        EXPECT_EQ(cache.TotalXids, 0) << Hex(reply);
        EXPECT_TRUE(cache.XidBuf.empty());
        EXPECT_EQ(KxaRecover(dbc, cache, out, 1, 7, 0), 0);
    }
}

}  // namespace

namespace {

TEST_F(KxaTest, KxaConnectLeavesAContextOnlyWhenItConnected) {
    ASSERT_EQ(KxaConnect("DSN=VelmDemo;UID=u;PWD=p"), 0);
    ASSERT_NE(lpXaContext, nullptr);
    EXPECT_EQ(static_cast<DbcRecord*>(lpXaContext->hdbc)->DbcState, DbcState::kConnected);
    EXPECT_EQ(KxaDisconnect(), 0);
    EXPECT_EQ(lpXaContext, nullptr);

    for (const char* refused :
         {"DSN=VelmDemo;UID=u;PWD=wrong", static_cast<const char*>(nullptr)}) {
        EXPECT_EQ(KxaConnect(refused), -3);
        EXPECT_EQ(lpXaContext, nullptr) << "no half-made context is left";
    }
    EXPECT_EQ(KxaDisconnect(), 0) << "nothing to end";
}

}  // namespace
