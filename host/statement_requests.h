// Requests about host statements (access plans): allocate one, drop one, close or drop one.
#pragma once

#include "host/requests.h"

namespace velmhost {

constexpr uint16_t kFnAllocateStatement = 0x8063;
constexpr uint16_t kFnDropPlan = 0x802C;
constexpr uint16_t kFnClosePlan = 0x806D;

HostReply AllocateStatement(SessionContext& session, Bytes body);
HostReply DropPlan(SessionContext& session, Bytes body);
HostReply CloseOrDropPlan(SessionContext& session, Bytes body);

}  // namespace velmhost
