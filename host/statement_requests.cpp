#include "host/statement_requests.h"

#include <string>

namespace velmhost {

namespace {

// The driver allocates a statement with this one byte as the whole body.
constexpr uint8_t kAllocateMarker = 0xFF;

enum FreeOption : uint32_t { kClose = 0, kDrop = 1 };

}  // namespace

HostReply AllocStmt(SessionContext& session, Bytes body) {
    ByteReader reader(body);
    auto marker = reader.U8();
    if (!marker || *marker != kAllocateMarker || !reader.AtEnd())
        return MalformedRequest(HostFn::kAllocStmt, "the body is not the byte 0xFF");
    auto plan = session.plans.Allocate();
    if (!plan)
        return ErrorReply(kHostErrorNoFreePlan, "All 255 access plans of the session are in use");
    return SuccessReply({*plan});
}

// `plan FE 1 FE`, or `plan FE` alone. The second field's meaning is not the emulator's concern;
// it is read so a body with anything else behind it is refused.
HostReply DropPlan(SessionContext& session, Bytes body) {
    ByteReader reader(body);
    auto plan = reader.DecimalField(kFieldEnd);
    if (plan && !reader.AtEnd() && !reader.DecimalField(kFieldEnd)) plan.reset();
    if (!plan || !reader.AtEnd())
        return MalformedRequest(HostFn::kDropPlan, "expected plan FE [number FE]");
    // The driver drops plans it may have lost track of (after a broken statement), so an
    // unknown plan is not an error.
    session.plans.Drop(*plan);
    return SuccessReply();
}

HostReply CloseOrDropPlan(SessionContext& session, Bytes body) {
    ByteReader reader(body);
    auto plan = reader.DecimalField(kFieldEnd);
    auto option = plan ? reader.DecimalField(kFieldEnd) : std::nullopt;
    if (!option || !reader.AtEnd())
        return MalformedRequest(HostFn::kClosePlan, "expected plan FE option FE");
    if (*option == kDrop) {
        session.plans.Drop(*plan);
    } else if (*option == kClose) {
        if (PlanRecord* record = session.plans.Find(*plan)) record->CloseCursor();
    } else {
        return MalformedRequest(HostFn::kClosePlan, "option " + std::to_string(*option) +
                                                        " is neither 0 (close) nor 1 (drop)");
    }
    return SuccessReply();
}

}  // namespace velmhost
