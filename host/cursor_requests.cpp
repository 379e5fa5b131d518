/*
 * Answers the set and get cursor name requests of a session. Both parse a plan number and a
 * trailing end byte, then reject a plan that is not live. Names live in session.cursorNames, and a
 * plan with no entry has "SQL_CUR" plus its number. Setting a name also checks its length and that
 * no other live plan has it, ignoring case.
 */
#include "host/cursor_requests.h"

#include "host/option_requests.h"
#include "host/plans.h"

#include <algorithm>

namespace velmhost {

namespace {

constexpr uint8_t kRequestEnd = 0xFF;

std::string NameOf(const SessionContext& session, uint32_t plan) {
    auto named = session.cursorNames.find(plan);
    return named != session.cursorNames.end() ? named->second : DefaultCursorName(plan);
}

// Cursor names compare as SQL identifiers do: without regard to letter case.
bool SameName(std::string_view a, std::string_view b) {
    // Only ASCII letters fold: 'A' (65) becomes 'a' (97), and every other byte compares as it is.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    // The four-iterator form also compares lengths, so "cur" and "CUR1" differ.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

std::string DefaultCursorName(uint32_t plan) { return "SQL_CUR" + std::to_string(plan); }

// `plan FE name FE FF`; an empty name gives the plan its default name back.
HostReply SetCursorName(SessionContext& session, Bytes body) {
    ByteReader reader(body);
    auto plan = reader.DecimalField(kFieldEnd);
    // Each read runs only when the one before succeeded, so the single check below catches a
    // failure at any step.
    auto name = plan ? reader.Field(kFieldEnd) : std::nullopt;
    auto end = name ? reader.U8() : std::nullopt;
    if (!end || *end != kRequestEnd || !reader.AtEnd())
        return MalformedRequest(HostFn::kSetCursorName, "expected plan FE name FE FF");
    if (name->size() > kMaxCursorName)
        return MalformedRequest(HostFn::kSetCursorName, "the name is longer than 18 characters");
    ForgetDroppedPlans(session);
    if (!session.plans.Find(*plan))
        return ErrorReply(kOptionErrorUnknownPlan,
                          "Access plan " + std::to_string(*plan) + " is not live");
    // An empty name stores the default explicitly, and it is still checked against the other
    // plans.
    std::string wanted = name->empty() ? DefaultCursorName(*plan) : ToString(*name);
    // The plan itself is skipped, so giving a plan its own current name again succeeds.
    for (uint32_t other = 1; other <= kMaxPlans; ++other) {
        if (other == *plan || !session.plans.Find(other)) continue;
        // For example, while plan 2 is live with its default name, setting plan 5 to "sql_cur2"
        // fails with 1957.
        if (SameName(NameOf(session, other), wanted))
            return ErrorReply(kHostErrorDuplicateCursor,
                              "Cursor name " + wanted + " is already in use");
    }
    session.cursorNames[*plan] = wanted;
    return SuccessReply();
}

// `plan FE FF`; the answer: two bytes the driver skips, the name, FE.
HostReply GetCursorName(SessionContext& session, Bytes body) {
    ByteReader reader(body);
    auto plan = reader.DecimalField(kFieldEnd);
    auto end = plan ? reader.U8() : std::nullopt;
    if (!end || *end != kRequestEnd || !reader.AtEnd())
        return MalformedRequest(HostFn::kGetCursorName, "expected plan FE FF");
    ForgetDroppedPlans(session);
    if (!session.plans.Find(*plan))
        return ErrorReply(kOptionErrorUnknownPlan,
                          "Access plan " + std::to_string(*plan) + " is not live");
    std::string name = NameOf(session, *plan);
    // For plan 3 with no name set, the data is 00 00, then "SQL_CUR3", then FE.
    std::vector<uint8_t> data{0, 0};
    data.insert(data.end(), name.begin(), name.end());
    data.push_back(kFieldEnd);
    return SuccessReply(std::move(data));
}

}  // namespace velmhost
