// velmhost's command line (described for people in host/README.md).
#pragma once

#include "host/database.h"
#include "host/info_requests.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmhost {

struct Credential {
    std::string name;
    std::string password;
};

struct Options {
    // The port the demo's settings point at unless told otherwise.
    uint16_t port = 7000;
    uint16_t controlPort = 0;
    uint16_t level = 27;
    std::vector<Credential> users;     // none configured: any user logs on
    std::vector<Credential> accounts;  // none configured: any account is accepted
    std::vector<DatabaseEntry> databases;
    bool record = false;
    bool verbose = false;
    bool exitOnStdinEof = false;
    // An old host knows only the old login form: it refuses 0x8029.
    bool oldHost = false;
    std::vector<InfoValue> info;  // --info TYPE=LETTERvalue
    // The driver downloader's exchanges: the version the host offers (none: an empty answer)
    // and the image file it sends for it.
    std::string offerVersion;
    std::string driverImage;
    uint32_t fetchBytes = 0;  // --fetch-bytes; 0: the default budget (fetch_requests.h)
    bool readAhead = false;   // --read-ahead (ReadAhead in fetch_requests.h)
};

struct ParsedOptions {
    std::optional<Options> options;  // none: *error says why, or help was asked for
    bool help = false;
    std::string error;
};

ParsedOptions ParseOptions(int argc, char** argv);
// Overwrites the passwords of --user and --account in argv itself, once they are parsed, so
// the process's command line (ps, /proc/PID/cmdline) no longer shows them.
void HideCredentials(int argc, char** argv);
const char* UsageText();

}  // namespace velmhost
