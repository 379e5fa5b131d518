// What a request handler answers: the reply status area (the REPLY's qualifier) and the reply
// data. The status area is three bytes: the class, a zero, and for classes 1 and 2 the 1-based
// position in the data where the host error number starts. Error data is the decimal host error
// number, 0xFE, the message (its parts themselves separated by 0xFE) and a NUL.
#pragma once

#include "protocol/host_protocol.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace velmhost {

constexpr uint8_t kFieldEnd = 0xFE;

// The emulator's own host error numbers. The driver maps the host's numbers it knows to ODBC
// states; these are deliberately outside that map, so they surface as the generic host error.
constexpr uint32_t kHostErrorNoFreePlan = 1997;        // all 255 access plans are live
constexpr uint32_t kHostErrorMalformedRequest = 1998;  // a body the request cannot be read from
constexpr uint32_t kHostErrorNotSupported = 1999;      // a function code without a handler

// Room a handler leaves in front of data it writes in place (HostReply::framed), enough for
// the REPLY frame's header with a status area of three bytes.
constexpr size_t kReplyHeaderRoom = 32;

struct HostReply {
    std::vector<uint8_t> qualifier;
    std::vector<uint8_t> data;
    // Data written in place, for a reply too large to copy cheaply: when `framed` is not empty,
    // the data is its bytes [dataStart, dataEnd) and `data` is empty. At least
    // kReplyHeaderRoom bytes before dataStart are free for the frame header, so the frame goes
    // out of this buffer as it is.
    std::vector<uint8_t> framed{};
    size_t dataStart = 0;
    size_t dataEnd = 0;
};

// The status area as a control or a handler spells it out.
std::vector<uint8_t> StatusArea(uint8_t replyClass, uint8_t errorPosition);

HostReply SuccessReply(std::vector<uint8_t> data = {});
HostReply ErrorReply(uint32_t hostError, std::string_view message);
// The error form of the XA verbs: their own code leads the data (`code FE number FE message
// NUL`), and the position points past it at the host error number.
HostReply CodeFirstErrorReply(std::string_view code, uint32_t hostError, std::string_view message);

}  // namespace velmhost
