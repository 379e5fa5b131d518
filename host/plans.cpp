/*
 * Gives a plan record its two ways of ending work, and the table that numbers plans.
 * ClearStatement forgets the statement together with its parameters and pending text. CloseCursor
 * keeps the prepared statement and only resets it and drops the result state. PlanTable keeps its
 * records in slots 1 to 255.
 */
#include "host/plans.h"

#include <sqlite3.h>

namespace velmhost {

void StatementFinalizer::operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }

void PlanRecord::ClearStatement() {
    stmt.reset();
    pendingSql.clear();
    paramBase = 0;
    params.clear();
    cursor = CursorState::Idle;
    scroll = {};
    ahead.Release();
    rowCount = -1;
    cursorOpen = false;
}

void PlanRecord::CloseCursor() {
    // sqlite3_reset lets the statement run again and ends its read.
    if (stmt) sqlite3_reset(stmt.get());
    cursor = CursorState::Idle;
    scroll = {};
    ahead.Release();
    cursorOpen = false;
}

std::optional<uint8_t> PlanTable::Allocate() {
    for (uint32_t number = 1; number <= kMaxPlans; ++number) {
        if (plans_[number]) continue;
        plans_[number].emplace();
        plans_[number]->number = static_cast<uint8_t>(number);
        ++live_;
        return static_cast<uint8_t>(number);
    }
    return std::nullopt;
}

bool PlanTable::Drop(uint32_t number) {
    PlanRecord* plan = Find(number);
    if (!plan) return false;
    plans_[number].reset();
    --live_;
    return true;
}

PlanRecord* PlanTable::Find(uint32_t number) {
    if (number == 0 || number > kMaxPlans || !plans_[number]) return nullptr;
    return &*plans_[number];
}

}  // namespace velmhost
