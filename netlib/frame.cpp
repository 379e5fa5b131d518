#include "netlib/frame.h"

#include <algorithm>
#include <utility>

namespace netlib {

FrameWriter::FrameWriter(FrameType type) {
    bytes_.resize(4);  // the length field, written by Finish()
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

bool ParseReplyFields(std::vector<unsigned char> fields, uint32_t sequence, Reply& reply) {
    ByteReader r(fields);
    reply.sequence = sequence;
    reply.function = r.U16();
    reply.flag = r.U8();
    reply.qualLength = r.U8();
    reply.qualOffset = r.position();
    r.Bytes(reply.qualLength);
    reply.dataLength = r.U32();
    reply.dataOffset = r.position();
    r.Bytes(reply.dataLength);
    if (!r.ok() || r.remaining() != 0) return false;
    reply.fields = std::move(fields);
    return true;
}

bool ReplyDecoder::Feed(std::span<const unsigned char> bytes, Sink& sink) {
    if (failed_) return false;
    bool progressed = false;
    auto fail = [&] {
        failed_ = true;
        return false;
    };
    // Takes up to `need` bytes into pending_; true once it holds them all.
    auto gather = [&](size_t need) {
        const size_t n = std::min(need - pendingHave_, bytes.size());
        std::copy_n(bytes.begin(), n, pending_ + pendingHave_);
        pendingHave_ += n;
        bytes = bytes.subspan(n);
        return pendingHave_ == need;
    };

    while (!bytes.empty()) {
        switch (stage_) {
        case Stage::kHeader: {
            if (!gather(kFrameHeaderSize)) break;
            pendingHave_ = 0;
            FrameHeader header;
            if (!ReadFrameHeader(std::span<const unsigned char, kFrameHeaderSize>(pending_),
                                 header))
                return fail();
            // Once the session is open the host sends nothing but replies; a second
            // CONNECT_ACK or a frame type we do not know means the stream is not ours.
            if (header.type != static_cast<uint8_t>(FrameType::kReply)) return fail();
            if (header.length < 1 + kMessageFixedSize) return fail();
            remaining_ = header.length - 1 - 4;
            stage_ = Stage::kSequence;
            break;
        }
        case Stage::kSequence: {
            if (!gather(4)) break;
            pendingHave_ = 0;
            sequence_ = ByteReader(std::span<const unsigned char>(pending_, 4)).U32();
            switch (sink.OnSequence(sequence_)) {
            case Verdict::kReject:
                return fail();
            case Verdict::kDrop:
                stage_ = Stage::kSkip;
                break;
            case Verdict::kKeep:
                body_.clear();
                // The length is only the peer's claim: grow with what arrives rather than
                // reserve 64 MiB for a frame that may never come.
                body_.reserve(std::min<size_t>(remaining_, 1u << 20));
                stage_ = Stage::kBody;
                progressed = true;
                break;
            }
            break;
        }
        case Stage::kBody:
        case Stage::kSkip: {
            const size_t n = std::min<size_t>(remaining_, bytes.size());
            if (stage_ == Stage::kBody) {
                body_.insert(body_.end(), bytes.begin(),
                             bytes.begin() + static_cast<std::ptrdiff_t>(n));
                progressed = progressed || n > 0;
            }
            bytes = bytes.subspan(n);
            remaining_ -= static_cast<uint32_t>(n);
            break;
        }
        }
        // A frame whose body is complete (possibly empty of further bytes) ends here.
        if ((stage_ == Stage::kBody || stage_ == Stage::kSkip) && remaining_ == 0) {
            if (stage_ == Stage::kBody) {
                Reply reply;
                if (!ParseReplyFields(std::exchange(body_, {}), sequence_, reply)) return fail();
                progressed = false;  // a whole reply is progress enough
                sink.OnReply(std::move(reply));
            }
            stage_ = Stage::kHeader;
        }
    }
    if (progressed) sink.OnProgress();
    return true;
}

}  // namespace netlib
