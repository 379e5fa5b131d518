#include "fuzz/scripted_netlib.h"

#include "netlib/winwkz.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace {

// What a frame of the real library may carry.
constexpr uint32_t kMaxFrameData = 64u << 20;
constexpr uint8_t kQualifierLength = 3;

// A fault of the driver's request or receive block: the fuzz program stops here.
[[noreturn]] void Malformed(const char* what) {
    std::fprintf(stderr, "scripted netlib: malformed call: %s\n", what);
    std::abort();
}

// The one reader of the script's bytes.
class ScriptReader {
public:
    void Reset(const uint8_t* data, size_t size) {
        data_ = data;
        size_ = data ? size : 0;
        pos_ = 0;
    }
    bool AtEnd() const { return pos_ >= size_; }
    uint8_t Byte() { return AtEnd() ? 0 : data_[pos_++]; }
    // Up to `count` bytes, fewer where the script ends.
    std::string_view Bytes(size_t count) {
        size_t n = std::min(count, size_ - pos_);
        std::string_view out(reinterpret_cast<const char*>(data_ + pos_), n);
        pos_ += n;
        return out;
    }

private:
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t pos_ = 0;
};

struct Reply {
    uint8_t qualifier[kQualifierLength] = {};
    std::string data;
    uint32_t placed = 0;  // data bytes handed out in earlier blocks
    bool begun = false;   // a first block went out: the qualifier is not placed again
};

struct Script {
    ScriptReader input;
    std::deque<Reply> queued;
    std::optional<Reply> current;  // the reply being handed out in blocks
    uint16_t session = 0;          // the open session, 0 for none
    uint16_t lastNumber = 0;
    uint16_t failure = 0;  // the link's end, once it ended
    bool outstanding = false;
    uint32_t requests = 0;
    bool show = false;
};

Script& State() {
    static Script script;
    return script;
}

bool Known(uint16_t number) { return number != 0 && number == State().session; }

void Fail(uint16_t status) {
    Script& s = State();
    if (s.failure == 0) s.failure = status;
    s.current.reset();
    if (s.show) std::fprintf(stderr, "  <- link ends, status 0x%04X\n", status);
}

// The next reply from the queue or the script: WKZ_OK with s.current set, or the status a
// receive reports instead.
uint16_t NextReply(bool wait) {
    Script& s = State();
    if (!s.queued.empty()) {
        s.current = std::move(s.queued.front());
        s.queued.pop_front();
        return WKZ_OK;
    }
    for (;;) {
        if (s.input.AtEnd()) {
            Fail(WKZ_LINK_LOST);
            return s.failure;
        }
        uint8_t kind = s.input.Byte();
        if (kind == scripted::kNothingYet) {
            if (!wait) return WKZ_NOTHING_YET;
            continue;  // a waiting receive just waits a little longer
        }
        if (kind == scripted::kLinkLost || kind == scripted::kProtocolError) {
            Fail(kind == scripted::kLinkLost ? WKZ_LINK_LOST : WKZ_PROTOCOL_ERROR);
            return s.failure;
        }
        Reply reply;
        reply.qualifier[0] = kind;
        reply.qualifier[2] = s.input.Byte();
        size_t low = s.input.Byte();
        size_t length = low | static_cast<size_t>(s.input.Byte()) << 8;
        reply.data = std::string(s.input.Bytes(length));
        s.current = std::move(reply);
        return WKZ_OK;
    }
}

uint16_t CheckedSend(uint16_t number, uint16_t function, uint8_t flag, uint8_t qualLength,
                     const void* qual, uint32_t dataLength, const void* data) {
    Script& s = State();
    if (!Known(number)) return WKZ_INVALID_SESSION;
    if ((function & 0xFF00) != 0x8000) Malformed("function code outside 0x80xx");
    if (dataLength > kMaxFrameData) Malformed("request over 64 MiB");
    if (qualLength != 0 && qual == nullptr) Malformed("qualifier length without a buffer");
    if (dataLength != 0 && data == nullptr) Malformed("data length without a buffer");
    // Every byte the request claims is read, so a length past the driver's buffer shows.
    unsigned sum = flag;
    for (uint32_t i = 0; i < dataLength; ++i) sum += static_cast<const unsigned char*>(data)[i];
    for (uint8_t i = 0; i < qualLength; ++i) sum += static_cast<const unsigned char*>(qual)[i];
    if (s.show) {
        std::fprintf(stderr, "-> 0x%04X flag %u, %u bytes:", function, flag, dataLength);
        for (uint32_t i = 0; i < std::min<uint32_t>(dataLength, 48); ++i)
            std::fprintf(stderr, " %02X", static_cast<const unsigned char*>(data)[i]);
        std::fprintf(stderr, "%s (sum %u)\n", dataLength > 48 ? " ..." : "", sum & 0xFF);
    }
    s.current.reset();  // whatever the previous reply still had is of no use now
    if (s.failure != 0) return WKZ_LINK_LOST;
    ++s.requests;
    s.outstanding = true;
    return WKZ_OK;
}

struct Placed {
    uint16_t status = WKZ_OK;
    uint8_t qualPlaced = 0;
    bool continuation = false;
    uint32_t dataPlaced = 0;
    uint32_t total = 0;
};

// Hands out the current reply, or its next block, into the caller's buffers.
Placed Place(unsigned char* qual, uint8_t qualCapacity, unsigned char* data, uint32_t capacity,
             bool discardRest) {
    Script& s = State();
    Reply& reply = *s.current;
    Placed out;
    out.continuation = reply.begun;
    out.total = static_cast<uint32_t>(reply.data.size());
    if (!reply.begun && qual != nullptr) {
        out.qualPlaced = std::min(qualCapacity, kQualifierLength);
        std::memcpy(qual, reply.qualifier, out.qualPlaced);
    }
    uint32_t rest = out.total - reply.placed;
    out.dataPlaced = data != nullptr ? std::min(rest, capacity) : 0;
    if (out.dataPlaced > 0) std::memcpy(data, reply.data.data() + reply.placed, out.dataPlaced);
    if (s.show && !reply.begun)
        std::fprintf(stderr, "  <- class %u, %u bytes\n", reply.qualifier[0], out.total);
    if (out.dataPlaced < rest && !discardRest) {
        out.status = WKZ_MORE_DATA;
        reply.placed += out.dataPlaced;
        reply.begun = true;
        return out;
    }
    out.status = out.dataPlaced < rest ? WKZ_FLAT_TOO_LARGE : WKZ_OK;
    s.current.reset();
    s.outstanding = false;
    return out;
}

// The receive both control-block calls share: the status, and what was placed.
Placed Receive(uint16_t number, unsigned char* qual, uint8_t qualCapacity, unsigned char* data,
               uint32_t capacity, bool wait, bool discardRest) {
    Script& s = State();
    Placed out;
    if (!Known(number)) {
        out.status = WKZ_INVALID_SESSION;
        return out;
    }
    if (capacity != 0 && data == nullptr) Malformed("receive capacity without a buffer");
    if (!s.current) {
        if (s.failure != 0) {
            out.status = s.failure;
            return out;
        }
        if (!s.outstanding) {
            out.status = WKZ_NO_REQUEST;
            return out;
        }
        out.status = NextReply(wait);
        if (out.status != WKZ_OK) return out;
    }
    return Place(qual, qualCapacity, data, capacity, discardRest);
}

uint16_t ReceiveInto(uint16_t number, MCB* mcb, bool wait) {
    if (mcb == nullptr) Malformed("null receive block");
    Placed placed = Receive(number, mcb->QualBuffer, mcb->QualMax, mcb->DataBuffer,
                            mcb->MaxDataLength, wait, false);
    if (placed.status == WKZ_OK || placed.status == WKZ_MORE_DATA) {
        if (!placed.continuation) mcb->QualLength = placed.qualPlaced;
        mcb->DataLength = placed.dataPlaced;
        if (placed.status == WKZ_MORE_DATA) mcb->MaxDataLength = placed.total;
    }
    return placed.status;
}

}  // namespace

namespace scripted {

void Begin(const uint8_t* data, size_t size) {
    Script& s = State();
    bool show = s.show;
    uint16_t lastNumber = s.lastNumber;
    s = Script{};
    s.show = show;
    s.lastNumber = lastNumber;
    s.input.Reset(data, size);
}

void Queue(uint8_t replyClass, std::string_view data) {
    Reply reply;
    reply.qualifier[0] = replyClass;
    reply.data = std::string(data);
    State().queued.push_back(std::move(reply));
}

void End() { Begin(nullptr, 0); }

bool LinkLost() { return State().failure != 0; }

uint32_t RequestCount() { return State().requests; }

void ShowExchanges(bool on) { State().show = on; }

}  // namespace scripted

WKZ_EXPORT uint16_t MqcConnect(uint16_t* session, const char*, const char*, const char*,
                               const char* server) {
    Script& s = State();
    if (session == nullptr) return WKZ_INVALID_SESSION;
    *session = 0;
    if (s.session != 0) return WKZ_TABLE_FULL;  // one session per script
    // Numbers are handed out in turn, as the real library does.
    s.lastNumber = static_cast<uint16_t>(s.lastNumber % 0xFFFF + 1);
    s.session = s.lastNumber;
    *session = s.session;
    if (s.show) std::fprintf(stderr, "-> connect to %s: session %u\n", server, s.session);
    return WKZ_OK;
}

WKZ_EXPORT uint16_t MqcDisconnect(uint16_t session) {
    Script& s = State();
    if (!Known(session)) return WKZ_INVALID_SESSION;
    s.session = 0;
    s.current.reset();
    s.outstanding = false;
    return WKZ_OK;
}

WKZ_EXPORT uint16_t MqcSendMsg(uint16_t session, MCB* mcb) {
    if (mcb == nullptr) Malformed("null request block");
    if (mcb->MsgFlag != 1) Malformed("request flag other than 1");
    return CheckedSend(session, mcb->Function, mcb->MsgFlag, mcb->QualLength, mcb->QualBuffer,
                       mcb->DataLength, mcb->DataBuffer);
}

WKZ_EXPORT uint16_t MqcRecWaitMsg(uint16_t session, MCB* mcb) {
    return ReceiveInto(session, mcb, true);
}

WKZ_EXPORT uint16_t MqcReceiveMsg(uint16_t session, MCB* mcb) {
    return ReceiveInto(session, mcb, false);
}

// Nothing is ever on its way: whatever the script holds is there at once.
WKZ_EXPORT uint16_t MqsWaitEvent(uint16_t session, uint16_t, uint32_t) {
    return Known(session) ? WKZ_OK : WKZ_INVALID_SESSION;
}

// A text as long as the capacity allows, so a capacity larger than the caller's buffer shows.
WKZ_EXPORT uint16_t MqcError(uint16_t status, char* text, uint16_t capacity) {
    if (text == nullptr || capacity == 0) return 0;
    int n = std::snprintf(text, capacity, "Scripted network status 0x%04X ", status);
    size_t start = n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), capacity - 1u);
    std::memset(text + start, '.', capacity - 1u - start);
    text[capacity - 1] = '\0';
    return 0;
}

// No host systems are configured.
WKZ_EXPORT uint16_t WkzGetSystemNames(char* buffer, uint16_t* size) {
    if (size == nullptr) return 0;
    *size = 0;
    if (buffer != nullptr) buffer[0] = '\0';
    return 0;
}

WKZ_EXPORT uint16_t MqcSendMsgFlat(uint16_t session, uint16_t function, uint8_t flag,
                                   uint8_t qualLength, uint32_t dataLength, const char* qual,
                                   const void* data) {
    return CheckedSend(session, function, flag, qualLength, qual, dataLength, data);
}

WKZ_EXPORT uint16_t MqcRecWaitMsgFlat(uint16_t session, uint32_t* function, uint8_t* flag,
                                      uint8_t* qualLength, uint32_t* received,
                                      unsigned char* qualBuffer, void* dataBuffer,
                                      uint8_t qualCapacity, uint32_t* dataCapacity) {
    Placed placed =
        Receive(session, qualBuffer, qualCapacity, static_cast<unsigned char*>(dataBuffer),
                dataCapacity ? *dataCapacity : 0, true, true);
    if (placed.status == WKZ_OK || placed.status == WKZ_FLAT_TOO_LARGE) {
        if (function) *function = 0;
        if (flag) *flag = 1;
        if (qualLength && !placed.continuation) *qualLength = placed.qualPlaced;
        if (received) *received = placed.dataPlaced;
    }
    return placed.status;
}
