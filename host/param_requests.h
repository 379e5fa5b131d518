// Parameter values: the client sends each input value (whole, or in pieces for data at
// execution) before it executes, and reads output values back after it.
#pragma once

#include "host/requests.h"

namespace velmhost {

// Parameter numbers run from 1 to this; a statement cannot have more markers.
constexpr uint32_t kMaxParamNumber = 32767;

HostReply Param(SessionContext& session, Bytes body);
HostReply ParamText(SessionContext& session, Bytes body);
HostReply OutParam(SessionContext& session, Bytes body);
HostReply OutParamText(SessionContext& session, Bytes body);

}  // namespace velmhost
