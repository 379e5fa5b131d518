#include "netlib/frame.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace netlib {

FrameWriter::FrameWriter(FrameType type) {
    bytes_.reserve(64);  // a request head with a short qualifier, in one allocation
    bytes_.resize(4);    // the length field, written by Finish()
    U8(static_cast<uint8_t>(type));
}

void FrameWriter::U8(uint8_t v) { bytes_.push_back(v); }

void FrameWriter::U16(uint16_t v) {
    bytes_.push_back(static_cast<unsigned char>(v));
    bytes_.push_back(static_cast<unsigned char>(v >> 8));
}

void FrameWriter::U32(uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8)
        bytes_.push_back(static_cast<unsigned char>(v >> shift));
}

void FrameWriter::Bytes(std::span<const unsigned char> bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

void FrameWriter::Text(std::string_view text) {
    U16(static_cast<uint16_t>(text.size()));
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    bytes_.insert(bytes_.end(), p, p + text.size());
}

std::vector<unsigned char> FrameWriter::Finish(size_t trailing) && {
    const auto length = static_cast<uint32_t>(bytes_.size() - 4 + trailing);
    for (int i = 0; i < 4; ++i) bytes_[i] = static_cast<unsigned char>(length >> (8 * i));
    return std::move(bytes_);
}

std::vector<unsigned char> BuildConnect(std::string_view system, std::string_view server,
                                        std::string_view user, std::string_view account) {
    FrameWriter w(FrameType::kConnect);
    w.U8(kProtocolVersion);
    w.Text(system);
    w.Text(server);
    w.Text(user);
    w.Text(account);
    return std::move(w).Finish();
}

bool RequestFits(size_t qualifierLength, size_t dataLength) {
    // The length field counts the type byte, the fixed fields, the qualifier and the data.
    const size_t fixed = 1 + kMessageFixedSize;
    return qualifierLength <= 0xFF && dataLength <= kFrameLimit - fixed - qualifierLength;
}

std::vector<unsigned char> BuildRequestHead(uint32_t sequence, uint16_t function, uint8_t flag,
                                            std::span<const unsigned char> qualifier,
                                            uint32_t dataLength) {
    FrameWriter w(FrameType::kRequest);
    w.U32(sequence);
    w.U16(function);
    w.U8(flag);
    w.U8(static_cast<uint8_t>(qualifier.size()));
    w.Bytes(qualifier);
    w.U32(dataLength);
    return std::move(w).Finish(dataLength);
}

std::vector<unsigned char> BuildDisconnect() {
    return FrameWriter(FrameType::kDisconnect).Finish();
}

bool ByteReader::Take(size_t n) {
    if (!ok_ || n > remaining()) {
        ok_ = false;
        return false;
    }
    return true;
}

uint8_t ByteReader::U8() {
    if (!Take(1)) return 0;
    return bytes_[pos_++];
}

uint16_t ByteReader::U16() {
    if (!Take(2)) return 0;
    const uint16_t v = static_cast<uint16_t>(bytes_[pos_] | (bytes_[pos_ + 1] << 8));
    pos_ += 2;
    return v;
}

uint32_t ByteReader::U32() {
    if (!Take(4)) return 0;
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | bytes_[pos_ + static_cast<size_t>(i)];
    pos_ += 4;
    return v;
}

std::span<const unsigned char> ByteReader::Bytes(size_t n) {
    if (!Take(n)) return {};
    const auto out = bytes_.subspan(pos_, n);
    pos_ += n;
    return out;
}

bool ReadFrameHeader(std::span<const unsigned char, kFrameHeaderSize> bytes, FrameHeader& out) {
    ByteReader r(bytes);
    out.length = r.U32();
    out.type = r.U8();
    return out.length >= 1 && out.length <= kFrameLimit;
}

bool ParseReplyFields(std::span<const unsigned char> buffer, size_t begin, size_t end,
                      uint32_t sequence, Reply& reply) {
    ByteReader r(buffer.subspan(begin, end - begin));
    reply.sequence = sequence;
    reply.function = r.U16();
    reply.flag = r.U8();
    reply.qualLength = r.U8();
    reply.qualOffset = begin + r.position();
    r.Bytes(reply.qualLength);
    reply.dataLength = r.U32();
    reply.dataOffset = begin + r.position();
    r.Bytes(reply.dataLength);
    return r.ok() && r.remaining() == 0;
}

namespace {

// The buffer a session starts with: a fetch reply filled to 64 KB fits in it whole.
constexpr size_t kInitialBuffer = 64 * 1024 + 64;
// A reply's buffer larger than this is freed rather than kept for the next reply.
constexpr size_t kLargestKept = 1u << 20;
// The frame header and a REPLY's sequence.
constexpr size_t kSequenceEnd = kFrameHeaderSize + 4;

}  // namespace

std::span<unsigned char> ReplyDecoder::Space() {
    if (begin_ > 0) {
        // What is left of a frame goes to the front, so the buffer's whole room is ahead of
        // it. Only a frame behind another one in the same read starts past the front.
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    if (buffer_.empty()) buffer_.resize(kInitialBuffer);
    if (end_ == buffer_.size()) {
        // Only a kept reply fills the buffer without being complete (a header is far
        // shorter, a dropped frame is not kept): grow towards its end with what came.
        const size_t frameEnd = 4 + size_t{frameLength_};
        buffer_.resize(std::min(frameEnd, 2 * buffer_.size()));
    }
    return std::span<unsigned char>(buffer_).subspan(end_);
}

bool ReplyDecoder::Received(size_t n, Sink& sink) {
    if (failed_) return false;
    end_ += n;
    bool progressed = false;
    if (!Parse(sink, progressed)) return false;
    if (progressed) sink.OnProgress();
    return true;
}

bool ReplyDecoder::Feed(std::span<const unsigned char> bytes, Sink& sink) {
    if (failed_) return false;
    bool progressed = false;
    while (!bytes.empty()) {
        const std::span<unsigned char> space = Space();
        const size_t n = std::min(space.size(), bytes.size());
        std::memcpy(space.data(), bytes.data(), n);
        bytes = bytes.subspan(n);
        end_ += n;
        if (!Parse(sink, progressed)) return false;
    }
    if (progressed) sink.OnProgress();
    return true;
}

void ReplyDecoder::Recycle(std::vector<unsigned char>&& buffer) {
    if (spare_.empty() && buffer.size() <= kLargestKept) spare_ = std::move(buffer);
}

void ReplyDecoder::HandOver(size_t frameEnd, Reply& reply) {
    std::vector<unsigned char> next = std::exchange(spare_, {});
    // Bytes after the reply (the start of a frame the host should not have sent) move over.
    const size_t after = end_ - frameEnd;
    if (next.size() < std::max(after, kInitialBuffer)) next.resize(std::max(after, kInitialBuffer));
    std::memcpy(next.data(), buffer_.data() + frameEnd, after);
    reply.fields = std::exchange(buffer_, std::move(next));
    begin_ = 0;
    end_ = after;
}

bool ReplyDecoder::Parse(Sink& sink, bool& progressed) {
    auto fail = [&] {
        failed_ = true;
        return false;
    };
    for (;;) {
        const size_t have = end_ - begin_;
        switch (stage_) {
        case Stage::kSkip: {
            const size_t n = std::min<size_t>(skip_, have);
            begin_ += n;
            skip_ -= static_cast<uint32_t>(n);
            if (skip_ > 0) return true;
            stage_ = Stage::kHeader;
            break;
        }
        case Stage::kHeader: {
            if (have == 0) begin_ = end_ = 0;
            if (have < kFrameHeaderSize) return true;
            FrameHeader header;
            if (!ReadFrameHeader(std::span<const unsigned char, kFrameHeaderSize>(
                                     buffer_.data() + begin_, kFrameHeaderSize),
                                 header))
                return fail();
            // Once the session is open the host sends nothing but replies; a second
            // CONNECT_ACK or a frame type we do not know means the stream is not ours.
            if (header.type != static_cast<uint8_t>(FrameType::kReply)) return fail();
            if (header.length < 1 + kMessageFixedSize) return fail();
            frameLength_ = header.length;
            stage_ = Stage::kSequence;
            break;
        }
        case Stage::kSequence: {
            if (have < kSequenceEnd) return true;
            sequence_ = ByteReader(std::span<const unsigned char>(
                                       buffer_.data() + begin_ + kFrameHeaderSize, 4))
                            .U32();
            switch (sink.OnSequence(sequence_)) {
            case Verdict::kReject:
                return fail();
            case Verdict::kDrop:
                begin_ += kSequenceEnd;
                skip_ = frameLength_ - 1 - 4;
                stage_ = Stage::kSkip;
                break;
            case Verdict::kKeep:
                stage_ = Stage::kBody;
                break;
            }
            break;
        }
        case Stage::kBody: {
            const size_t frameSize = 4 + size_t{frameLength_};
            if (have < frameSize) {
                progressed = true;
                return true;
            }
            const size_t frameEnd = begin_ + frameSize;
            Reply reply;
            if (!ParseReplyFields(buffer_, begin_ + kSequenceEnd, frameEnd, sequence_, reply))
                return fail();
            HandOver(frameEnd, reply);
            stage_ = Stage::kHeader;
            progressed = false;  // a whole reply is progress enough
            sink.OnReply(std::move(reply));
            break;
        }
        }
    }
}

}  // namespace netlib
