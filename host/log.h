// The emulator's log on stderr. Faults (a malformed frame, a failed start) are always written;
// the account of each logon and request only with --verbose, so a test run stays readable.
#pragma once

namespace velmhost {

void SetVerbose(bool verbose);
bool Verbose();

// printf-style; one line, written in one piece so threads do not interleave.
void LogFault(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogVerbose(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace velmhost
