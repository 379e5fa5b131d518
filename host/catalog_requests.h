// Catalog requests (function 0x8021): the driver's catalog questions from host level 23, each
// answered as a prepare on a new access plan whose rows are then executed and fetched like any
// query's. The body is the request code in decimal, FD before each field, FC between the items
// of a list field, FE at the end; a field of "%" means any.
#pragma once

#include "host/requests.h"

#include <cstdint>

namespace velmhost {

HostReply PrepareCatalog(SessionContext& session, Bytes body);

}  // namespace velmhost
