// A connection to the control port: command lines in, responses out, until the client closes.
#pragma once

#include "host/host_state.h"
#include "host/net.h"

namespace velmhost {

void ServeControlConnection(UniqueFd fd, HostState& state, const WakeEvent& stop);

}  // namespace velmhost
