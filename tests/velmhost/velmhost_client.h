// A raw frame client for velmhost's tests: it writes CONNECT, REQUEST and DISCONNECT frames
// byte by byte as the wire format lays them out, and reads CONNECT_ACK and REPLY frames back
// with its own bounded parsing. It deliberately shares no code with velmhost or the network
// library, so a mistake in either cannot hide behind the same mistake here.
#pragma once

#include "tests/support/bounded_call.h"
#include "tests/support/host_emulator.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using ByteVec = std::vector<uint8_t>;

// How long a test waits for something that must happen (only a hang waits it out), and how
// long it watches for something that must not.
constexpr milliseconds kMustHappen = kHangBound;
constexpr milliseconds kMustNotHappen{150};

// Clock ticks of CPU time the process has used (user and system), from /proc/PID/stat.
inline long CpuTicks(pid_t pid) {
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // The fields after the command name, which is in parentheses and may hold blanks: state
    // is the first of them, utime the 12th and stime the 13th.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int i = 1; i <= 13 && fields >> field; ++i)
        if (i >= 12) ticks += std::stol(field);
    return ticks;
}

constexpr uint8_t kFrameConnect = 1, kFrameAck = 2, kFrameRequest = 3, kFrameReply = 4,
                  kFrameDisconnect = 5;
constexpr uint32_t kMaxFrame = 64u << 20;

inline ByteVec Text(std::string_view text) { return ByteVec(text.begin(), text.end()); }

// Decimal text fields each closed by 0xFE, as request bodies carry them.
inline ByteVec Fields(std::initializer_list<std::string_view> fields) {
    ByteVec out;
    for (std::string_view field : fields) {
        out.insert(out.end(), field.begin(), field.end());
        out.push_back(0xFE);
    }
    return out;
}

inline void PutU16(ByteVec& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
inline void PutU32(ByteVec& out, uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// A frame: the length field over `type` and `body`.
inline ByteVec Frame(uint8_t type, const ByteVec& body) {
    ByteVec out;
    PutU32(out, static_cast<uint32_t>(body.size() + 1));
    out.push_back(type);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

inline ByteVec ConnectFrame(const std::string& user, const std::string& account,
                            const std::string& server = "SQLSRVR",
                            const std::string& system = "DEMO", uint8_t version = 1) {
    ByteVec body{version};
    for (const std::string* text : {&system, &server, &user, &account}) {
        PutU16(body, static_cast<uint16_t>(text->size()));
        body.insert(body.end(), text->begin(), text->end());
    }
    return Frame(kFrameConnect, body);
}

inline ByteVec RequestFrame(uint32_t sequence, uint16_t function, const ByteVec& data,
                            uint8_t flag = 1, const ByteVec& qualifier = {}) {
    ByteVec body;
    PutU32(body, sequence);
    PutU16(body, function);
    body.push_back(flag);
    body.push_back(static_cast<uint8_t>(qualifier.size()));
    body.insert(body.end(), qualifier.begin(), qualifier.end());
    PutU32(body, static_cast<uint32_t>(data.size()));
    body.insert(body.end(), data.begin(), data.end());
    return Frame(kFrameRequest, body);
}

struct Reply {
    uint32_t sequence = 0;
    uint16_t function = 0;
    uint8_t flag = 0;
    ByteVec qualifier;
    ByteVec data;
};

// Reads fields from a received frame without passing its end.
class FrameReader {
public:
    explicit FrameReader(const ByteVec& bytes) : bytes_(bytes) {}
    bool AtEnd() const { return pos_ == bytes_.size(); }
    std::optional<uint64_t> Int(size_t size) {
        if (bytes_.size() - pos_ < size) return std::nullopt;
        uint64_t v = 0;
        for (size_t i = 0; i < size; ++i) v |= static_cast<uint64_t>(bytes_[pos_ + i]) << (8 * i);
        pos_ += size;
        return v;
    }
    std::optional<ByteVec> Take(uint64_t size) {
        if (bytes_.size() - pos_ < size) return std::nullopt;
        ByteVec out(bytes_.begin() + static_cast<ptrdiff_t>(pos_),
                    bytes_.begin() + static_cast<ptrdiff_t>(pos_ + size));
        pos_ += size;
        return out;
    }

private:
    const ByteVec& bytes_;
    size_t pos_ = 0;
};

class FrameClient {
public:
    explicit FrameClient(int port) : fd_(testsupport::HostEmulator::ConnectLoopback(port)) {}
    ~FrameClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    FrameClient(const FrameClient&) = delete;
    FrameClient& operator=(const FrameClient&) = delete;

    void Send(const ByteVec& bytes) {
        for (size_t sent = 0; sent < bytes.size();) {
            ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                ADD_FAILURE() << "send failed";
                return;
            }
            sent += static_cast<size_t>(n);
        }
    }

    // The CONNECT_ACK status; nullopt when none came.
    std::optional<uint16_t> Logon(const std::string& user, const std::string& account,
                                  const std::string& server = "SQLSRVR",
                                  const std::string& system = "DEMO", uint8_t version = 1) {
        Send(ConnectFrame(user, account, server, system, version));
        return ReadAck();
    }

    std::optional<uint16_t> ReadAck(milliseconds timeout = kMustHappen) {
        auto frame = ReadFrame(timeout);
        if (!frame) return std::nullopt;
        FrameReader reader(*frame);
        auto type = reader.Int(1);
        auto status = reader.Int(2);
        if (type != kFrameAck || !status || !reader.AtEnd()) {
            ADD_FAILURE() << "expected a CONNECT_ACK frame";
            return std::nullopt;
        }
        return static_cast<uint16_t>(*status);
    }

    uint32_t SendRequest(uint16_t function, const ByteVec& data, uint8_t flag = 1,
                         const ByteVec& qualifier = {}) {
        Send(RequestFrame(++sequence_, function, data, flag, qualifier));
        return sequence_;
    }

    std::optional<Reply> ReadReply(milliseconds timeout = kMustHappen) {
        auto frame = ReadFrame(timeout);
        if (!frame) return std::nullopt;
        FrameReader reader(*frame);
        Reply reply;
        auto type = reader.Int(1);
        auto sequence = reader.Int(4);
        auto function = reader.Int(2);
        auto flag = reader.Int(1);
        auto qualLength = reader.Int(1);
        auto qualifier = qualLength ? reader.Take(*qualLength) : std::nullopt;
        auto dataLength = qualifier ? reader.Int(4) : std::nullopt;
        auto data = dataLength ? reader.Take(*dataLength) : std::nullopt;
        if (type != kFrameReply || !data || !reader.AtEnd()) {
            ADD_FAILURE() << "expected a well-formed REPLY frame";
            return std::nullopt;
        }
        reply.sequence = static_cast<uint32_t>(*sequence);
        reply.function = static_cast<uint16_t>(*function);
        reply.flag = static_cast<uint8_t>(*flag);
        reply.qualifier = std::move(*qualifier);
        reply.data = std::move(*data);
        return reply;
    }

    // Sends a request and returns its reply, which must carry the request's sequence.
    Reply Call(uint16_t function, const ByteVec& data, uint8_t flag = 1) {
        uint32_t sequence = SendRequest(function, data, flag);
        auto reply = ReadReply();
        if (!reply) {
            ADD_FAILURE() << "no reply to request " << sequence;
            return {};
        }
        EXPECT_EQ(reply->sequence, sequence);
        return *reply;
    }

    // True when the host closed the link within the time, with no frame bytes before it.
    bool WaitClosed(milliseconds timeout = kMustHappen) {
        auto deadline = Clock::now() + timeout;
        while (!closed_) {
            if (!Receive(deadline)) break;
        }
        return closed_ && received_.empty();
    }

    // recv() calls that brought bytes of the last frame read.
    int last_frame_reads() const { return lastFrameReads_; }

    void Disconnect() { Send(Frame(kFrameDisconnect, {})); }

private:
    // The next whole frame (type and body, without the length field); nullopt at the deadline
    // or when the link closed.
    std::optional<ByteVec> ReadFrame(milliseconds timeout) {
        auto deadline = Clock::now() + timeout;
        int reads = 0;
        for (;;) {
            FrameReader reader(received_);
            auto length = reader.Int(4);
            if (length && *length > kMaxFrame) {
                ADD_FAILURE() << "frame length " << *length << " over the limit";
                return std::nullopt;
            }
            if (length) {
                if (auto frame = reader.Take(*length)) {
                    received_.erase(received_.begin(),
                                    received_.begin() + static_cast<ptrdiff_t>(4 + *length));
                    lastFrameReads_ = reads;
                    return frame;
                }
            }
            if (closed_ || !Receive(deadline)) return std::nullopt;
            ++reads;
        }
    }

    // Waits for bytes or the end of the link; false at the deadline.
    bool Receive(Clock::time_point deadline) {
        auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd wait{fd_, POLLIN, 0};
        if (::poll(&wait, 1, static_cast<int>(left)) <= 0) return false;
        uint8_t chunk[65536];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0)
            closed_ = true;
        else
            received_.insert(received_.end(), chunk, chunk + n);
        return true;
    }

    int fd_;
    uint32_t sequence_ = 0;
    ByteVec received_;
    bool closed_ = false;
    int lastFrameReads_ = 0;
};

}  // namespace testsupport
