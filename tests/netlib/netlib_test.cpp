// The network library through its exported calls, against a fake host on 127.0.0.1: the
// exact frames it sends, how it hands out replies, its waits, and what it does when the host
// or the caller misbehaves.
#include "netlib/winwkz.h"
#include "tests/netlib/netlib_fake_host.h"
#include "tests/support/bounded_call.h"
#include "tests/support/temp_dir.h"
#include "tests/support/waiting_call.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

using namespace testsupport;

namespace {

using Clock = std::chrono::steady_clock;

// Gives whole milliseconds on the steady clock, which wall-clock changes do not move. The tests
// use it for both lower and upper bounds on waits.
long long MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A request control block over the test's own strings.
MCB Request(uint16_t function, const std::string& data, const std::string* qual = nullptr) {
    // The MCB points into `data` and `qual`, so both strings must outlive every call given the
    // block. MsgFlag starts at 1, and the qualifier stays null and zero-length unless `qual` is
    // passed.
    MCB mcb{};
    mcb.Function = function;
    mcb.MsgFlag = 1;
    mcb.DataBuffer = reinterpret_cast<unsigned char*>(const_cast<char*>(data.data()));
    mcb.DataLength = static_cast<uint32_t>(data.size());
    if (qual != nullptr) {
        mcb.QualBuffer = reinterpret_cast<unsigned char*>(const_cast<char*>(qual->data()));
        // QualLength is a single byte, so only qualifiers up to 255 bytes keep their true length
        // here.
        mcb.QualLength = static_cast<uint8_t>(qual->size());
    }
    return mcb;
}

// A reply control block with room for `capacity` data bytes and 16 qualifier bytes.
struct ReplyBuffer {
    // Both buffers start filled with 0xEE so a test can see which bytes the library left
    // unwritten. Function 0x8123 and MsgFlag 7 are markers that the reply tests check are still
    // there afterwards.
    explicit ReplyBuffer(uint32_t capacity) : data(capacity, '\xEE'), qual(16, '\xEE') {
        mcb.Function = 0x8123;
        mcb.MsgFlag = 7;
        mcb.DataBuffer = data.data();
        mcb.MaxDataLength = capacity;
        mcb.QualBuffer = qual.data();
        mcb.QualMax = 16;
    }
    // Data and Qual read from the start of the vectors, however far DataBuffer was moved. They
    // take as many bytes as the library reported in DataLength and QualLength.
    std::string Data() const { return std::string(data.begin(), data.begin() + mcb.DataLength); }
    std::string Qual() const { return std::string(qual.begin(), qual.begin() + mcb.QualLength); }

    std::vector<unsigned char> data;
    std::vector<unsigned char> qual;
    MCB mcb{};
};

// MqcRecWaitMsg on `session` into a 100-byte buffer: its status and the data it received.
std::pair<uint16_t, std::string> RecWaitReply(uint16_t session) {
    // The buffer lives inside the call, so the call can run on a WaitingCall thread and share
    // nothing with the test.
    ReplyBuffer reply(100);
    const uint16_t status = MqcRecWaitMsg(session, &reply.mcb);
    return std::make_pair(status, reply.Data());
}

// Bytes the process has passed through read and write calls so far, from /proc/self/io, less
// what reading that file took: a transfer that goes on moves them, one whose two ends wait for
// each other does not.
uint64_t BytesMoved() {
    // ownReads adds up the bytes this function has read from /proc/self/io, which the kernel
    // counts in rchar. Being static, it carries over from call to call.
    static uint64_t ownReads = 0;
    char text[4096];
    const int fd = ::open("/proc/self/io", O_RDONLY | O_CLOEXEC);
    const ssize_t got = fd >= 0 ? ::read(fd, text, sizeof text - 1) : -1;
    if (fd >= 0) ::close(fd);
    // When the file cannot be read the result is 0, which a caller comparing counts sees as no
    // movement.
    if (got <= 0) return 0;
    text[got] = '\0';
    unsigned long long readBytes = 0, written = 0;
    // The space in the format matches the newline between the rchar and wchar lines. If parsing
    // fails, both figures stay 0.
    std::sscanf(text, "rchar: %llu wchar: %llu", &readBytes, &written);
    // The figures counted the earlier reads of the file, not this one.
    const uint64_t before = ownReads;
    ownReads += static_cast<uint64_t>(got);
    // Example: a first call reads 200 bytes, subtracts 0 and leaves ownReads at 200. The next
    // call's rchar already includes those 200 and takes them off, so the result grows only by real
    // transfer.
    return readBytes + written - before;
}

// Letters cycle every 26, but the i / 26 term shifts each round by one: i = 0 gives 'a' and i = 26
// gives 'b'. A block copied to the wrong offset therefore does not match.
std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    return s;
}

// Every test gets its own configuration folder with a WINWKZ.INI naming its systems.
class NetlibTest : public ::testing::Test {
protected:
    // The environment variable points at the test's own temporary folder. dir_ is declared before
    // env_, so the folder already exists when env_ is built from its path.
    NetlibTest() : env_("VELMSQL_CONFIG_DIR", dir_.path().string()) {}

    void WriteSystems(const std::string& content) { WriteFile(dir_ / "WINWKZ.INI", content); }
    // Each call rewrites WINWKZ.INI with just this one section, so systems from an earlier call
    // are gone.
    void UseSystem(const std::string& name, uint16_t port) {
        WriteSystems("[" + name + "]\nHost=127.0.0.1\nPort=" + std::to_string(port) +
                     "\nDbase=SALES\n");
    }

    // A session to `host` through system ALPHA, and the host's end of it.
    std::pair<uint16_t, std::unique_ptr<HostLink>> Open(FakeHost& host) {
        // These checks use EXPECT because ASSERT cannot be used in a function returning a value.
        // Next() gives back a link only for a host that acked with status 0, and null after its
        // wait otherwise.
        UseSystem("ALPHA", host.port());
        uint16_t session = 0;
        EXPECT_EQ(MqcConnect(&session, "ALPHA", "uid,pw", "acct", "SRV"), WKZ_OK);
        auto link = host.Next();
        EXPECT_NE(link, nullptr);
        return {session, std::move(link)};
    }

    TempDir dir_;
    ScopedEnv env_;
};

// MsgFlag at 2 leaves two bytes before it, and the pointers at 8 and 16 take eight bytes each.
// MaxDataLength at 28 then ends the block at exactly 32 bytes, so changing any field's type or
// order fails here.
TEST(NetlibLayout, ControlBlockIs32BytesWithFixedOffsets) {
    MCB mcb{};
    const auto* base = reinterpret_cast<const unsigned char*>(&mcb);
    EXPECT_EQ(sizeof mcb, 32u);
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(&mcb.MsgFlag) - base, 2);
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(&mcb.QualLength) - base, 3);
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(&mcb.DataLength) - base, 4);
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(&mcb.QualBuffer) - base, 8);
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(&mcb.DataBuffer) - base, 16);
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(&mcb.QualMax) - base, 24);
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(&mcb.MaxDataLength) - base, 28);
}

// ---------------------------------------------------------------------------------------
// Connecting.

TEST_F(NetlibTest, ConnectSendsTheConnectFrameInWireOrder) {
    FakeHost host;
    UseSystem("ALPHA", host.port());
    uint16_t session = 0;
    // The section is found whatever the case; the name goes out as the caller gave it.
    ASSERT_EQ(MqcConnect(&session, "alpha", "uid,pw", "acct", "SRV"), WKZ_OK);
    EXPECT_NE(session, 0);
    // Length 0x1C = 28: type and version take 2, then the texts take 2 + 5, 2 + 3, 2 + 6 and 2 +
    // 4. On the wire the server comes second, although MqcConnect takes it last.
    const Bytes expected = {0x1C, 0, 0,   0,   1,   1,              // length, CONNECT, version
                            5,    0, 'a', 'l', 'p', 'h', 'a',       // system
                            3,    0, 'S', 'R', 'V',                 // server
                            6,    0, 'u', 'i', 'd', ',', 'p', 'w',  // user
                            4,    0, 'a', 'c', 'c', 't'};           // account
    ASSERT_EQ(host.Connects().size(), 1u);
    EXPECT_EQ(host.Connects()[0], expected);
    EXPECT_EQ(MqcDisconnect(session), WKZ_OK);
}

TEST_F(NetlibTest, ConnectSendsNullTextsAsEmpty) {
    FakeHost host;
    UseSystem("ALPHA", host.port());
    uint16_t session = 0;
    ASSERT_EQ(MqcConnect(&session, "ALPHA", nullptr, nullptr, nullptr), WKZ_OK);
    // Length 0x0F = 15: type and version, 2 + 5 for ALPHA, and a zero 2-byte length for each of
    // the three null texts.
    const Bytes expected = {0x0F, 0, 0, 0, 1, 1, 5, 0, 'A', 'L', 'P', 'H', 'A', 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(host.Connects().size(), 1u);
    EXPECT_EQ(host.Connects()[0], expected);
    MqcDisconnect(session);
}

TEST_F(NetlibTest, ConnectToAPortWhereNothingListensIsUnreachable) {
    DeadPort dead;
    UseSystem("ALPHA", dead.port());
    // The session starts at 77 to show that a failed connect writes 0 into it. The 5-second bound
    // checks that the refusal comes back without waiting out a long time.
    uint16_t session = 77;
    const auto start = Clock::now();
    EXPECT_EQ(MqcConnect(&session, "ALPHA", "uid", "acct", "SRV"), WKZ_UNREACHABLE);
    EXPECT_EQ(session, 0);
    EXPECT_LT(MillisecondsSince(start), 5000);
}

TEST_F(NetlibTest, SystemsWithoutAnAddressAreUnknown) {
    uint16_t session = 0;
    // No file at all.
    EXPECT_EQ(MqcConnect(&session, "ALPHA", "uid", "acct", "SRV"), WKZ_UNKNOWN_SYSTEM);
    WriteSystems(
        "[ALPHA]\nHost=127.0.0.1\nPort=1\n[NOPORT]\nHost=127.0.0.1\n[NOHOST]\nPort=5000\n"
        "[BADPORT]\nHost=127.0.0.1\nPort=70000\n[JUNKPORT]\nHost=127.0.0.1\nPort=50x\n");
    // Each name fails its own way. BETA has no section, NOPORT and NOHOST each lack a key, 70000
    // does not fit a 16-bit port, 50x has trailing junk, and the empty and null names match
    // nothing.
    for (const char* system : {"BETA", "NOPORT", "NOHOST", "BADPORT", "JUNKPORT", "",
                               static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(system ? system : "(null)");
        EXPECT_EQ(MqcConnect(&session, system, "uid", "acct", "SRV"), WKZ_UNKNOWN_SYSTEM);
    }
}

TEST_F(NetlibTest, ConnectPassesTheHostsRefusalOn) {
    // The host's status comes back unchanged, including a value the library has no name for, and
    // the session number is reset to 0.
    for (uint16_t status :
         {WKZ_LOGON_REJECTED, WKZ_ACCOUNT_REJECTED, WKZ_UNKNOWN_SERVER, uint16_t{0x4242}}) {
        SCOPED_TRACE(status);
        FakeHost host(AckFrame(status));
        UseSystem("ALPHA", host.port());
        uint16_t session = 99;
        EXPECT_EQ(MqcConnect(&session, "ALPHA", "uid,bad", "acct", "SRV"), status);
        EXPECT_EQ(session, 0);
    }
}

TEST_F(NetlibTest, ConnectRejectsABadAckAndAHostThatHangsUp) {
    {
        // Length 3 with type 4 is the right size for an ack but the wrong type.
        FakeHost host(ByteBuilder().U32(3).U8(4).U16(0).Take());  // a REPLY where the ack belongs
        UseSystem("ALPHA", host.port());
        uint16_t session = 0;
        EXPECT_EQ(MqcConnect(&session, "ALPHA", "uid", "acct", "SRV"), WKZ_PROTOCOL_ERROR);
    }
    {
        // Type 2 with a length of 4 is one byte more than the type and 2-byte status, so the
        // length is checked as well as the type.
        FakeHost host(ByteBuilder().U32(4).U8(2).U16(0).U8(0).Take());  // an ack one byte long
        UseSystem("ALPHA", host.port());
        uint16_t session = 0;
        EXPECT_EQ(MqcConnect(&session, "ALPHA", "uid", "acct", "SRV"), WKZ_PROTOCOL_ERROR);
    }
    {
        // An empty ack makes the host close without answering, and the client sees the link end
        // during the connect.
        FakeHost host(Bytes{});
        UseSystem("ALPHA", host.port());
        uint16_t session = 0;
        EXPECT_EQ(MqcConnect(&session, "ALPHA", "uid", "acct", "SRV"), WKZ_LINK_LOST);
    }
}

// After a disconnect every call on the old number fails. A fresh connect gets a different number,
// so a caller still holding the old one cannot reach the new session.
TEST_F(NetlibTest, SessionNumbersAreNotReusedAtOnce) {
    FakeHost host;
    auto [first, link] = Open(host);
    ASSERT_NE(first, 0);
    EXPECT_EQ(MqcDisconnect(first), WKZ_OK);
    // The host gets DISCONNECT, then the connection ends.
    EXPECT_EQ(link->ReadFrame(), (Bytes{1, 0, 0, 0, 5}));
    EXPECT_TRUE(link->SeesClose());

    std::string data = "x";
    MCB request = Request(0x8001, data);
    ReplyBuffer reply(16);
    EXPECT_EQ(MqcSendMsg(first, &request), WKZ_INVALID_SESSION);
    EXPECT_EQ(MqcReceiveMsg(first, &reply.mcb), WKZ_INVALID_SESSION);
    EXPECT_EQ(MqcRecWaitMsg(first, &reply.mcb), WKZ_INVALID_SESSION);
    EXPECT_EQ(MqsWaitEvent(first, 1, 10), WKZ_INVALID_SESSION);
    EXPECT_EQ(MqcDisconnect(first), WKZ_INVALID_SESSION);

    uint16_t second = 0;
    ASSERT_EQ(MqcConnect(&second, "ALPHA", "uid", "acct", "SRV"), WKZ_OK);
    EXPECT_NE(second, 0);
    EXPECT_NE(second, first);
    EXPECT_EQ(MqcSendMsg(first, &request), WKZ_INVALID_SESSION);
    EXPECT_EQ(MqcDisconnect(second), WKZ_OK);
}

// 0 is refused by every entry point, flat ones included, even when they are given null pointers
// and a zero capacity.
TEST_F(NetlibTest, SessionZeroIsNeverValid) {
    std::string data = "x";
    MCB request = Request(0x8001, data);
    ReplyBuffer reply(16);
    EXPECT_EQ(MqcSendMsg(0, &request), WKZ_INVALID_SESSION);
    EXPECT_EQ(MqcReceiveMsg(0, &reply.mcb), WKZ_INVALID_SESSION);
    EXPECT_EQ(MqcRecWaitMsg(0, &reply.mcb), WKZ_INVALID_SESSION);
    EXPECT_EQ(MqsWaitEvent(0, 1, 10), WKZ_INVALID_SESSION);
    EXPECT_EQ(MqcDisconnect(0), WKZ_INVALID_SESSION);
    EXPECT_EQ(MqcSendMsgFlat(0, 0x8001, 1, 0, 1, nullptr, "x"), WKZ_INVALID_SESSION);
    uint32_t received = 0;
    uint32_t capacity = 0;
    EXPECT_EQ(
        MqcRecWaitMsgFlat(0, nullptr, nullptr, nullptr, &received, nullptr, nullptr, 0, &capacity),
        WKZ_INVALID_SESSION);
}

// ---------------------------------------------------------------------------------------
// Requests and replies.

TEST_F(NetlibTest, RequestFramesAreNumberedFromOne) {
    FakeHost host;
    auto [session, link] = Open(host);
    std::string qual = "Q1";
    std::string data = "hello";
    MCB first = Request(0x8001, data, &qual);
    ASSERT_EQ(MqcSendMsg(session, &first), WKZ_OK);
    // Length 0x14 = 20: type 1, sequence 4, function 2 and flag 1, then qualifier length 1 with 2
    // bytes, then data length 4 with 5 bytes.
    const Bytes expected1 = {0x14, 0,    0,   0, 3,  // length 20, REQUEST
                             1,    0,    0,   0,     // sequence 1
                             0x01, 0x80, 1,          // function, flag
                             2,    'Q',  '1',        // qualifier
                             5,    0,    0,   0, 'h', 'e', 'l', 'l', 'o'};
    EXPECT_EQ(link->ReadFrame(), expected1);

    // A null qualifier buffer means none, whatever QualLength says.
    std::string empty;
    MCB second = Request(0x8002, empty);
    second.QualLength = 9;
    second.MsgFlag = 0;
    ASSERT_EQ(MqcSendMsg(session, &second), WKZ_OK);
    // Length 13 is the bare minimum. It carries sequence 2, flag 0, qualifier length 0 despite
    // QualLength 9, and data length 0.
    const Bytes expected2 = {0x0D, 0, 0, 0, 3, 2, 0, 0, 0, 0x02, 0x80, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(link->ReadFrame(), expected2);

    MCB third = Request(0x8003, data);
    ASSERT_EQ(MqcSendMsg(session, &third), WKZ_OK);
    // The third request is numbered 3, so the sequence grows by one per request whether or not a
    // reply came.
    EXPECT_EQ(link->ReadFrame(), MessageFrame(3, 3, 0x8003, 1, "", "hello"));
    EXPECT_EQ(MqcDisconnect(session), WKZ_OK);
}

TEST_F(NetlibTest, OversizedRequestIsRefusedWithoutSending) {
    FakeHost host;
    auto [session, link] = Open(host);
    MCB huge{};
    huge.Function = 0x8001;
    huge.DataLength = (64u << 20) + 1;  // nothing behind it: it must not be read either
    // Both requests are too big for one frame. The flat call passes 64 MiB of data with null
    // buffers and is refused the same way.
    EXPECT_EQ(MqcSendMsg(session, &huge), WKZ_PROTOCOL_ERROR);
    EXPECT_EQ(MqcSendMsgFlat(session, 0x8001, 1, 0, 64u << 20, nullptr, nullptr),
              WKZ_PROTOCOL_ERROR);
    // 100 ms of silence on the host side shows that neither refused request put any bytes on the
    // wire.
    EXPECT_TRUE(link->Silent(100ms));
    // The refused requests took no sequence number.
    std::string data = "ok";
    MCB request = Request(0x8001, data);
    ASSERT_EQ(MqcSendMsg(session, &request), WKZ_OK);
    EXPECT_EQ(link->ReadFrame(), MessageFrame(3, 1, 0x8001, 1, "", "ok"));
    MqcDisconnect(session);
}

TEST_F(NetlibTest, ReplyIsPlacedAndTheFunctionAndFlagAreLeftAlone) {
    FakeHost host;
    auto [session, link] = Open(host);
    std::string data = "q";
    MCB request = Request(0x8001, data);
    ASSERT_EQ(MqcSendMsg(session, &request), WKZ_OK);
    // The reply carries function 0x9999 and flag 3, so leaving 0x8123 and 7 in place can be told
    // apart from copying them.
    link->Send(ReplyFrame(1, "answer", "QQ", 0x9999, 3));
    ReplyBuffer reply(100);
    ASSERT_EQ(MqcRecWaitMsg(session, &reply.mcb), WKZ_OK);
    EXPECT_EQ(reply.Data(), "answer");
    EXPECT_EQ(reply.Qual(), "QQ");
    EXPECT_EQ(reply.mcb.Function, 0x8123);
    EXPECT_EQ(reply.mcb.MsgFlag, 7);
    // MaxDataLength keeps the caller's 100 because the 6-byte reply fit; only an overlong reply
    // rewrites it.
    EXPECT_EQ(reply.mcb.MaxDataLength, 100u);
    MqcDisconnect(session);
}

TEST_F(NetlibTest, LongReplyComesInBlocksOfTheCapacity) {
    FakeHost host;
    auto [session, link] = Open(host);
    std::string data = "q";
    MCB request = Request(0x8001, data);
    ASSERT_EQ(MqcSendMsg(session, &request), WKZ_OK);
    const std::string body = Pattern(10000);
    link->Send(ReplyFrame(1, body, "QUAL"));

    ReplyBuffer reply(10000);
    // The buffer holds 10000 bytes but only 4000 are offered, so the byte just past the capacity
    // can be checked.
    reply.mcb.MaxDataLength = 4000;
    ASSERT_EQ(MqcRecWaitMsg(session, &reply.mcb), WKZ_MORE_DATA);
    EXPECT_EQ(reply.mcb.DataLength, 4000u);
    // On MORE_DATA the library puts the whole reply's length, here 10000, in MaxDataLength. From
    // it the caller can size the rest: 10000 - 4000 = 6000.
    EXPECT_EQ(reply.mcb.MaxDataLength, 10000u);
    EXPECT_EQ(reply.Qual(), "QUAL");
    EXPECT_EQ(reply.data[4000], 0xEE);  // nothing past the capacity

    // The caller moves on by what it got; the qualifier is not placed again.
    reply.mcb.DataBuffer = reply.data.data() + 4000;
    reply.mcb.MaxDataLength = 6000;
    reply.mcb.QualLength = 99;
    ASSERT_EQ(MqcReceiveMsg(session, &reply.mcb), WKZ_OK);
    EXPECT_EQ(reply.mcb.DataLength, 6000u);
    EXPECT_EQ(reply.mcb.QualLength, 99);
    // The two blocks, at offsets 0 and 4000, together rebuild the whole 10000-byte body.
    EXPECT_EQ(std::string(reply.data.begin(), reply.data.end()), body);

    // Delivered whole: nothing is outstanding now.
    EXPECT_EQ(MqcReceiveMsg(session, &reply.mcb), WKZ_NO_REQUEST);
    MqcDisconnect(session);
}

TEST_F(NetlibTest, ContinuationCanItselfBeTooLong) {
    FakeHost host;
    auto [session, link] = Open(host);
    std::string data = "q";
    MCB request = Request(0x8001, data);
    ASSERT_EQ(MqcSendMsg(session, &request), WKZ_OK);
    const std::string body = Pattern(10000);
    link->Send(ReplyFrame(1, body));

    std::string got;
    ReplyBuffer reply(3000);
    std::vector<uint16_t> statuses;
    // Each call writes at the start of the same 3000-byte buffer. Taking the smaller of 3000 and
    // what is left gives blocks of 3000, 3000, 3000 and 1000, and only the last returns WKZ_OK.
    for (int i = 0; i < 5; ++i) {
        // MaxDataLength must be set again each time because every MORE_DATA overwrites it with the
        // total, 10000.
        reply.mcb.MaxDataLength =
            std::min<uint32_t>(3000, 10000 - static_cast<uint32_t>(got.size()));
        const uint16_t status = MqcRecWaitMsg(session, &reply.mcb);
        statuses.push_back(status);
        got += reply.Data();
        if (status != WKZ_MORE_DATA) break;
        EXPECT_EQ(reply.mcb.MaxDataLength, 10000u);
    }
    EXPECT_EQ(statuses,
              (std::vector<uint16_t>{WKZ_MORE_DATA, WKZ_MORE_DATA, WKZ_MORE_DATA, WKZ_OK}));
    EXPECT_EQ(got, body);
    MqcDisconnect(session);
}

// A reply of exactly the capacity is not cut: the status is WKZ_OK, not MORE_DATA, and
// MaxDataLength stays at the caller's 4000.
TEST_F(NetlibTest, ReplyOfExactlyTheCapacityIsWhole) {
    FakeHost host;
    auto [session, link] = Open(host);
    std::string data = "q";
    MCB request = Request(0x8001, data);
    ASSERT_EQ(MqcSendMsg(session, &request), WKZ_OK);
    const std::string body = Pattern(4000);
    link->Send(ReplyFrame(1, body));
    ReplyBuffer reply(4000);
    ASSERT_EQ(MqcRecWaitMsg(session, &reply.mcb), WKZ_OK);
    EXPECT_EQ(reply.mcb.DataLength, 4000u);
    EXPECT_EQ(reply.mcb.MaxDataLength, 4000u);
    EXPECT_EQ(reply.Data(), body);
    MqcDisconnect(session);
}

TEST_F(NetlibTest, ANewRequestDiscardsTheRestOfTheLastReply) {
    FakeHost host;
    auto [session, link] = Open(host);
    std::string data = "q";
    MCB request = Request(0x8001, data);
    ASSERT_EQ(MqcSendMsg(session, &request), WKZ_OK);
    link->Send(ReplyFrame(1, Pattern(10000)));
    ReplyBuffer reply(4000);
    ASSERT_EQ(MqcRecWaitMsg(session, &reply.mcb), WKZ_MORE_DATA);

    // The second request makes the unread 6000 bytes of the first reply unreachable. The receive
    // that follows reports nothing yet rather than that remainder.
    ASSERT_EQ(MqcSendMsg(session, &request), WKZ_OK);
    // The host reads both request frames before it answers, so its reply to sequence 2 comes after
    // them.
    ASSERT_TRUE(link->ReadFrame());
    ASSERT_TRUE(link->ReadFrame());
    EXPECT_EQ(MqcReceiveMsg(session, &reply.mcb), WKZ_NOTHING_YET);
    link->Send(ReplyFrame(2, "second"));
    ReplyBuffer next(4000);
    ASSERT_EQ(MqcRecWaitMsg(session, &next.mcb), WKZ_OK);
    EXPECT_EQ(next.Data(), "second");
    MqcDisconnect(session);
}

TEST_F(NetlibTest, ReceiveWithoutARequestFailsAtOnce) {
    FakeHost host;
    auto [session, link] = Open(host);
    ReplyBuffer reply(16);
    const auto start = Clock::now();
    // With no request outstanding, even the waiting calls return at once instead of blocking.
    EXPECT_EQ(MqcRecWaitMsg(session, &reply.mcb), WKZ_NO_REQUEST);
    EXPECT_EQ(MqcReceiveMsg(session, &reply.mcb), WKZ_NO_REQUEST);
    uint32_t received = 0;
    uint32_t capacity = 16;
    EXPECT_EQ(MqcRecWaitMsgFlat(session, nullptr, nullptr, nullptr, &received, nullptr,
                                reply.data.data(), 0, &capacity),
              WKZ_NO_REQUEST);
    // At once: well within the waits of the tests below that do wait.
    EXPECT_LT(MillisecondsSince(start), 10000);
    MqcDisconnect(session);
}

TEST_F(NetlibTest, ReceiveSaysNothingYetUntilTheWholeReplyIsThere) {
    FakeHost host;
    auto [session, link] = Open(host);
    std::string data = "q";
    MCB request = Request(0x8001, data);
    ASSERT_EQ(MqcSendMsg(session, &request), WKZ_OK);
    ASSERT_TRUE(link->ReadFrame());
    ReplyBuffer reply(100);
    EXPECT_EQ(MqcReceiveMsg(session, &reply.mcb), WKZ_NOTHING_YET);

    // Half a frame is progress for the wait, but nothing to receive yet.
    const Bytes frame = ReplyFrame(1, "the reply");
    // 14 bytes cover the 13 bytes of length, type, sequence, function, flag and qualifier length,
    // plus one byte of the data length. The sequence is therefore known, and the frame is the
    // awaited one.
    link->Send(Bytes(frame.begin(), frame.begin() + 14));
    EXPECT_EQ(MqsWaitEvent(session, 1, 5000), WKZ_OK);
    EXPECT_EQ(MqcReceiveMsg(session, &reply.mcb), WKZ_NOTHING_YET);

    link->Send(Bytes(frame.begin() + 14, frame.end()));
    EXPECT_EQ(MqsWaitEvent(session, 1, 5000), WKZ_OK);
    ASSERT_EQ(MqcReceiveMsg(session, &reply.mcb), WKZ_OK);
    EXPECT_EQ(reply.Data(), "the reply");
    MqcDisconnect(session);
}

TEST_F(NetlibTest, ReplyThatArrivedBeforeTheLinkEndedIsStillDelivered) {
    FakeHost host;
    auto [session, link] = Open(host);
    std::string data = "q";
    MCB request = Request(0x8001, data);
    ASSERT_EQ(MqcSendMsg(session, &request), WKZ_OK);
    link->Send(ReplyFrame(1, "last words"));
    // The host closes right after sending, so the reply and the end of the link arrive close
    // together.
    link->Close();
    ReplyBuffer reply(100);
    ASSERT_EQ(MqcRecWaitMsg(session, &reply.mcb), WKZ_OK);
    EXPECT_EQ(reply.Data(), "last words");
    // The end of the link may be noticed a moment after the reply was taken.
    EXPECT_TRUE(Eventually([&] { return MqcReceiveMsg(session, &reply.mcb) == WKZ_LINK_LOST; }));
    // Once the loss is seen, receives and sends report it, but disconnect still succeeds.
    EXPECT_EQ(MqcRecWaitMsg(session, &reply.mcb), WKZ_LINK_LOST);
    EXPECT_EQ(MqcSendMsg(session, &request), WKZ_LINK_LOST);
    EXPECT_EQ(MqcDisconnect(session), WKZ_OK);
}

// ---------------------------------------------------------------------------------------
// Waiting.

TEST_F(NetlibTest, WaitEventTimesOutAfterTheGivenTime) {
    FakeHost host;
    auto [session, link] = Open(host);
    std::string data = "q";
    MCB request = Request(0x8001, data);
    ASSERT_EQ(MqcSendMsg(session, &request), WKZ_OK);
    const auto start = Clock::now();
    // The lower bound allows 10 ms of timer slack; the upper one only catches a wait that hangs.
    EXPECT_EQ(MqsWaitEvent(session, 1, 300), WKZ_WAIT_TIMEOUT);
    const long long elapsed = MillisecondsSince(start);
    EXPECT_GE(elapsed, 290);
    EXPECT_LT(elapsed, 10000);
    // A limit of 0 only looks: with no reply it times out at once.
    EXPECT_EQ(MqsWaitEvent(session, 1, 0), WKZ_WAIT_TIMEOUT);
    MqcDisconnect(session);
}

TEST_F(NetlibTest, WaitEventReturnsEarlyWhenTheReplyArrives) {
    FakeHost host;
    auto [session, link] = Open(host);
    std::string data = "q";
    MCB request = Request(0x8001, data);
    ASSERT_EQ(MqcSendMsg(session, &request), WKZ_OK);
    const auto start = Clock::now();
    WaitingCall<uint16_t> wait([s = session] { return MqsWaitEvent(s, 1, 20000); });
    // The wait is shown blocked before the reply goes out, so its quick return comes from the
    // reply.
    EXPECT_TRUE(wait.Blocked());
    link->Send(ReplyFrame(1, "done"));
    EXPECT_EQ(wait.Result(), WKZ_OK);
    EXPECT_LT(MillisecondsSince(start), 10000);
    // With the reply there, a wait without limit returns at once too.
    EXPECT_EQ(MqsWaitEvent(session, 1, WKZ_WAIT_FOREVER), WKZ_OK);
    ReplyBuffer reply(100);
    ASSERT_EQ(MqcReceiveMsg(session, &reply.mcb), WKZ_OK);
    EXPECT_EQ(reply.Data(), "done");
    MqcDisconnect(session);
}

TEST_F(NetlibTest, WaitEventReturnsEarlyWhenARemainderIsPending) {
    FakeHost host;
    auto [session, link] = Open(host);
    std::string data = "q";
    MCB request = Request(0x8001, data);
    ASSERT_EQ(MqcSendMsg(session, &request), WKZ_OK);
    link->Send(ReplyFrame(1, Pattern(100)));
    ReplyBuffer reply(40);
    ASSERT_EQ(MqcRecWaitMsg(session, &reply.mcb), WKZ_MORE_DATA);
    const auto start = Clock::now();
    // The unread 60 bytes of the 100-byte reply count as something to receive, so the wait ends at
    // once.
    EXPECT_EQ(MqsWaitEvent(session, 1, 20000), WKZ_OK);
    EXPECT_LT(MillisecondsSince(start), 10000);
    MqcDisconnect(session);
}

TEST_F(NetlibTest, WaitEventReturnsEarlyWhenTheLinkDrops) {
    FakeHost host;
    auto [session, link] = Open(host);
    std::string data = "q";
    MCB request = Request(0x8001, data);
    ASSERT_EQ(MqcSendMsg(session, &request), WKZ_OK);
    const auto start = Clock::now();
    WaitingCall<uint16_t> wait([s = session] { return MqsWaitEvent(s, 1, 20000); });
    EXPECT_TRUE(wait.Blocked());
    link->Close();
    EXPECT_EQ(wait.Result(), WKZ_OK);  // never the time-out for a dead link
    EXPECT_LT(MillisecondsSince(start), 10000);
    // A dead link makes every later wait, even one without a limit, return at once.
    EXPECT_EQ(MqsWaitEvent(session, 1, WKZ_WAIT_FOREVER), WKZ_OK);
    ReplyBuffer reply(100);
    // The receives then tell the caller why.
    EXPECT_EQ(MqcReceiveMsg(session, &reply.mcb), WKZ_LINK_LOST);
    EXPECT_EQ(MqcRecWaitMsg(session, &reply.mcb), WKZ_LINK_LOST);
    // Ending a session whose link is gone still succeeds, and frees the number.
    EXPECT_EQ(MqcDisconnect(session), WKZ_OK);
    EXPECT_EQ(MqcDisconnect(session), WKZ_INVALID_SESSION);
}

TEST_F(NetlibTest, BlockedReceiveWakesWhenTheLinkDrops) {
    FakeHost host;
    auto [session, link] = Open(host);
    std::string data = "q";
    MCB request = Request(0x8001, data);
    ASSERT_EQ(MqcSendMsg(session, &request), WKZ_OK);
    WaitingCall<uint16_t> receive([s = session] {
        ReplyBuffer reply(100);
        return MqcRecWaitMsg(s, &reply.mcb);
    });
    EXPECT_TRUE(receive.Blocked());
    link->Close();
    // The blocked receive returns the link's loss rather than waiting for a reply that can no
    // longer come.
    EXPECT_EQ(receive.Result(), WKZ_LINK_LOST);
    EXPECT_EQ(MqcDisconnect(session), WKZ_OK);
}

TEST_F(NetlibTest, SignalsToTheWaitingCallerDoNotEndItsWait) {
    // A handler without SA_RESTART: each signal breaks the caller's blocking call off.
    struct sigaction action {};
    // sa_flags stays 0 from the value-initialised struct. The old action is saved so it can be put
    // back at the end.
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    struct sigaction old {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &old), 0);
    FakeHost host;
    auto [session, link] = Open(host);
    std::string data = "q";
    MCB request = Request(0x8001, data);
    ASSERT_EQ(MqcSendMsg(session, &request), WKZ_OK);
    std::atomic<pid_t> tid{0};
    WaitingCall<std::pair<uint16_t, std::string>> receive([s = session, &tid] {
        // The thread id is taken inside the call, so tgkill aims each signal at the thread that
        // does the waiting, not at any thread of the process.
        tid = ::gettid();
        // A wait with a limit first (the driver's way), then one without.
        const uint16_t waited = MqsWaitEvent(s, 1, 20000);
        ReplyBuffer reply(100);
        const uint16_t status = MqcRecWaitMsg(s, &reply.mcb);
        // When the first wait does not end with WKZ_OK, its status is reported in place of the
        // receive's. A wait cut short by a signal therefore shows in the pair.
        return std::make_pair(waited == WKZ_OK ? status : waited, reply.Data());
    });
    ASSERT_TRUE(receive.Blocked());
    for (int i = 0; i < 5; ++i) {
        ::tgkill(::getpid(), tid.load(), SIGUSR1);
        std::this_thread::sleep_for(20ms);
    }
    // Five signals 20 ms apart have not ended the wait; only the reply below does.
    EXPECT_FALSE(receive.Returned());
    link->Send(ReplyFrame(1, "after the signals"));
    EXPECT_EQ(receive.Result(), std::make_pair(WKZ_OK, std::string("after the signals")));
    ::sigaction(SIGUSR1, &old, nullptr);
    MqcDisconnect(session);
}

// ---------------------------------------------------------------------------------------
// Late replies.

TEST_F(NetlibTest, LateReplyNeverReachesTheNextRequest) {
    FakeHost host;
    auto [session, link] = Open(host);
    std::string first = "first";
    std::string second = "second";
    MCB request1 = Request(0x8001, first);
    MCB request2 = Request(0x8002, second);
    ASSERT_EQ(MqcSendMsg(session, &request1), WKZ_OK);
    ReplyBuffer reply(100);
    EXPECT_EQ(MqsWaitEvent(session, 1, 50), WKZ_WAIT_TIMEOUT);  // the client gives up
    ASSERT_EQ(MqcSendMsg(session, &request2), WKZ_OK);
    // Both requests reach the host before it answers the first, so the answer to sequence 1 is
    // already stale.
    ASSERT_TRUE(link->ReadFrame());
    ASSERT_TRUE(link->ReadFrame());

    // The answer to the first request comes now: it is dropped, and is no progress either.
    link->Send(ReplyFrame(1, "late answer to first"));
    // The 300 ms pass without an event because a stale reply is dropped whole and never wakes a
    // waiter.
    EXPECT_EQ(MqsWaitEvent(session, 1, 300), WKZ_WAIT_TIMEOUT);
    EXPECT_EQ(MqcReceiveMsg(session, &reply.mcb), WKZ_NOTHING_YET);

    link->Send(ReplyFrame(2, "answer to second"));
    ASSERT_EQ(MqcRecWaitMsg(session, &reply.mcb), WKZ_OK);
    EXPECT_EQ(reply.Data(), "answer to second");
    MqcDisconnect(session);
}

TEST_F(NetlibTest, LateReplyInTheSameSegmentAsTheAwaitedOneIsDropped) {
    FakeHost host;
    auto [session, link] = Open(host);
    std::string data = "q";
    MCB request = Request(0x8001, data);
    // Three requests leave sequence 3 as the awaited one.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(MqcSendMsg(session, &request), WKZ_OK);
    Bytes both = ReplyFrame(1, Pattern(5000));
    const Bytes two = ReplyFrame(2, "two");
    const Bytes three = ReplyFrame(3, "three");
    both.insert(both.end(), two.begin(), two.end());
    both.insert(both.end(), three.begin(), three.end());
    // Replies 1 and 2, the first with 5000 bytes of data, come in the same send as reply 3, and
    // only reply 3's data reaches the caller.
    link->Send(both);
    ReplyBuffer reply(100);
    ASSERT_EQ(MqcRecWaitMsg(session, &reply.mcb), WKZ_OK);
    EXPECT_EQ(reply.Data(), "three");
    MqcDisconnect(session);
}

// ---------------------------------------------------------------------------------------
// Malformed frames from the host.

struct MalformedCase {
    const char* name;
    Bytes bytes;
};

TEST_F(NetlibTest, MalformedFramesEndTheLinkWithAProtocolError) {
    // The lengths are worked from the 13 bytes a reply's type and fixed fields take. 9 is too
    // short; 15 leaves 2 bytes but the qualifier claims 10; 16 leaves 3 but the data claims 50. 15
    // with qualifier 0 and data 0 leaves 2 bytes over. Sequence 7 was never sent, as only request
    // 1 was.
    const MalformedCase cases[] = {
        {"length over 64 MiB", ByteBuilder().U32((64u << 20) + 1).U8(4).Take()},
        {"length zero", ByteBuilder().U32(0).U8(4).Take()},
        {"unknown type", ByteBuilder().U32(1).U8(9).Take()},
        {"CONNECT_ACK after open", AckFrame(0)},
        {"REQUEST from the host", MessageFrame(3, 1, 0x8001, 1, "", "x")},
        {"reply too short for its fixed fields",
         ByteBuilder().U32(9).U8(4).U32(1).U16(0x8001).U8(1).U8(0).Take()},
        {"qualifier longer than the body",
         ByteBuilder().U32(15).U8(4).U32(1).U16(0x8001).U8(1).U8(10).Raw("ab").U32(0).Take()},
        {"data longer than the body",
         ByteBuilder().U32(16).U8(4).U32(1).U16(0x8001).U8(1).U8(0).U32(50).Raw("abc").Take()},
        {"bytes left over",
         ByteBuilder().U32(15).U8(4).U32(1).U16(0x8001).U8(1).U8(0).U32(0).Raw("zz").Take()},
        {"reply to a request never sent", ReplyFrame(7, "x")},
        {"second reply to the same request",
         [] {
             Bytes b = ReplyFrame(1, "x");
             const Bytes again = ReplyFrame(1, "y");
             b.insert(b.end(), again.begin(), again.end());
             return b;
         }()},
    };
    for (const MalformedCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost host;
        auto [session, link] = Open(host);
        std::string data = "q";
        MCB request = Request(0x8001, data);
        ASSERT_EQ(MqcSendMsg(session, &request), WKZ_OK);
        ASSERT_TRUE(link->ReadFrame());
        link->Send(c.bytes);
        ReplyBuffer reply(100);
        uint16_t status = MqcRecWaitMsg(session, &reply.mcb);
        if (status == WKZ_OK) {
            // The first reply was fine; the second ends the link once the library reads it.
            EXPECT_TRUE(Eventually([&] {
                status = MqcReceiveMsg(session, &reply.mcb);
                // NO_REQUEST means the good reply was taken and the bad one not yet read. Any
                // other status ends the retries and must be the protocol error.
                return status != WKZ_NO_REQUEST;
            }));
        }
        EXPECT_EQ(status, WKZ_PROTOCOL_ERROR);
        EXPECT_TRUE(link->SeesClose());  // the library closed the link
        // After a protocol error the session acts like one whose link was lost, yet disconnect
        // still succeeds.
        EXPECT_EQ(MqcSendMsg(session, &request), WKZ_LINK_LOST);
        EXPECT_EQ(MqcDisconnect(session), WKZ_OK);
    }
}

// ---------------------------------------------------------------------------------------
// Flat calls.

TEST_F(NetlibTest, FlatSendAndReceive) {
    FakeHost host;
    auto [session, link] = Open(host);
    // Qualifier length 3 and data length 4 say how many bytes to take from the two pointers. The
    // frame comes out exactly as the MCB form lays it out.
    ASSERT_EQ(MqcSendMsgFlat(session, 0x8040, 1, 3, 4, "QQQ", "data"), WKZ_OK);
    EXPECT_EQ(link->ReadFrame(), MessageFrame(3, 1, 0x8040, 1, "QQQ", "data"));
    link->Send(ReplyFrame(1, "file bytes", "qu", 0x8041, 2));

    uint32_t function = 0;
    uint8_t flag = 0;
    uint8_t qualLength = 0;
    uint32_t received = 0;
    unsigned char qual[8] = {};
    char data[32] = {};
    uint32_t capacity = sizeof data;
    // Function comes back in 32 bits. The qualifier room (8) is passed by value and the data room
    // by pointer; received reports 10 and the capacity stays at 32.
    ASSERT_EQ(MqcRecWaitMsgFlat(session, &function, &flag, &qualLength, &received, qual, data,
                                sizeof qual, &capacity),
              WKZ_OK);
    EXPECT_EQ(function, 0x8041u);
    EXPECT_EQ(flag, 2);
    EXPECT_EQ(qualLength, 2);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(qual), 2), "qu");
    EXPECT_EQ(received, 10u);
    EXPECT_EQ(std::string(data, received), "file bytes");
    EXPECT_EQ(capacity, sizeof data);
    MqcDisconnect(session);
}

TEST_F(NetlibTest, FlatReceiveOfTooLargeAReplyDiscardsTheRest) {
    FakeHost host;
    auto [session, link] = Open(host);
    ASSERT_EQ(MqcSendMsgFlat(session, 0x8040, 1, 0, 0, nullptr, nullptr), WKZ_OK);
    const std::string body = Pattern(100);
    link->Send(ReplyFrame(1, body));
    uint32_t function = 0;
    uint8_t flag = 0;
    uint8_t qualLength = 0;
    uint32_t received = 0;
    char data[40] = {};
    uint32_t capacity = sizeof data;
    ASSERT_EQ(MqcRecWaitMsgFlat(session, &function, &flag, &qualLength, &received, nullptr, data, 0,
                                &capacity),
              WKZ_FLAT_TOO_LARGE);
    // The first 40 of the 100 bytes land in the buffer in order, and received reports what was
    // placed, not the reply's size.
    EXPECT_EQ(received, 40u);
    EXPECT_EQ(std::string(data, 40), body.substr(0, 40));
    // No continuation: the rest is gone.
    EXPECT_EQ(MqcRecWaitMsgFlat(session, &function, &flag, &qualLength, &received, nullptr, data, 0,
                                &capacity),
              WKZ_NO_REQUEST);
    MqcDisconnect(session);
}

// ---------------------------------------------------------------------------------------
// Sessions side by side.

TEST_F(NetlibTest, BlockedReceiveOnOneSessionDoesNotHoldUpAnother) {
    FakeHost hostA;
    FakeHost hostB;
    // BETA is given by host name, so the library resolves names as well as dotted addresses.
    WriteSystems("[ALPHA]\nHost=127.0.0.1\nPort=" + std::to_string(hostA.port()) +
                 "\n[BETA]\nHost=localhost\nPort=" + std::to_string(hostB.port()) + "\n");
    uint16_t a = 0;
    uint16_t b = 0;
    ASSERT_EQ(MqcConnect(&a, "ALPHA", "uid", "acct", "SRV"), WKZ_OK);
    auto linkA = hostA.Next();
    ASSERT_EQ(MqcConnect(&b, "BETA", "uid", "acct", "SRV"), WKZ_OK);
    auto linkB = hostB.Next();
    ASSERT_TRUE(linkA && linkB);
    EXPECT_NE(a, b);

    std::string data = "q";
    MCB request = Request(0x8001, data);
    ASSERT_EQ(MqcSendMsg(a, &request), WKZ_OK);
    // This receive on session a stays blocked through everything up to the reply sent at the end.
    WaitingCall<std::pair<uint16_t, std::string>> blocked([a = a] { return RecWaitReply(a); });
    EXPECT_TRUE(blocked.Blocked());

    for (uint32_t i = 1; i <= 3; ++i) {
        ASSERT_EQ(MqcSendMsg(b, &request), WKZ_OK);
        ASSERT_TRUE(linkB->ReadFrame());
        // Session b's sequence starts at 1, apart from session a's.
        linkB->Send(ReplyFrame(i, "b" + std::to_string(i)));
        ReplyBuffer reply(100);
        ASSERT_EQ(MqcRecWaitMsg(b, &reply.mcb), WKZ_OK);
        EXPECT_EQ(reply.Data(), "b" + std::to_string(i));
    }
    // Opening and closing a third session is not held up either.
    uint16_t c = 0;
    ASSERT_EQ(MqcConnect(&c, "ALPHA", "uid", "acct", "SRV"), WKZ_OK);
    EXPECT_EQ(MqcDisconnect(c), WKZ_OK);
    // Three round trips plus a connect and disconnect elsewhere finished while a's receive was
    // still blocked, so none of them waited on it.
    EXPECT_FALSE(blocked.Returned());

    linkA->Send(ReplyFrame(1, "a1"));
    EXPECT_EQ(blocked.Result(), std::make_pair(WKZ_OK, std::string("a1")));
    EXPECT_EQ(MqcDisconnect(a), WKZ_OK);
    EXPECT_EQ(MqcDisconnect(b), WKZ_OK);
}

TEST_F(NetlibTest, CallersWaitingOnOneSessionAreAllWokenByItsReply) {
    FakeHost host;
    auto [session, link] = Open(host);
    std::string data = "q";
    MCB request = Request(0x8001, data);
    ASSERT_EQ(MqcSendMsg(session, &request), WKZ_OK);
    WaitingCall<std::pair<uint16_t, std::string>> receive(
        [s = session] { return RecWaitReply(s); });
    ASSERT_TRUE(receive.Blocked());
    WaitingCall<uint16_t> wait([s = session] { return MqsWaitEvent(s, 1, 20000); });
    ASSERT_TRUE(wait.Blocked());
    // A third caller's wait ends at its own limit, whoever is reading meanwhile.
    const auto start = Clock::now();
    EXPECT_EQ(MqsWaitEvent(session, 1, 200), WKZ_WAIT_TIMEOUT);
    EXPECT_GE(MillisecondsSince(start), 190);
    EXPECT_LT(MillisecondsSince(start), 5000);
    // Both blocked callers return once this one reply arrives: the receive with its data and the
    // wait with WKZ_OK.
    link->Send(ReplyFrame(1, "for both"));
    EXPECT_EQ(receive.Result(), std::make_pair(WKZ_OK, std::string("for both")));
    EXPECT_EQ(wait.Result(), WKZ_OK);
    MqcDisconnect(session);
}

TEST_F(NetlibTest, ALargeRequestGoesOutWhileTheHostIsStuckSendingALateReply) {
    FakeHost host;
    auto [session, link] = Open(host);
    std::string data = "q";
    MCB request1 = Request(0x8001, data);
    ASSERT_EQ(MqcSendMsg(session, &request1), WKZ_OK);
    ASSERT_TRUE(link->ReadFrame());
    // The client gives up on the first request and sends a second one; the host meanwhile
    // answers the first, with more than the socket buffers of both sides hold, and reads
    // nothing before that answer is written. Unless the sender takes the host's bytes while
    // it writes, both sides wait for each other forever.
    const std::string big = Pattern(24u << 20);
    // The host thread first writes the whole 24 MiB late reply and then reads one frame. A frame
    // larger than that size can only be the second request, whose 24 MiB of data come with header
    // fields. Only then does the thread send reply 2.
    std::thread hostSide([&link = link, size = big.size()] {
        link->Send(ReplyFrame(1, std::string(size, 'L')));
        const auto frame = link->ReadFrame(20s);
        if (frame && frame->size() > size) link->Send(ReplyFrame(2, "second"));
    });
    MCB request2 = Request(0x8002, big);
    WaitingCall<uint16_t> send([s = session, &request2] { return MqcSendMsg(s, &request2); });
    // Bytes move as long as neither side waits for the other for ever: under ThreadSanitizer on
    // a busy machine that took half a minute.
    const bool moving = WhileProgressing([&] { return send.Returned(); }, BytesMoved);
    // Result() is asked for only while bytes were still moving. When the transfer stalled, `sent`
    // stays empty so the test does not block on it.
    const std::optional<uint16_t> sent = moving ? send.Result() : std::nullopt;
    // Ending the session cuts the link under both sides, so the test fails instead of hanging.
    if (!sent) MqcDisconnect(session);
    // The join returns either way: the host thread ends when its send and read finish, or when the
    // cut link makes them fail.
    hostSide.join();
    ASSERT_EQ(sent, WKZ_OK);
    ReplyBuffer reply(100);
    // The 24 MiB reply to sequence 1 was dropped as stale, so the receive gets the reply to
    // sequence 2.
    ASSERT_EQ(MqcRecWaitMsg(session, &reply.mcb), WKZ_OK);
    EXPECT_EQ(reply.Data(), "second");
    MqcDisconnect(session);
}

TEST_F(NetlibTest, DisconnectWakesABlockedReceive) {
    FakeHost host;
    auto [session, link] = Open(host);
    std::string data = "q";
    MCB request = Request(0x8001, data);
    ASSERT_EQ(MqcSendMsg(session, &request), WKZ_OK);
    WaitingCall<uint16_t> receive([s = session] {
        ReplyBuffer reply(100);
        return MqcRecWaitMsg(s, &reply.mcb);
    });
    EXPECT_TRUE(receive.Blocked());
    EXPECT_EQ(MqcDisconnect(session), WKZ_OK);
    // A disconnect from another thread ends the blocked receive with the invalid-session status,
    // not the lost-link one, because the number no longer exists.
    EXPECT_EQ(receive.Result(), WKZ_INVALID_SESSION);
}

// Waits at most `limit` for a forked child to end: its wait status, or nullopt when it had not
// ended (it is then killed and reaped, so a hung child fails the test instead of stalling it).
std::optional<int> ChildStatus(pid_t child, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    pid_t done = 0;
    // Polls every millisecond with WNOHANG instead of blocking, so the deadline is checked between
    // polls.
    while ((done = ::waitpid(child, &status, WNOHANG)) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return std::nullopt;
        }
        std::this_thread::sleep_for(1ms);
    }
    // A waitpid result of -1 is a failure of the wait itself, reported here while the status is
    // still returned.
    EXPECT_EQ(done, child) << "waitpid failed";
    return status;
}

// Threads of the parent inside the library while it forks: the child's copy of the session
// table must not stay locked, so its own calls and its exit go through.
TEST_F(NetlibTest, AForkWhileOtherThreadsCallTheLibraryLeavesTheChildFree) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> callers;
    for (int i = 0; i < 2; ++i) {
        // Two threads call the library in a tight loop so that a fork is likely to catch one of
        // them inside it. Session 1 is never opened in this test.
        callers.emplace_back([&stop] {
            while (!stop) {
                ReplyBuffer reply(16);
                MqcReceiveMsg(1, &reply.mcb);  // takes and leaves the table's lock
            }
        });
    }
    int hung = 0;
    // Forks up to 200 times, stopping at the first child that hangs.
    for (int round = 0; round < 200 && hung == 0; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ReplyBuffer reply(16);
            // In the child only the forking thread exists, so a lock another thread held at the
            // fork would never be released. The call must still return WKZ_INVALID_SESSION.
            const bool ok = MqcReceiveMsg(1, &reply.mcb) == WKZ_INVALID_SESSION;
            ::_exit(ok ? 0 : 1);
        }
        // A child held on the lock never ends; one that is only slow to fork and exit (a
        // sanitizer build on a busy machine took over half a second) must not count.
        const std::optional<int> status = ChildStatus(child, kHangBound);
        if (!status)
            ++hung;
        else
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    }
    stop = true;
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(hung, 0) << "a forked child stayed on the session table's lock";
}

TEST_F(NetlibTest, ForkedChildNeitherUsesNorEndsItsParentsSession) {
    FakeHost host;
    auto [session, link] = Open(host);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // In the child the number is unknown, and its exit (which ends the library's
        // table) must leave the parent's link alone.
        std::string data = "from child";
        MCB request = Request(0x8001, data);
        const bool ok = MqcSendMsg(session, &request) == WKZ_INVALID_SESSION &&
                        MqcDisconnect(session) == WKZ_INVALID_SESSION;
#if defined(__SANITIZE_ADDRESS__)
        // The sanitizer's leak check at exit can hang in the child of a threaded process;
        // the plain build covers the exit path.
        ::_exit(ok ? 0 : 1);
#else
        // std::exit runs the exit-time handlers that _exit skips, and that is the path this test
        // covers.
        std::exit(ok ? 0 : 1);
#endif
    }
    // kHangBound allows for a slow fork and exit; a child that never ends is killed and fails the
    // test.
    const std::optional<int> status = ChildStatus(child, kHangBound);
    ASSERT_TRUE(status) << "the forked child did not end";
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);

    EXPECT_TRUE(link->Silent(100ms));  // no DISCONNECT, no close from the child
    std::string data = "from parent";
    MCB request = Request(0x8001, data);
    // The parent's first request is still numbered 1: nothing the child did reached the parent's
    // session.
    ASSERT_EQ(MqcSendMsg(session, &request), WKZ_OK);
    EXPECT_EQ(link->ReadFrame(), MessageFrame(3, 1, 0x8001, 1, "", "from parent"));
    link->Send(ReplyFrame(1, "still here"));
    ReplyBuffer reply(100);
    ASSERT_EQ(MqcRecWaitMsg(session, &reply.mcb), WKZ_OK);
    EXPECT_EQ(reply.Data(), "still here");
    EXPECT_EQ(MqcDisconnect(session), WKZ_OK);
}

// ---------------------------------------------------------------------------------------
// System names and status texts.

TEST_F(NetlibTest, SystemNamesAskForTheSizeTheyNeed) {
    // Two sections in reverse order. The names need 12 bytes: ALPHA with its NUL (6), BETA with
    // its NUL (5) and a final NUL (1).
    WriteSystems("[BETA]\nHost=b\nPort=1\n[ALPHA]\nHost=a\nPort=2\n");
    char buffer[64];
    std::memset(buffer, 'x', sizeof buffer);
    uint16_t size = 10;
    // 10 is too small, so nothing is written, 0 is returned and size is raised to the 12 needed.
    EXPECT_EQ(WkzGetSystemNames(buffer, &size), 0);
    EXPECT_EQ(size, 12);
    EXPECT_EQ(buffer[0], 'x');
    size = 12;
    // With exactly 12 the names come back sorted, the count 2 is returned and byte 12 is
    // untouched.
    EXPECT_EQ(WkzGetSystemNames(buffer, &size), 2);
    EXPECT_EQ(std::string(buffer, 12), std::string("ALPHA\0BETA\0\0", 12));
    EXPECT_EQ(buffer[12], 'x');
    // A null buffer asks for the size alone; a null size pointer gets nothing.
    size = 100;
    EXPECT_EQ(WkzGetSystemNames(nullptr, &size), 0);
    EXPECT_EQ(size, 12);
    EXPECT_EQ(WkzGetSystemNames(buffer, nullptr), 0);
}

TEST_F(NetlibTest, SystemNamesAreSortedWithoutRegardToCase) {
    WriteSystems(
        "[gamma]\n[Beta]\n[alpha2]\n[ALPHA]\n[beta]\n");  // the second beta is the first one again
    char buffer[64];
    uint16_t size = sizeof buffer;
    // Names compare without regard to case, so ALPHA comes before alpha2 as the shorter prefix. Of
    // the two beta sections, the first spelling, Beta, is kept. Sections without Host or Port are
    // still listed, in 6 + 7 + 5 + 6 + 1 = 25 bytes.
    EXPECT_EQ(WkzGetSystemNames(buffer, &size), 4);
    EXPECT_EQ(std::string(buffer, 25), std::string("ALPHA\0alpha2\0Beta\0gamma\0\0", 25));
}

TEST_F(NetlibTest, NoSystemsGiveZeroAndSizeZero) {
    char buffer[16];
    uint16_t size = sizeof buffer;
    EXPECT_EQ(WkzGetSystemNames(buffer, &size), 0);  // no file
    // With no names there is not even the final NUL, so size becomes 0, not 1.
    EXPECT_EQ(size, 0);
    WriteSystems("; nothing here\n");
    size = sizeof buffer;
    // A file holding only a comment line counts as no systems.
    EXPECT_EQ(WkzGetSystemNames(buffer, &size), 0);
    EXPECT_EQ(size, 0);
}

TEST(NetlibErrorText, EveryStatusHasAText) {
    char text[64];
    EXPECT_EQ(MqcError(WKZ_INVALID_SESSION, text, sizeof text), 0);
    EXPECT_STREQ(text, "Invalid session number");
    // An unknown status still returns 0, with a fallback text that carries its value.
    EXPECT_EQ(MqcError(0x1234, text, sizeof text), 0);
    EXPECT_STREQ(text, "Unknown network status 0x1234");
    for (uint16_t status :
         {WKZ_OK, WKZ_MORE_DATA, WKZ_NOTHING_YET, WKZ_WAIT_TIMEOUT, WKZ_UNKNOWN_SYSTEM,
          WKZ_UNREACHABLE, WKZ_LOGON_REJECTED, WKZ_ACCOUNT_REJECTED, WKZ_UNKNOWN_SERVER,
          WKZ_LINK_LOST, WKZ_PROTOCOL_ERROR, WKZ_NO_REQUEST, WKZ_FLAT_TOO_LARGE, WKZ_TABLE_FULL,
          WKZ_NO_MEMORY}) {
        MqcError(status, text, sizeof text);
        // Every listed status must have some non-blank text, never the fallback.
        EXPECT_NE(std::string(text).find_first_not_of(' '), std::string::npos) << status;
        EXPECT_EQ(std::string(text).find("Unknown network status"), std::string::npos) << status;
    }
}

TEST(NetlibErrorText, TextIsCutToTheCapacity) {
    char text[8];
    std::memset(text, 'x', sizeof text);
    // Capacity 5 holds four characters and the NUL, and byte 5 keeps its 'x'.
    EXPECT_EQ(MqcError(WKZ_INVALID_SESSION, text, 5), 0);
    EXPECT_EQ(std::string(text, 6), std::string("Inva\0x", 6));
    // Capacity 1 leaves room only for the NUL.
    EXPECT_EQ(MqcError(WKZ_INVALID_SESSION, text, 1), 0);
    EXPECT_EQ(text[0], '\0');
    text[0] = 'y';
    // Capacity 0 writes nothing, and a null buffer is accepted too.
    EXPECT_EQ(MqcError(WKZ_INVALID_SESSION, text, 0), 0);
    EXPECT_EQ(text[0], 'y');
    EXPECT_EQ(MqcError(WKZ_INVALID_SESSION, nullptr, 10), 0);
}

}  // namespace
