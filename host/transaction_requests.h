// The commit and rollback request 0x8032, run on the session's SQLite connection.
#pragma once

#include "host/requests.h"

namespace velmhost {

// Body: 0 (commit) or 1 (rollback) in decimal and 0xFE. With no transaction open there is
// nothing to end, and the answer is still success.
HostReply Transact(SessionContext& session, Bytes body);

}  // namespace velmhost
