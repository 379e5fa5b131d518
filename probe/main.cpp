// drvprobe: exercises the driver end to end through the ODBC driver manager.
#include "probe/probe_session.h"

int main(int argc, char** argv) { return drvprobe::RunProbe(argc, argv); }
