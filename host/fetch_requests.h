// Fetching rows of an executed query: the single-row fetches in the two row forms, the block
// fetch over a scrollable window and set position (level 27), and the malformed row replies
// the fault control sends in their place.
#pragma once

#include "host/database.h"
#include "host/requests.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmhost {

// A block fetch or set position with nothing to act on: no executed query on the plan, a
// bookmark fetch, a row outside the rowset.
constexpr uint32_t kHostErrorNoCursor = 1990;
constexpr uint32_t kHostErrorBadFetch = 1991;
// A text-form fetch whose next row begins with the byte FF, which there marks the reply's end.
constexpr uint32_t kHostErrorTextRowRefused = 1988;

HostReply FetchText(SessionContext& session, Bytes body);
HostReply Fetch(SessionContext& session, Bytes body);
HostReply ExtendedFetch(SessionContext& session, Bytes body);
HostReply SetPos(SessionContext& session, Bytes body);

// After a single-row fetch reply that left rows to come has gone out, while the client works on
// it: steps that plan's statement on by up to a reply's worth of rows and keeps them on the plan
// for the next fetch, which formats them when it answers. Nothing is sent. Only while turned on
// (SetReadAhead); off at start. `requestWaiting` is asked before each row (at most every
// kWaitingCheckMicroseconds) and stops it: a request has come, the link closed, the emulator
// ends. A single step is not cut short by a request (the statement could not go on from where
// it stood), but it is by `linkClosed`, asked inside long steps.
constexpr int64_t kWaitingCheckMicroseconds = 100;
struct ReadAheadStops {
    StopCheck requestWaiting;
    StopCheck linkClosed;
};
void ReadAhead(SessionContext& session, const ReadAheadStops& stops);
void SetReadAhead(bool on);

// SQLite has no `WHERE CURRENT OF cursor`: a statement ending in it is rewritten to name the
// table row on which that cursor's plan stands (after a block fetch and set position). The text
// unchanged when it has no such clause; a class-2 reply when the cursor stands on no row.
struct PositionedText {
    std::string text;
    std::optional<HostReply> failed;
};
PositionedText ResolveCurrentOf(SessionContext& session, std::string_view text);

// Tables marked shared (the `sharedtable` control), for every session: their columns carry the
// shared-table flag in a prepare reply, and below level 26 their NULLs go in the text row form
// as the session's null text (information type 1000) instead of the empty text.
void SetSharedTable(std::string_view table);
void ClearSharedTables();
bool IsSharedTable(std::string_view table);

// How many rows a single-row fetch reply carries, for every session; the last one set holds:
// a fixed number of rows (SetFetchBatch), or as many as fit in a number of bytes of row data
// (SetFetchBytes; at least one row, however long). At start the replies are filled to
// kDefaultFetchBytes: few round trips, without the emulator building replies of megabytes.
constexpr uint32_t kMaxFetchBatch = 100000;
constexpr uint32_t kDefaultFetchBytes = 64 * 1024;
// Well under the largest reply the driver takes, a row longer than the budget added.
constexpr uint32_t kMaxFetchBytes = 16u << 20;
void SetFetchBatch(uint32_t rows);
void SetFetchBytes(uint32_t bytes);

// The data of a class-0 fetch reply broken in the way `kind` names (see host/README.md), with
// `rows` the row count of the "surplus" kind; none for an unknown kind.
std::optional<std::vector<uint8_t>> MalformedRowReply(std::string_view kind, uint32_t rows);

}  // namespace velmhost
