// The login handshake and the host-logging request.
#pragma once

#include "host/requests.h"

namespace velmhost {

// The old login form carries the driver's version only: "2.05.0500" FE.
HostReply LoginOld(SessionContext& session, Bytes body);
// The new form begins with a kind letter: 'O' for an ordinary session, 'X' for XA.
HostReply Login(SessionContext& session, Bytes body);
// The host-logging option byte (raw, read by position), the log file and the log item.
HostReply HostLogging(SessionContext& session, Bytes body);

}  // namespace velmhost
