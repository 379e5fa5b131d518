// From a request's function code to its handler. The table is data (dispatch.cpp); each family
// of requests keeps its handlers in a file of its own.
#pragma once

#include "host/byte_reader.h"
#include "host/reply.h"
#include "host/session_context.h"

#include <cstdint>
#include <string_view>

namespace velmhost {

// A handler reads its body with a ByteReader and never fails by other means than a class-2
// reply: whatever a client sends, the session goes on.
using RequestHandlerFn = HostReply (*)(SessionContext& session, Bytes body);

struct RequestHandler {
    uint16_t function;
    std::string_view name;  // for the log
    RequestHandlerFn handle;
};

const RequestHandler* FindRequestHandler(uint16_t function);

// The handler's reply, or the "not supported" error for a code without one.
HostReply DispatchRequest(SessionContext& session, uint16_t function, Bytes body);

// The class-2 reply for a body a handler cannot read.
HostReply MalformedRequest(uint16_t function, std::string_view what);

}  // namespace velmhost
