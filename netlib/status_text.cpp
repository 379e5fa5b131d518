/*
 * Each status is turned into text by a linear search of a constant table; a status the table lacks
 * gets a formatted hex text instead.
 */
#include "netlib/status_text.h"

#include "netlib/winwkz.h"

#include <cstdio>
#include <string_view>

namespace netlib {

namespace {

struct StatusEntry {
    uint16_t status;
    std::string_view text;
};

// Order does not matter for correctness: the first entry whose status matches is returned.
constexpr StatusEntry kStatusTexts[] = {
    {WKZ_OK, "Success"},
    {WKZ_MORE_DATA, "More data follows: the reply is longer than the receive buffer"},
    {WKZ_NOTHING_YET, "No reply has arrived yet"},
    {WKZ_WAIT_TIMEOUT, "The wait for the host timed out"},
    {WKZ_UNKNOWN_SYSTEM, "Unknown host system"},
    {WKZ_UNREACHABLE, "The host system cannot be reached"},
    {WKZ_LOGON_REJECTED, "Logon rejected: user or password not accepted"},
    {WKZ_ACCOUNT_REJECTED, "Account rejected"},
    {WKZ_UNKNOWN_SERVER, "Unknown server process"},
    {WKZ_INVALID_SESSION, "Invalid session number"},
    {WKZ_LINK_LOST, "The link to the host was lost"},
    {WKZ_PROTOCOL_ERROR, "Protocol error: malformed frame"},
    {WKZ_NO_REQUEST, "No request outstanding"},
    {WKZ_FLAT_TOO_LARGE, "The reply is larger than the receive buffer"},
    {WKZ_TABLE_FULL, "The session table is full"},
    {WKZ_NO_MEMORY, "Out of memory"},
};

}  // namespace

std::string StatusText(uint16_t status) {
    for (const StatusEntry& entry : kStatusTexts) {
        if (entry.status == status) return std::string(entry.text);
    }
    // The fallback text is at most 29 characters plus the NUL (four hex digits, since a uint16_t
    // never exceeds 0xFFFF), so 40 always fits; for example, status 0x2001 gives "Unknown network
    // status 0x2001".
    char text[40];
    std::snprintf(text, sizeof text, "Unknown network status 0x%04X", status);
    return text;
}

}  // namespace netlib
