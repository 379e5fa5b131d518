/*
 * Reads each body with a ByteReader and refuses missing fields or trailing bytes as malformed. A
 * good login marks the session logged in; host logging stores its three settings in the session.
 */
#include "host/login_requests.h"

#include <string>

namespace velmhost {

namespace {

constexpr uint32_t kHostErrorLoginForm = 1750;

// The reply to either form: a letter the driver skips, then the host level in decimal.
HostReply LevelReply(SessionContext& session) {
    // Set before the reply is built; a session at level 3 gets the body "L3".
    session.loggedIn = true;
    std::string text = "L" + std::to_string(session.level);
    return SuccessReply(std::vector<uint8_t>(text.begin(), text.end()));
}

bool ReadVersion(ByteReader& reader) {
    auto version = reader.Field(kFieldEnd);
    // An absent terminator, an empty version or bytes after the FE each fail.
    return version && !version->empty() && reader.AtEnd();
}

}  // namespace

HostReply LoginOld(SessionContext& session, Bytes body) {
    ByteReader reader(body);
    if (!ReadVersion(reader)) return MalformedRequest(HostFn::kLoginOld, "expected VERSION FE");
    return LevelReply(session);
}

HostReply Login(SessionContext& session, Bytes body) {
    ByteReader reader(body);
    auto kind = reader.U8();
    if (!kind || (*kind != 'O' && *kind != 'X') || !ReadVersion(reader))
        return MalformedRequest(HostFn::kLogin, "expected O or X, VERSION FE");
    // Checked only after the body parsed, so a malformed body is reported as malformed even on an
    // old host.
    if (session.oldHost) return ErrorReply(kHostErrorLoginForm, "Unknown login form");
    return LevelReply(session);
}

HostReply HostLogging(SessionContext& session, Bytes body) {
    ByteReader reader(body);
    auto option = reader.U8();
    // Each read runs only if the one before it succeeded, so testing item alone covers every
    // earlier failure; the byte after the option must be FE.
    auto first = option ? reader.U8() : std::nullopt;
    auto file = first == kFieldEnd ? reader.Field(kFieldEnd) : std::nullopt;
    auto item = file ? reader.Field(kFieldEnd) : std::nullopt;
    if (!item || !reader.AtEnd())
        return MalformedRequest(HostFn::kHostLogging, "expected OPTION FE FILE FE ITEM FE");
    session.logOption = *option;
    session.logFile = ToString(*file);
    session.logItem = ToString(*item);
    return SuccessReply();
}

}  // namespace velmhost
