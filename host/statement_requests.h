// Requests about host statements (access plans): allocate one, drop one, close or drop one.
#pragma once

#include "host/requests.h"

namespace velmhost {

HostReply AllocStmt(SessionContext& session, Bytes body);
HostReply DropPlan(SessionContext& session, Bytes body);
HostReply CloseOrDropPlan(SessionContext& session, Bytes body);

}  // namespace velmhost
