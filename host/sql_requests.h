// SQL on the session's SQLite connection: prepare (three forms), execute (plain and the rows of
// a parameter array), the affected-row count, further results of a text with several
// statements, the native form of a text, and cancel.
#pragma once

#include "host/requests.h"

#include <optional>
#include <string>
#include <string_view>

namespace velmhost {

// A live plan on which nothing has been prepared (allocated only, or its prepare failed).
constexpr uint32_t kHostErrorNoStatement = 1992;

HostReply PrepareOld(SessionContext& session, Bytes body);
HostReply Prepare(SessionContext& session, Bytes body);
HostReply PrepareOnPlan(SessionContext& session, Bytes body);
HostReply Execute(SessionContext& session, Bytes body);
HostReply ExecuteFirstRow(SessionContext& session, Bytes body);
HostReply ExecuteNextRow(SessionContext& session, Bytes body);
HostReply RowCount(SessionContext& session, Bytes body);
HostReply MoreResults(SessionContext& session, Bytes body);
HostReply NativeSql(SessionContext& session, Bytes body);
HostReply Cancel(SessionContext& session, Bytes body);

// The ODBC escape clauses the host understands, rewritten into SQLite's SQL: {fn ...},
// {d '...'}, {t '...'}, {ts '...'}, {oj ...}, {escape '...'}. Nothing when a brace is not
// closed or an escape is of another kind ({call ...} among them: SQLite has no procedures).
std::optional<std::string> ConvertEscapes(std::string_view text);

// The class-2 reply for a request about a plan that is not live.
HostReply PlanNotLive(uint32_t plan);

}  // namespace velmhost
