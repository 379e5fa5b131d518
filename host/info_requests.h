// The information request 0x8030: the host's answers to SQLGetInfo, from a table of defaults
// that the command line can override (--info TYPE=LETTERvalue).
#pragma once

#include "host/byte_reader.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmhost {

// Declared here rather than included, so that the options and the session context can hold
// InfoValue without pulling in the request dispatch.
struct SessionContext;
struct HostReply;

// An information type the host has no answer for; the driver reports it as S1096.
constexpr uint32_t kHostErrorUnknownInfoType = 1760;

// One answer: the type letter ('I' 16-bit decimal, 'L' 32-bit decimal, 'M' hexadecimal bit
// mask, 'S' text) and the value text sent after it, with no terminator.
struct InfoValue {
    uint16_t type = 0;
    char letter = 'S';
    std::string text;
};

// TYPE=LETTERvalue, for example 35=I18 or 1000=SNULL. A type given twice is refused.
bool ParseInfoOverride(std::string_view text, std::vector<InfoValue>& into, std::string& error);

// Body: the type in decimal and 0xFE.
HostReply GetInfo(SessionContext& session, Bytes body);

}  // namespace velmhost
