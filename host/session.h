// One client connection, served by its own thread from CONNECT to DISCONNECT or end of file.
#pragma once

#include "host/host_state.h"
#include "host/net.h"
#include "host/options.h"

namespace velmhost {

// Runs the session on `fd` until it ends, then closes the connection.
void ServeSession(UniqueFd fd, HostState& state, const Options& options, const WakeEvent& stop);

}  // namespace velmhost
