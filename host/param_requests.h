// Parameter values: the client sends each input value (whole, or in pieces for data at
// execution) before it executes, and reads output values back after it.
#pragma once

#include "host/requests.h"

namespace velmhost {

constexpr uint16_t kFnSetParamOld = 0x8035;  // below level 26
constexpr uint16_t kFnGetParamOld = 0x8038;  // below level 26: reply 'P', text, NUL
constexpr uint16_t kFnSetParam = 0x803A;     // from level 26
constexpr uint16_t kFnGetParam = 0x803B;     // from level 26: reply in the counted value form

// Parameter numbers run from 1 to this; a statement cannot have more markers.
constexpr uint32_t kMaxParamNumber = 32767;

HostReply SetParam(SessionContext& session, Bytes body);
HostReply SetParamOld(SessionContext& session, Bytes body);
HostReply GetParam(SessionContext& session, Bytes body);
HostReply GetParamOld(SessionContext& session, Bytes body);

}  // namespace velmhost
