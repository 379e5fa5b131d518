// Requests about options: connection options (autocommit and isolation on the session's
// SQLite connection), statement options kept per access plan, and SQL.SETBUF of the
// packet-size exchange (its temporary plan comes from a catalog request, catalog_requests.h).
#pragma once

#include "host/requests.h"

#include <cstdint>
#include <optional>

namespace velmhost {

// Host error numbers of these requests (outside the driver's map of host numbers).
constexpr uint32_t kOptionErrorUnknownPlan = 1993;  // a plan that is not live
constexpr uint32_t kOptionErrorRefused = 1994;      // an option or value the host does not take
constexpr uint32_t kOptionErrorTransaction = 1995;  // SQLite refused BEGIN or COMMIT

// The packet size a session starts with, and the range SQL.SETBUF settles an offer into.
constexpr int32_t kDefaultPacketSize = 4096;
constexpr int32_t kMinPacketSize = 512;
constexpr int32_t kMaxPacketSize = 32000;

HostReply SetConnectOption(SessionContext& session, Bytes body);
HostReply GetConnectOption(SessionContext& session, Bytes body);
HostReply SetStmtOption(SessionContext& session, Bytes body);
HostReply GetStmtOption(SessionContext& session, Bytes body);
HostReply PacketSize(SessionContext& session, Bytes body);

// A signed decimal closed by `terminator`, as option values travel (-1 for 4294967295).
std::optional<int32_t> SignedField(ByteReader& reader, uint8_t terminator);
// Forgets the options and cursor names of plans that are no longer live, so a plan number
// that comes back starts clean; a drop handler may call it right after dropping.
void ForgetDroppedPlans(SessionContext& session);

}  // namespace velmhost
