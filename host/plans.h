// A session's access plans: the host's statements. The driver allocates one per ODBC statement
// and refers to it by its one-byte number in every later request about that statement.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace velmhost {

// The plan number travels in a single byte, and 0 means "no plan" to the driver.
constexpr uint32_t kMaxPlans = 255;

// One live access plan. Closing it keeps the record and only ends what runs on it; the result
// set of a query joins this record when statements are executed.
struct PlanRecord {
    uint8_t number = 0;
    bool cursorOpen = false;
};

class PlanTable {
public:
    // The lowest free number, so a dropped plan's number comes back first; none when all 255
    // are live.
    std::optional<uint8_t> Allocate();
    // Forgets the plan; false when it was not live.
    bool Drop(uint32_t number);
    PlanRecord* Find(uint32_t number);
    uint32_t LiveCount() const { return live_; }

private:
    std::array<std::optional<PlanRecord>, kMaxPlans + 1> plans_{};  // [0] stays empty
    uint32_t live_ = 0;
};

}  // namespace velmhost
