/*
 * Builds the status area and data of success and error replies; ErrorReply is the code-first form
 * with no code.
 */
#include "host/reply.h"

#include <string>

namespace velmhost {

std::vector<uint8_t> StatusArea(uint8_t replyClass, uint8_t errorPosition) {
    return {replyClass, 0, errorPosition};
}

HostReply SuccessReply(std::vector<uint8_t> data) {
    return {StatusArea(ReplyClass::kSuccess, 0), std::move(data)};
}

HostReply ErrorReply(uint32_t hostError, std::string_view message) {
    return CodeFirstErrorReply({}, hostError, message);
}

HostReply CodeFirstErrorReply(std::string_view code, uint32_t hostError, std::string_view message) {
    HostReply reply;
    if (!code.empty()) {
        reply.data.assign(code.begin(), code.end());
        reply.data.push_back(kFieldEnd);
    }
    // The position is 1-based and counts the code and its 0xFE. With a 4-byte code the data is 5
    // bytes long here, so the number starts at byte 6; without a code it starts at byte 1.
    reply.qualifier = StatusArea(ReplyClass::kError, static_cast<uint8_t>(reply.data.size() + 1));
    std::string number = std::to_string(hostError);
    reply.data.insert(reply.data.end(), number.begin(), number.end());
    reply.data.push_back(kFieldEnd);
    reply.data.insert(reply.data.end(), message.begin(), message.end());
    reply.data.push_back(0);
    return reply;
}

}  // namespace velmhost
