// drvprobe's run through the driver manager: the connection slots and the routines that work
// on the current one. Everything goes to standard output.
#pragma once

namespace drvprobe {

// The whole program: parse, run every slot, close them; always 0.
int RunProbe(int argc, const char* const* argv);

}  // namespace drvprobe
