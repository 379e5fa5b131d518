/*
 * Builds each line in a local buffer with a fixed prefix and a newline, then hands it to one write
 * on stderr. The verbose flag is atomic, so any thread may read or set it.
 */
#include "host/log.h"

#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace velmhost {

namespace {

std::atomic<bool> verboseLog{false};

void WriteLine(const char* format, va_list args) {
    char line[1024];
    int prefix = std::snprintf(line, sizeof line, "velmhost: ");
    int length = std::vsnprintf(line + prefix, sizeof line - prefix - 1, format, args);
    if (length < 0) return;
    size_t end = static_cast<size_t>(prefix) + static_cast<size_t>(length);
    // vsnprintf returns the full untruncated length, so end can pass the buffer; the cap puts the
    // newline at index 1022, sending 1023 bytes.
    if (end > sizeof line - 2) end = sizeof line - 2;  // cut long lines, keep the newline
    line[end++] = '\n';
    ssize_t ignored = ::write(STDERR_FILENO, line, end);
    (void)ignored;
}

}  // namespace

void SetVerbose(bool verbose) { verboseLog = verbose; }
bool Verbose() { return verboseLog; }

void LogFault(const char* format, ...) {
    va_list args;
    va_start(args, format);
    WriteLine(format, args);
    va_end(args);
}

void LogVerbose(const char* format, ...) {
    if (!verboseLog) return;
    va_list args;
    va_start(args, format);
    WriteLine(format, args);
    va_end(args);
}

}  // namespace velmhost
