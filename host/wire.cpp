/*
 * Splits client frames off the front of a receive buffer and builds the frames the host sends
 * back. ScanClientFrame reads the u32 length and reports NeedMore until the whole frame has
 * arrived. It then dispatches on the type byte to a reader that must use up the body exactly. The
 * encoders append after a four-byte placeholder, and SealLength patches that placeholder once the
 * frame is complete. EncodeReplyInPlace writes the same REPLY header backwards into room left in
 * front of data already in a buffer, so the data is not copied.
 */
#include "host/wire.h"

namespace velmhost {

namespace {

// Low byte first, so 0x1234 goes out as 34 12.
void PutU16(std::vector<uint8_t>& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

void PutU32(std::vector<uint8_t>& out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// Fills in the length field once the frame after it is complete.
void SealLength(std::vector<uint8_t>& frame) {
    // The length counts everything after its own four bytes: a CONNECT_ACK is 7 bytes in all and
    // gets length 3 (type plus status). The frame must already hold the four placeholder bytes.
    uint32_t length = static_cast<uint32_t>(frame.size() - 4);
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<uint8_t>(length >> (8 * i));
}

bool ReadConnect(ByteReader& body, ConnectFrame& out, std::string& why) {
    auto version = body.U8();
    if (!version) {
        why = "CONNECT without a version";
        return false;
    }
    out.version = *version;
    // For another version only the version is kept and the rest goes unread; success lets the
    // caller answer with a refusing ack.
    if (out.version != kProtocolVersion) return true;
    // Four u16-counted texts in this fixed order; any one that runs past the body fails the whole
    // frame.
    std::string* texts[] = {&out.system, &out.server, &out.user, &out.account};
    for (std::string* text : texts) {
        auto bytes = body.Counted16();
        if (!bytes) {
            why = "CONNECT shorter than its texts say";
            return false;
        }
        *text = ToString(*bytes);
    }
    if (!body.AtEnd()) {
        why = "CONNECT longer than its texts";
        return false;
    }
    return true;
}

bool ReadRequest(ByteReader& body, RequestFrame& out, std::string& why) {
    auto sequence = body.U32();
    auto function = body.U16();
    auto flag = body.U8();
    auto qualLength = body.U8();
    if (!sequence || !function || !flag || !qualLength) {
        why = "REQUEST header cut short";
        return false;
    }
    // The reads are chained: each runs only if the one before succeeded, so any shortfall ends
    // with data empty.
    auto qualifier = body.Take(*qualLength);
    auto dataLength = qualifier ? body.U32() : std::nullopt;
    auto data = dataLength ? body.Take(*dataLength) : std::nullopt;
    if (!data) {
        why = "REQUEST shorter than its lengths say";
        return false;
    }
    if (!body.AtEnd()) {
        why = "REQUEST longer than its lengths say";
        return false;
    }
    // Out is filled only after the body has checked out, so a refused REQUEST leaves it untouched.
    out.sequence = *sequence;
    out.function = *function;
    out.flag = *flag;
    out.qualifier.assign(qualifier->begin(), qualifier->end());
    out.data.assign(data->begin(), data->end());
    return true;
}

}  // namespace

FrameScan ScanClientFrame(Bytes received) {
    FrameScan scan;
    ByteReader reader(received);
    auto length = reader.U32();
    // Fewer than four bytes so far: NeedMore with nothing consumed.
    if (!length) return scan;
    // Checked before waiting for the body, so an oversized length is refused at once instead of
    // being buffered.
    if (*length > kMaxFrameLength) {
        scan.state = FrameScan::State::Malformed;
        scan.why = "frame length " + std::to_string(*length) + " over the limit";
        return scan;
    }
    auto frame = reader.Take(*length);
    // The body has not all arrived yet, so the state is still NeedMore.
    if (!frame) return scan;

    // The whole frame is present, so every early return from here on reports Malformed.
    scan.state = FrameScan::State::Malformed;
    ByteReader body(*frame);
    auto type = body.U8();
    if (!type) {
        scan.why = "frame without a type";
        return scan;
    }
    bool ok = false;
    switch (static_cast<FrameType>(*type)) {
    case FrameType::Connect:
        ok = ReadConnect(body, scan.frame.connect, scan.why);
        break;
    case FrameType::Request:
        ok = ReadRequest(body, scan.frame.request, scan.why);
        break;
    case FrameType::Disconnect:
        ok = body.AtEnd();
        if (!ok) scan.why = "DISCONNECT with a body";
        break;
    default:
        scan.why = "frame type " + std::to_string(*type) + " is not one a client sends";
        break;
    }
    if (!ok) return scan;
    scan.state = FrameScan::State::Complete;
    scan.frame.type = static_cast<FrameType>(*type);
    // A DISCONNECT has length 1 and consumes 5 bytes; a CONNECT_ACK-sized frame of length 3 would
    // consume 7.
    scan.consumed = 4 + frame->size();
    return scan;
}

std::vector<uint8_t> EncodeConnectAck(uint16_t status) {
    // The four zero bytes are the placeholder that SealLength overwrites.
    std::vector<uint8_t> frame = {0, 0, 0, 0, static_cast<uint8_t>(FrameType::ConnectAck)};
    PutU16(frame, status);
    SealLength(frame);
    return frame;
}

std::vector<uint8_t> EncodeReply(uint32_t sequence, uint16_t function, uint8_t flag,
                                 Bytes qualifier, Bytes data) {
    std::vector<uint8_t> frame(4);
    // Placeholder, type, sequence, function, flag, qualifier length, qualifier, data length and
    // data, reserved in one allocation.
    frame.reserve(4 + 1 + 4 + 2 + 1 + 1 + qualifier.size() + 4 + data.size());
    frame.push_back(static_cast<uint8_t>(FrameType::Reply));
    PutU32(frame, sequence);
    PutU16(frame, function);
    frame.push_back(flag);
    frame.push_back(static_cast<uint8_t>(qualifier.size()));
    frame.insert(frame.end(), qualifier.begin(), qualifier.end());
    PutU32(frame, static_cast<uint32_t>(data.size()));
    frame.insert(frame.end(), data.begin(), data.end());
    SealLength(frame);
    return frame;
}

size_t EncodeReplyInPlace(std::vector<uint8_t>& buffer, size_t dataStart, size_t dataEnd,
                          uint32_t sequence, uint16_t function, uint8_t flag, Bytes qualifier) {
    // The header is 17 bytes plus the qualifier: with a 3-byte qualifier and dataStart 100 the
    // frame begins at 80.
    const size_t start = dataStart - (4 + 1 + 4 + 2 + 1 + 1 + qualifier.size() + 4);
    uint8_t* at = buffer.data() + start;
    auto put = [&at](uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) *at++ = static_cast<uint8_t>(value >> (8 * i));
    };
    // The length runs from after this field to dataEnd: in the same example, with dataEnd 150, it
    // is 150 - 80 - 4 = 66.
    put(static_cast<uint32_t>(dataEnd - start - 4), 4);
    *at++ = static_cast<uint8_t>(FrameType::Reply);
    put(sequence, 4);
    put(function, 2);
    *at++ = flag;
    *at++ = static_cast<uint8_t>(qualifier.size());
    for (uint8_t byte : qualifier) *at++ = byte;
    // The data length is written last and ends exactly at dataStart.
    put(static_cast<uint32_t>(dataEnd - dataStart), 4);
    return start;
}

}  // namespace velmhost
