// Cursor names: each access plan's cursor has a name, a default one until the client sets
// another; a name is unique among the session's live plans.
#pragma once

#include "host/requests.h"

#include <string>

namespace velmhost {

// A name another live plan of the session already has.
constexpr uint32_t kHostErrorDuplicateCursor = 1957;
constexpr size_t kMaxCursorName = 18;

// "SQL_CUR" and the plan number.
std::string DefaultCursorName(uint32_t plan);

HostReply SetCursorName(SessionContext& session, Bytes body);
HostReply GetCursorName(SessionContext& session, Bytes body);

}  // namespace velmhost
