// Frames as the network library puts them on a session's TCP connection: a u32 length, a type
// byte and the type's body, integers little-endian. The emulator reads what a client sends and
// writes CONNECT_ACK and REPLY frames.
#pragma once

#include "host/byte_reader.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmhost {

// A client that sends more than this is broken or hostile; the frame is refused before any of
// its body is buffered.
constexpr uint32_t kMaxFrameLength = 64u << 20;
constexpr uint8_t kProtocolVersion = 1;

enum class FrameType : uint8_t {
    Connect = 1,
    ConnectAck = 2,
    Request = 3,
    Reply = 4,
    Disconnect = 5,
};

// CONNECT_ACK statuses, the network library's own numbers for a refused logon.
constexpr uint16_t kAckOpen = 0;
constexpr uint16_t kAckUnreachable = 0x1002;
constexpr uint16_t kAckLogonRejected = 0x1003;
constexpr uint16_t kAckAccountRejected = 0x1004;
constexpr uint16_t kAckUnknownServer = 0x1005;
constexpr uint16_t kAckProtocolError = 0x1008;

struct ConnectFrame {
    uint8_t version = 0;
    std::string system, server, user, account;
};

// A REQUEST as the client sent it. A REPLY has the same layout.
struct RequestFrame {
    uint32_t sequence = 0;
    uint16_t function = 0;
    uint8_t flag = 0;
    std::vector<uint8_t> qualifier;
    std::vector<uint8_t> data;
};

struct ClientFrame {
    FrameType type = FrameType::Disconnect;
    ConnectFrame connect;  // type Connect
    RequestFrame request;  // type Request
};

// The outcome of looking at the front of the bytes received so far.
struct FrameScan {
    enum class State { NeedMore, Complete, Malformed } state = State::NeedMore;
    size_t consumed = 0;  // Complete: length field and frame
    ClientFrame frame;    // Complete
    std::string why;      // Malformed: for the log
};

// Takes one frame from the front of `received` when it is all there. Only frames a client may
// send are accepted; a body that does not hold exactly its fields is malformed. A CONNECT of
// another version is returned as it is, with only the version read: its layout is not ours to
// guess, and the caller refuses it.
FrameScan ScanClientFrame(Bytes received);

std::vector<uint8_t> EncodeConnectAck(uint16_t status);
std::vector<uint8_t> EncodeReply(uint32_t sequence, uint16_t function, uint8_t flag,
                                 Bytes qualifier, Bytes data);
// The same frame around data already in `buffer` at [dataStart, dataEnd): the header is
// written into the bytes just before dataStart, which must have room for it. Returns where
// the frame begins.
size_t EncodeReplyInPlace(std::vector<uint8_t>& buffer, size_t dataStart, size_t dataEnd,
                          uint32_t sequence, uint16_t function, uint8_t flag, Bytes qualifier);

}  // namespace velmhost
