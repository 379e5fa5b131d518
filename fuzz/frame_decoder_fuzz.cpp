// The host's byte stream after the session is open, as any bytes: the network library's reply
// decoder takes it apart once whole and once cut into pieces of the size the first byte picks,
// and both must see the same replies and the same verdict. The sink answers the way a session
// does: the reply to the latest request is kept, older ones are dropped, newer ones refused;
// each kept reply counts as the answer, and the next request goes out.
#include "fuzz/fuzz_support.h"
#include "netlib/frame.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

constexpr size_t kMaxInput = 64 * 1024;

struct Seen {
    uint32_t sequence;
    uint16_t function;
    uint8_t flag;
    std::string qualifier;
    std::string data;
    bool operator==(const Seen&) const = default;
};

class SessionLikeSink : public netlib::ReplyDecoder::Sink {
public:
    using Verdict = netlib::ReplyDecoder::Verdict;
    explicit SessionLikeSink(uint32_t latest) : latest_(latest) {}
    Verdict OnSequence(uint32_t sequence) override {
        if (sequence < latest_) return Verdict::kDrop;
        if (sequence == latest_) return Verdict::kKeep;
        return Verdict::kReject;
    }
    void OnProgress() override {}
    void OnReply(netlib::Reply&& reply) override {
        if (reply.sequence != latest_) fuzzsupport::Broken("a reply not kept was delivered");
        const auto qual = reply.qualifier();
        const auto data = reply.data();
        if (qual.size() != reply.qualLength || data.size() != reply.dataLength)
            fuzzsupport::Broken("a reply's parts are not as long as it says");
        replies.push_back({reply.sequence, reply.function, reply.flag,
                           std::string(qual.begin(), qual.end()),
                           std::string(data.begin(), data.end())});
        ++latest_;
    }
    std::vector<Seen> replies;

private:
    uint32_t latest_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > kMaxInput) return 0;
    const size_t piece = 1 + data[0] % 32;
    const uint32_t first = data[1] % 4;
    const std::span<const unsigned char> stream(data + 2, size - 2);

    netlib::ReplyDecoder whole;
    SessionLikeSink wholeSink(first);
    const bool wholeOk = whole.Feed(stream, wholeSink);

    netlib::ReplyDecoder cut;
    SessionLikeSink cutSink(first);
    bool cutOk = true;
    for (size_t at = 0; at < stream.size() && cutOk; at += piece)
        cutOk = cut.Feed(stream.subspan(at, std::min(piece, stream.size() - at)), cutSink);

    if (wholeOk != cutOk || wholeSink.replies != cutSink.replies)
        fuzzsupport::Broken("the stream reads differently when cut");
    // A failed stream stays failed.
    if (!wholeOk && whole.Feed(stream, wholeSink)) fuzzsupport::Broken("a failed decoder went on");
    return 0;
}
