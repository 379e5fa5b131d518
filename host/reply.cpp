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
    HostReply reply;
    // The number leads the data, so its position is always 1.
    reply.qualifier = StatusArea(ReplyClass::kError, 1);
    std::string number = std::to_string(hostError);
    reply.data.assign(number.begin(), number.end());
    reply.data.push_back(kFieldEnd);
    reply.data.insert(reply.data.end(), message.begin(), message.end());
    reply.data.push_back(0);
    return reply;
}

}  // namespace velmhost
