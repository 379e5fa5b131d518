// The wire format shared with every host: every frame is a u32 length (bytes after the
// length field, at most 64 MiB), a u8 type and the type's body, all integers little-endian.
// This file holds the one writer that builds the client's frames and the one bounded reader
// that takes the host's frames apart; nothing else in the library touches frame bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace netlib {

enum class FrameType : uint8_t {
    kConnect = 1,
    kConnectAck = 2,
    kRequest = 3,
    kReply = 4,
    kDisconnect = 5,
};

// The largest value of a frame's length field.
constexpr uint32_t kFrameLimit = 64u << 20;
constexpr uint8_t kProtocolVersion = 1;
// The length field and the type byte.
constexpr size_t kFrameHeaderSize = 5;
// REQUEST and REPLY bodies: sequence, function, flag, qualifier length, data length.
constexpr size_t kMessageFixedSize = 4 + 2 + 1 + 1 + 4;

// Appends fixed-size little-endian fields and counted texts; Finish() writes the frame's
// length field once the body is complete.
class FrameWriter {
public:
    explicit FrameWriter(FrameType type);

    void U8(uint8_t v);
    void U16(uint16_t v);
    void U32(uint32_t v);
    void Bytes(std::span<const unsigned char> bytes);
    // A u16 length and the text's bytes; the caller has checked the length fits.
    void Text(std::string_view text);

    // The frame with its length field set. `trailing` bytes that the caller sends right
    // after these (a request's data, which is not copied) count in the length too.
    std::vector<unsigned char> Finish(size_t trailing = 0) &&;

private:
    std::vector<unsigned char> bytes_;
};

// CONNECT, in the order the host reads it: version, system, server, user, account.
std::vector<unsigned char> BuildConnect(std::string_view system, std::string_view server,
                                        std::string_view user, std::string_view account);

// Every field of a REQUEST frame up to and including the data length. The `dataLength` data
// bytes follow on the wire; the caller sends them from its own buffer.
std::vector<unsigned char> BuildRequestHead(uint32_t sequence, uint16_t function, uint8_t flag,
                                            std::span<const unsigned char> qualifier,
                                            uint32_t dataLength);

std::vector<unsigned char> BuildDisconnect();

// True when a request with these sizes fits in one frame.
bool RequestFits(size_t qualifierLength, size_t dataLength);

// Reads fixed-size little-endian fields from (pointer, length) and never past its end; a
// read that does not fit marks the reader failed and yields zeros.
class ByteReader {
public:
    explicit ByteReader(std::span<const unsigned char> bytes) : bytes_(bytes) {}

    uint8_t U8();
    uint16_t U16();
    uint32_t U32();
    // The next `n` bytes (empty and failed when fewer remain).
    std::span<const unsigned char> Bytes(size_t n);

    size_t remaining() const { return bytes_.size() - pos_; }
    size_t position() const { return pos_; }
    bool ok() const { return ok_; }

private:
    bool Take(size_t n);

    std::span<const unsigned char> bytes_;
    size_t pos_ = 0;
    bool ok_ = true;
};

// The frame header: returns false when the length field is out of range (0 or over the
// limit), which no later byte can repair.
struct FrameHeader {
    uint32_t length = 0;  // bytes after the length field, the type byte included
    uint8_t type = 0;
};
bool ReadFrameHeader(std::span<const unsigned char, kFrameHeaderSize> bytes, FrameHeader& out);

// A REPLY as it arrived. The qualifier and the data stay in `fields`, the buffer the frame was
// read into (it may hold bytes before the frame), so a reply of 64 MiB is held once and copied
// once, into the caller's buffer.
struct Reply {
    uint32_t sequence = 0;
    uint16_t function = 0;
    uint8_t flag = 0;
    std::vector<unsigned char> fields;
    size_t qualOffset = 0;
    uint8_t qualLength = 0;
    size_t dataOffset = 0;
    uint32_t dataLength = 0;

    std::span<const unsigned char> qualifier() const {
        return std::span<const unsigned char>(fields).subspan(qualOffset, qualLength);
    }
    std::span<const unsigned char> data() const {
        return std::span<const unsigned char>(fields).subspan(dataOffset, dataLength);
    }
};

// Splits the REPLY body after its sequence (function, flag, qualifier, data), which lies in
// `buffer` from `begin` to `end`, into `reply`'s fields and offsets; `reply.fields` is left to
// the caller. The body must be exactly as long as its fields say: a short one, or one with
// bytes left over, is malformed.
bool ParseReplyFields(std::span<const unsigned char> buffer, size_t begin, size_t end,
                      uint32_t sequence, Reply& reply);

// Takes the host's byte stream after the session is open apart into REPLY frames, however
// the bytes are split across reads. Only REPLY frames may come now: any other type, the
// CONNECT_ACK included, is malformed. A reply the session no longer waits for is skipped as
// it streams in rather than collected.
//
// The decoder owns the buffer the stream is read into: Space() says where the next bytes go
// (the socket is read straight into it) and Received() takes them apart there. A kept reply
// is handed over in the very buffer it was read into, which the decoder then replaces by the
// one Recycle() gave back, so a steady stream of replies moves no byte and allocates nothing.
class ReplyDecoder {
public:
    enum class Verdict { kKeep, kDrop, kReject };

    class Sink {
    public:
        virtual ~Sink() = default;
        // A reply's sequence has arrived: keep its body, drop it, or reject the stream.
        virtual Verdict OnSequence(uint32_t sequence) = 0;
        // Bytes of a kept reply's body arrived that did not complete it (at most once per
        // Feed or Received).
        virtual void OnProgress() = 0;
        virtual void OnReply(Reply&& reply) = 0;
    };

    // Room for the next bytes of the stream; never empty. It grows for a kept reply larger
    // than the buffer, but only with what has arrived (at most doubling), never to a length
    // the peer merely claims.
    std::span<unsigned char> Space();
    // The first `n` bytes of Space() were filled. Returns false on malformed input; the
    // stream cannot be resumed after that.
    bool Received(size_t n, Sink& sink);
    // The same for bytes that are already in memory: copies them in and takes them apart.
    bool Feed(std::span<const unsigned char> bytes, Sink& sink);
    // A reply's buffer the sink is done with, for the next reply. It touches nothing Space()
    // hands out, so it may run while another thread reads into that, but not alongside
    // Received() or Feed().
    void Recycle(std::vector<unsigned char>&& buffer);

private:
    enum class Stage { kHeader, kSequence, kBody, kSkip };

    // Takes apart what is between begin_ and end_; `progressed` is set while a kept reply
    // is incomplete, and cleared when one completes.
    bool Parse(Sink& sink, bool& progressed);
    // Gives the completed reply at begin_ its buffer and goes on in the spare one.
    void HandOver(size_t frameEnd, Reply& reply);

    Stage stage_ = Stage::kHeader;
    std::vector<unsigned char> buffer_;  // its size is the room; grown, never shrunk
    size_t begin_ = 0;                   // the frame being read starts here
    size_t end_ = 0;                     // the bytes read so far end here
    uint32_t frameLength_ = 0;           // the length field of the frame at begin_
    uint32_t sequence_ = 0;
    uint32_t skip_ = 0;  // bytes of a dropped frame still to come (kSkip)
    std::vector<unsigned char> spare_;
    bool failed_ = false;
};

}  // namespace netlib
