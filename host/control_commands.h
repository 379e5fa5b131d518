// The test controls: one command line in, the response out. A response is zero or more lines
// of output and then a line "ok" or "error <text>", each line ending in LF. The commands are
// described for people in host/README.md.
#pragma once

#include "host/byte_reader.h"
#include "host/host_state.h"

#include <string>

namespace velmhost {

// `line` is one line without its LF (a CR before it is tolerated).
std::string ExecuteControlLine(HostState& state, Bytes line);

}  // namespace velmhost
