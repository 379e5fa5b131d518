// The network library's frame codec and session table on their own: the writer's exact bytes,
// the reader's bounds however the stream is cut, and how session numbers are handed out.
#include "netlib/frame.h"
#include "netlib/session_table.h"
#include "tests/netlib/netlib_fake_host.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace netlib;
using testsupport::ByteBuilder;
using testsupport::Bytes;
using testsupport::ReplyFrame;

namespace {

TEST(NetlibFrameWriter, BuildsTheClientFrames) {
    // The CONNECT frame is a four-byte little-endian length of 22 (0x16), type 1 and version 1.
    // The four texts follow in the order given, each as a 2-byte length and its bytes: 2 + 4 × (2
    // + 3) = 22.
    EXPECT_EQ(BuildConnect("SYS", "SRV", "u,p", "acc"),
              (Bytes{0x16, 0,   0,   0, 1, 1,   3,   0,   'S', 'Y', 'S', 3,   0,
                     'S',  'R', 'V', 3, 0, 'u', ',', 'p', 3,   0,   'a', 'c', 'c'}));
    // DISCONNECT is the type byte 5 alone, so its length field is 1.
    EXPECT_EQ(BuildDisconnect(), (Bytes{1, 0, 0, 0, 5}));
    // The length 0x01020313 is the head's 15 bytes after its length field plus the 0x01020304 data
    // bytes. Those 15 are type 1, sequence 4, function 2, flag 1, qualifier length 1, qualifier 2
    // and data length 4.
    const unsigned char qual[] = {0xAA, 0xBB};
    // The head of a request whose 0x01020304 data bytes follow: the length counts them.
    EXPECT_EQ(BuildRequestHead(0x11223344, 0x8005, 1, qual, 0x01020304),
              (Bytes{0x13, 0x03, 0x02, 0x01, 3, 0x44, 0x33, 0x22, 0x11, 0x05, 0x80, 1, 2, 0xAA,
                     0xBB, 0x04, 0x03, 0x02, 0x01}));
}

TEST(NetlibFrameWriter, RequestsFitUpTo64MiB) {
    // `fixed` is the type byte plus kMessageFixedSize, and the qualifier and data share what
    // kFrameLimit leaves after it. With no qualifier the data may take all of it; a 255-byte
    // qualifier takes 255 of it. A 256-byte qualifier never fits, even with no data.
    const size_t fixed = 1 + kMessageFixedSize;
    EXPECT_TRUE(RequestFits(0, kFrameLimit - fixed));
    EXPECT_FALSE(RequestFits(0, kFrameLimit - fixed + 1));
    EXPECT_TRUE(RequestFits(255, kFrameLimit - fixed - 255));
    EXPECT_FALSE(RequestFits(255, kFrameLimit - fixed - 254));
    EXPECT_FALSE(RequestFits(256, 0));
}

TEST(NetlibByteReader, NeverReadsPastItsEnd) {
    const unsigned char bytes[] = {1, 2, 3};
    // Three bytes: the first U16 reads 0x0201 little-endian. The second finds one byte left,
    // returns 0 and fails the reader, and from then on every read returns 0 though a byte remains.
    ByteReader r(bytes);
    EXPECT_EQ(r.U16(), 0x0201);
    EXPECT_EQ(r.U16(), 0);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.U8(), 0);  // stays failed
    ByteReader s(bytes);
    // A span read longer than what remains comes back empty, with no partial result, and fails the
    // reader too.
    EXPECT_TRUE(s.Bytes(4).empty());
    EXPECT_FALSE(s.ok());
}

// Records what the decoder reports; sequences below `latest` are dropped, above rejected.
class RecordingSink : public ReplyDecoder::Sink {
public:
    explicit RecordingSink(uint32_t latest) : latest_(latest) {}
    // Rejecting a newer sequence makes Feed return false, which the "newer sequence" case below
    // relies on.
    ReplyDecoder::Verdict OnSequence(uint32_t sequence) override {
        if (sequence < latest_) return ReplyDecoder::Verdict::kDrop;
        if (sequence == latest_) return ReplyDecoder::Verdict::kKeep;
        return ReplyDecoder::Verdict::kReject;
    }
    void OnProgress() override { ++progress; }
    void OnReply(Reply&& reply) override { replies.push_back(std::move(reply)); }

    // Counts OnProgress calls, so a test can tell the awaited reply's partial bytes from a dropped
    // reply's.
    int progress = 0;
    std::vector<Reply> replies;

private:
    uint32_t latest_;
};

// Copies a span into a string so qualifiers and data compare against literals with EXPECT_EQ.
std::string Text(std::span<const unsigned char> bytes) {
    return std::string(bytes.begin(), bytes.end());
}

TEST(NetlibReplyDecoder, TakesRepliesApartHoweverTheStreamIsCut) {
    // The 300-byte old reply is longer than most piece sizes, so dropping it must carry over many
    // Feed calls before the current reply starts.
    Bytes stream = ReplyFrame(1, std::string(300, 'o'), "old");
    const Bytes current = ReplyFrame(2, "payload", "QL", 0x8009, 4);
    stream.insert(stream.end(), current.begin(), current.end());
    // Piece sizes run from one byte up to the whole stream in one Feed, and each run gets a fresh
    // decoder and sink.
    for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{64}, stream.size()}) {
        SCOPED_TRACE(piece);
        ReplyDecoder decoder;
        RecordingSink sink(2);
        for (size_t at = 0; at < stream.size(); at += piece) {
            // The last piece takes only what is left when the stream size is not a multiple of the
            // piece.
            const size_t n = std::min(piece, stream.size() - at);
            ASSERT_TRUE(decoder.Feed(std::span<const unsigned char>(stream.data() + at, n), sink));
        }
        ASSERT_EQ(sink.replies.size(), 1u);
        const Reply& r = sink.replies[0];
        EXPECT_EQ(r.sequence, 2u);
        EXPECT_EQ(r.function, 0x8009);
        EXPECT_EQ(r.flag, 4);
        EXPECT_EQ(Text(r.qualifier()), "QL");
        EXPECT_EQ(Text(r.data()), "payload");
    }
}

TEST(NetlibReplyDecoder, DroppedReplyIsNoProgress) {
    const Bytes stream = ReplyFrame(1, std::string(300, 'o'));
    ReplyDecoder decoder;
    RecordingSink sink(2);
    // The first 100 bytes already hold the sequence, so the decoder knows to drop the frame. The
    // rest arriving later still brings no progress.
    ASSERT_TRUE(decoder.Feed(std::span<const unsigned char>(stream.data(), 100), sink));
    ASSERT_TRUE(decoder.Feed(
        std::span<const unsigned char>(stream.data() + 100, stream.size() - 100), sink));
    EXPECT_EQ(sink.progress, 0);
    EXPECT_TRUE(sink.replies.empty());
}

TEST(NetlibReplyDecoder, PartOfTheAwaitedReplyIsProgress) {
    const Bytes stream = ReplyFrame(1, std::string(300, 'o'));
    ReplyDecoder decoder;
    RecordingSink sink(1);
    // The same cut with sequence 1 awaited gives one progress report, and no reply until the last
    // bytes complete the frame.
    ASSERT_TRUE(decoder.Feed(std::span<const unsigned char>(stream.data(), 100), sink));
    EXPECT_EQ(sink.progress, 1);
    EXPECT_TRUE(sink.replies.empty());
    ASSERT_TRUE(decoder.Feed(
        std::span<const unsigned char>(stream.data() + 100, stream.size() - 100), sink));
    EXPECT_EQ(sink.replies.size(), 1u);
}

TEST(NetlibReplyDecoder, RefusesMalformedStreams) {
    // A reply's type and fixed fields take 13 bytes (1 + 4 + 2 + 1 + 1 + 4), so a length of 12 is
    // too short. A length of exactly 13 leaves no room for the one qualifier byte that the frame
    // claims.
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"over the limit", ByteBuilder().U32(kFrameLimit + 1).U8(4).Take()},
        {"connect ack", ByteBuilder().U32(3).U8(2).U16(0).Take()},
        {"short reply", ByteBuilder().U32(12).U8(4).U32(1).Take()},
        {"newer sequence", ReplyFrame(9, "x")},
        {"qualifier past the end",
         ByteBuilder().U32(13).U8(4).U32(1).U16(1).U8(1).U8(1).U32(0).Take()},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        ReplyDecoder decoder;
        RecordingSink sink(1);
        EXPECT_FALSE(decoder.Feed(bytes, sink));
        // After one refusal the decoder stays failed, so even a well-formed reply for the awaited
        // sequence is refused.
        EXPECT_FALSE(decoder.Feed(ReplyFrame(1, "x"), sink));  // no way back
        EXPECT_TRUE(sink.replies.empty());
    }
}

TEST(NetlibSessionTable, NumbersGoRoundSkippingThoseInUse) {
    // Numbers run from 1 to 4. Reserve continues after the last number it gave, skips those in use
    // and wraps round, returning 0 when none is free.
    SessionTable table(4);
    EXPECT_EQ(table.Reserve(), 1);
    EXPECT_EQ(table.Reserve(), 2);
    table.Release(1);
    // 1 is free again, but the turn goes on first.
    EXPECT_EQ(table.Reserve(), 3);
    EXPECT_EQ(table.Reserve(), 4);
    EXPECT_EQ(table.Reserve(), 1);
    // All four are taken, handed out as 2, 3, 4 and 1.
    EXPECT_EQ(table.Reserve(), 0);  // full
    table.Release(3);
    // 3 is the only free number, so it comes back at once.
    EXPECT_EQ(table.Reserve(), 3);
    // A number being opened has no session yet.
    EXPECT_EQ(table.Find(3), nullptr);
    EXPECT_EQ(table.Remove(3), nullptr);
    // 0 is never a session number.
    EXPECT_EQ(table.Find(0), nullptr);
}

}  // namespace
