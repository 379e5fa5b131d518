// The XA verbs (0x8050 to 0x8058) on any session, the XA server process's or an ordinary one.
// Branches are host-wide and keyed by their XID: each has its own SQLite connection and
// transaction, so a prepared branch outlives the session that made it and another session (of
// another client process) may commit or roll it back. Between start and end the session's SQL
// runs on the branch's connection.
#pragma once

#include "host/byte_reader.h"
#include "host/reply.h"
#include "host/session_context.h"

#include <cstdint>

namespace velmhost {

// The host error number behind a refused XA verb: outside the driver's map on purpose.
constexpr uint32_t kHostErrorXa = 1989;

HostReply XaOpen(SessionContext& session, Bytes body);
HostReply XaClose(SessionContext& session, Bytes body);
HostReply XaStart(SessionContext& session, Bytes body);
HostReply XaEnd(SessionContext& session, Bytes body);
HostReply XaPrepare(SessionContext& session, Bytes body);
HostReply XaCommit(SessionContext& session, Bytes body);
HostReply XaRollback(SessionContext& session, Bytes body);
HostReply XaRecover(SessionContext& session, Bytes body);
HostReply XaLinkDown(SessionContext& session, Bytes body);

// The control `xacode`: the next `times` XA verbs are answered with `code` and do nothing.
void ForceXaCode(int32_t code, uint32_t times);
void ClearForcedXaCodes();

// A session ends: the branch it has started and not ended, and the ones it ended but did not
// prepare, are rolled back; prepared ones stay for a later commit or rollback.
void EndSessionBranches(SessionContext& session);

}  // namespace velmhost
