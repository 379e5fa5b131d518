// The driver downloader's requests: the offered driver version (0x8036) and the driver
// image in blocks (0x8037). Their errors follow the downloader's convention: byte 2 of the
// status area is the 0-based position of the message in the data.
#pragma once

#include "host/byte_reader.h"
#include "host/reply.h"
#include "host/session_context.h"

namespace velmhost {

HostReply OfferedVersion(SessionContext& session, Bytes body);
HostReply ImageBlock(SessionContext& session, Bytes body);

}  // namespace velmhost
