/*
 * Turns velmhost's argument vector into an Options value. Each argument is looked up in kOptions,
 * which says whether it takes the next argument as its value, and a switch hands that value to a
 * small reader that checks and stores it. Parsing stops at --help, or at the first problem,
 * leaving ParsedOptions with no options and an error that names the argument. HideCredentials and
 * UsageText use the same option names but share no state with the parser.
 */
#include "host/options.h"

#include "host/byte_reader.h"
#include "host/fetch_requests.h"

#include <algorithm>
#include <string_view>

namespace velmhost {

namespace {

enum class Option {
    Port,
    ControlPort,
    Level,
    User,
    Account,
    Database,
    Record,
    Verbose,
    ExitOnEof,
    OldHost,
    Info,
    OfferVersion,
    DriverImage,
    FetchBytes,
    ReadAhead
};

struct OptionName {
    std::string_view name;
    Option option;
    // When true, ParseOptions takes the next argument as the value, so an option's value is never
    // itself looked up as an option.
    bool takesValue;
};

constexpr OptionName kOptions[] = {
    {"--port", Option::Port, true},
    {"--control-port", Option::ControlPort, true},
    {"--level", Option::Level, true},
    {"--user", Option::User, true},
    {"--account", Option::Account, true},
    {"--database", Option::Database, true},
    {"--record", Option::Record, false},
    {"--verbose", Option::Verbose, false},
    {"--exit-on-stdin-eof", Option::ExitOnEof, false},
    {"--old-host", Option::OldHost, false},
    {"--info", Option::Info, true},
    {"--offer-version", Option::OfferVersion, true},
    {"--driver-image", Option::DriverImage, true},
    {"--fetch-bytes", Option::FetchBytes, true},
    {"--read-ahead", Option::ReadAhead, false},
};

// NAME:PASSWORD, split at the first colon, so a password may hold colons; it may be empty.
bool ReadCredential(std::string_view text, std::vector<Credential>& into, std::string& error) {
    ByteReader reader(text);
    auto name = reader.Field(':');
    if (!name || name->empty()) {
        error = "expected NAME:PASSWORD, got '" + std::string(text) + "'";
        return false;
    }
    Credential credential{ToString(*name), ToString(reader.Rest())};
    // Names are unique only within one list: the same name may appear once among users and once
    // among accounts, since each has its own vector.
    for (const Credential& known : into) {
        if (known.name == credential.name) {
            error = "'" + credential.name + "' is given twice";
            return false;
        }
    }
    into.push_back(std::move(credential));
    return true;
}

// Splits SYSTEM=PATH at the first '=', so the path may itself hold '='; both sides must be
// non-empty.
bool ReadDatabase(std::string_view text, std::vector<DatabaseEntry>& into, std::string& error) {
    ByteReader reader(text);
    auto system = reader.Field('=');
    Bytes path = reader.Rest();
    if (!system || system->empty() || path.empty()) {
        error = "expected SYSTEM=PATH, got '" + std::string(text) + "'";
        return false;
    }
    std::string name = ToString(*system);
    // Any answer other than kPrivateDatabase is taken to mean the system already has an entry in
    // the list, so a second --database for it is refused.
    if (DatabasePathFor(into, name) != kPrivateDatabase) {
        error = "system '" + name + "' has two databases";
        return false;
    }
    into.push_back({std::move(name), ToString(path)});
    return true;
}

// Backs --port, --control-port and --level. Any text that ParseDecimal rejects against the
// UINT16_MAX limit gets the same error message.
bool ReadNumber(std::string_view text, uint16_t& into, std::string& error) {
    auto value = ParseDecimal(AsBytes(text), UINT16_MAX);
    if (!value) {
        error = "'" + std::string(text) + "' is not a number from 0 to 65535";
        return false;
    }
    into = static_cast<uint16_t>(*value);
    return true;
}

bool ReadFetchBytes(std::string_view text, uint32_t& into, std::string& error) {
    auto value = ParseDecimal(AsBytes(text), kMaxFetchBytes);
    // Zero is refused here because Options::fetchBytes uses 0 to mean the default budget, so zero
    // cannot be asked for explicitly.
    if (!value || *value == 0) {
        error = "'" + std::string(text) + "' is not a number from 1 to " +
                std::to_string(kMaxFetchBytes);
        return false;
    }
    into = static_cast<uint32_t>(*value);
    return true;
}

}  // namespace

ParsedOptions ParseOptions(int argc, char** argv) {
    ParsedOptions parsed;
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg(argv[i]);
        // Help wins over every argument after it, but not over an error met earlier in the vector,
        // since that has already returned.
        if (arg == "--help" || arg == "-h") {
            parsed.help = true;
            return parsed;
        }
        const OptionName* found = nullptr;
        // Names must match exactly, so '--port=7000' is reported as an unknown option.
        for (const OptionName& candidate : kOptions)
            if (candidate.name == arg) found = &candidate;
        if (!found) {
            parsed.error = "unknown option '" + std::string(arg) + "'";
            return parsed;
        }
        std::string_view value;
        if (found->takesValue) {
            if (i + 1 >= argc) {
                parsed.error = std::string(arg) + " needs a value";
                return parsed;
            }
            value = argv[++i];
        }
        // The readers write their message straight into parsed.error, which the code below
        // prefixes with the argument, e.g. "--port: 'x' is not a number from 0 to 65535".
        std::string& error = parsed.error;
        bool ok = true;
        switch (found->option) {
        case Option::Port:
            ok = ReadNumber(value, options.port, error);
            break;
        case Option::ControlPort:
            ok = ReadNumber(value, options.controlPort, error);
            break;
        case Option::Level:
            ok = ReadNumber(value, options.level, error);
            break;
        case Option::User:
            ok = ReadCredential(value, options.users, error);
            break;
        case Option::Account:
            ok = ReadCredential(value, options.accounts, error);
            break;
        case Option::Database:
            ok = ReadDatabase(value, options.databases, error);
            break;
        case Option::Record:
            options.record = true;
            break;
        case Option::Verbose:
            options.verbose = true;
            break;
        case Option::ExitOnEof:
            options.exitOnStdinEof = true;
            break;
        case Option::OldHost:
            options.oldHost = true;
            break;
        case Option::Info:
            ok = ParseInfoOverride(value, options.info, error);
            break;
        case Option::OfferVersion:
            options.offerVersion = std::string(value);
            break;
        case Option::DriverImage:
            options.driverImage = std::string(value);
            break;
        case Option::FetchBytes:
            ok = ReadFetchBytes(value, options.fetchBytes, error);
            break;
        case Option::ReadAhead:
            options.readAhead = true;
            break;
        }
        if (!ok) {
            parsed.error = std::string(arg) + ": " + parsed.error;
            return parsed;
        }
    }
    // Options are handed out only once every argument has been accepted, so a caller never sees a
    // half-parsed set.
    parsed.options = std::move(options);
    return parsed;
}

void HideCredentials(int argc, char** argv) {
    // Walks argv in pairs: i + 1 < argc guarantees the value exists, and ++i steps past it.
    for (int i = 1; i + 1 < argc; ++i) {
        std::string_view arg(argv[i]);
        if (arg != "--user" && arg != "--account") continue;
        char* value = argv[++i];
        std::string_view text(value);
        size_t colon = text.find(':');
        // Only the password part is starred, in place and at the same length: 'ann:secret' becomes
        // 'ann:******'. An empty password changes nothing, and a value without a colon is left as
        // it is.
        if (colon != std::string_view::npos) std::fill(value + colon + 1, value + text.size(), '*');
    }
}

const char* UsageText() {
    return "usage: velmhost [--port N] [--control-port N] [--level N]\n"
           "                [--user NAME:PASSWORD]... [--account NAME:PASSWORD]...\n"
           "                [--database SYSTEM=PATH]... [--record] [--verbose]\n"
           "                [--exit-on-stdin-eof] [--old-host] [--info TYPE=LETTERvalue]...\n"
           "                [--offer-version TEXT] [--driver-image FILE] [--fetch-bytes N]\n"
           "                [--read-ahead]\n"
           "Plays the Velmora host on 127.0.0.1; see host/README.md.\n";
}

}  // namespace velmhost
