#include "host/option_requests.h"

#include <sqlite3.h>

#include <algorithm>
#include <string>

namespace velmhost {

namespace {

// Option numbers as the driver sends them.
enum : uint32_t {
    kCursorType = 6,
    kConcurrency = 7,
    kRowsetSize = 9,
    kRetrieveData = 11,
    kUseBookmarks = 12,
    kGetBookmark = 13,
    kRowNumber = 14,
    kAutocommit = 102,
    kIsolation = 108,
};

constexpr uint8_t kRequestEnd = 0xFF;

// What a statement option may be set to; the answer to a read of one never set.
struct StmtOptionRule {
    uint32_t option;
    uint16_t level;
    int32_t min, max;
    int32_t initial;
};

// Cursor types arrive as 0 to 3, or as the scroll-option forms -1 to -3 of the same types.
constexpr StmtOptionRule kStmtOptions[] = {
    {kCursorType, 0, -3, 3, 0},
    {kConcurrency, 0, 1, 4, 1},
    {kRowsetSize, HostLevel::kScrollCursors, 1, 65535, 1},
    {kRetrieveData, HostLevel::kScrollCursors, 0, 1, 1},
    {kUseBookmarks, HostLevel::kScrollCursors, 0, 1, 0},
};

const StmtOptionRule* FindStmtOption(uint32_t option) {
    for (const StmtOptionRule& rule : kStmtOptions)
        if (rule.option == option) return &rule;
    return nullptr;
}

constexpr int32_t kIsolations[] = {1, 2, 4, 8};

HostReply Refused(std::string_view what) { return ErrorReply(kOptionErrorRefused, what); }

HostReply UnknownPlan(uint32_t plan) {
    return ErrorReply(kOptionErrorUnknownPlan,
                      "Access plan " + std::to_string(plan) + " is not live");
}

HostReply Number(int32_t value) {
    std::string text = std::to_string(value);
    std::vector<uint8_t> data(text.begin(), text.end());
    data.push_back(kFieldEnd);
    return SuccessReply(std::move(data));
}

// A statement option's answer: two bytes the driver skips, then the number.
HostReply StmtNumber(int32_t value) {
    std::string text = std::to_string(value);
    std::vector<uint8_t> data{0, 0};
    data.insert(data.end(), text.begin(), text.end());
    data.push_back(kFieldEnd);
    return SuccessReply(std::move(data));
}

// Nothing when SQLite took the statement, else the error reply.
std::optional<HostReply> RunSql(SessionContext& session, const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(session.db.get(), sql, nullptr, nullptr, &error) == SQLITE_OK)
        return std::nullopt;
    std::string message = std::string(sql) + " failed: " + (error ? error : "unknown error");
    sqlite3_free(error);
    return ErrorReply(kOptionErrorTransaction, message);
}

// Autocommit off keeps a transaction open on the SQLite connection; on ends any that is open
// by committing it, as a host does when autocommit is switched back on.
HostReply SetAutocommit(SessionContext& session, int32_t value) {
    if (value != 0 && value != 1) return Refused("Autocommit is 0 or 1");
    bool inTransaction = !sqlite3_get_autocommit(session.db.get());
    std::optional<HostReply> failed;
    if (value == 0 && !inTransaction) failed = RunSql(session, "BEGIN");
    if (value == 1 && inTransaction) failed = RunSql(session, "COMMIT");
    if (failed) return *failed;
    session.autocommit = value == 1;
    return SuccessReply();
}

}  // namespace

std::optional<int32_t> SignedField(ByteReader& reader, uint8_t terminator) {
    ByteReader probe = reader;
    auto field = probe.Field(terminator);
    if (!field) return std::nullopt;
    bool negative = !field->empty() && (*field)[0] == '-';
    Bytes digits = negative ? field->subspan(1) : *field;
    auto magnitude = ParseDecimal(digits, negative ? 2147483648u : 2147483647u);
    if (!magnitude) return std::nullopt;
    reader = probe;
    return negative ? static_cast<int32_t>(-static_cast<int64_t>(*magnitude))
                    : static_cast<int32_t>(*magnitude);
}

void ForgetDroppedPlans(SessionContext& session) {
    std::erase_if(session.planOptions,
                  [&](const auto& entry) { return !session.plans.Find(entry.first); });
    std::erase_if(session.cursorNames,
                  [&](const auto& entry) { return !session.plans.Find(entry.first); });
}

// `option FE value FE`
HostReply SetConnectOption(SessionContext& session, Bytes body) {
    ByteReader reader(body);
    auto option = reader.DecimalField(kFieldEnd);
    auto value = option ? SignedField(reader, kFieldEnd) : std::nullopt;
    if (!value || !reader.AtEnd())
        return MalformedRequest(HostFn::kSetConnectOption, "expected option FE value FE");
    switch (*option) {
    case kAutocommit:
        return SetAutocommit(session, *value);
    case kIsolation:
        if (std::find(std::begin(kIsolations), std::end(kIsolations), *value) ==
            std::end(kIsolations))
            return Refused("Isolation level " + std::to_string(*value) + " is not offered");
        session.isolation = *value;
        return SuccessReply();
    // Cursor defaults of the connection: the statements carry them to their plans.
    case kCursorType:
    case kConcurrency:
    case kRowsetSize:
    case kUseBookmarks:
        return SuccessReply();
    default:
        return Refused("Connection option " + std::to_string(*option) + " is not supported");
    }
}

// `option FE`; the answer is the value in decimal.
HostReply GetConnectOption(SessionContext& session, Bytes body) {
    ByteReader reader(body);
    auto option = reader.DecimalField(kFieldEnd);
    if (!option || !reader.AtEnd())
        return MalformedRequest(HostFn::kGetConnectOption, "expected option FE");
    if (*option == kAutocommit) return Number(session.autocommit ? 1 : 0);
    if (*option == kIsolation) return Number(session.isolation);
    return Refused("Connection option " + std::to_string(*option) + " cannot be read");
}

// `plan FE option FE value FE FF`
HostReply SetStmtOption(SessionContext& session, Bytes body) {
    ByteReader reader(body);
    auto plan = reader.DecimalField(kFieldEnd);
    auto option = plan ? reader.DecimalField(kFieldEnd) : std::nullopt;
    auto value = option ? SignedField(reader, kFieldEnd) : std::nullopt;
    auto end = value ? reader.U8() : std::nullopt;
    if (!end || *end != kRequestEnd || !reader.AtEnd())
        return MalformedRequest(HostFn::kSetStmtOption, "expected plan FE option FE value FE FF");
    ForgetDroppedPlans(session);
    if (!session.plans.Find(*plan)) return UnknownPlan(*plan);
    const StmtOptionRule* rule = FindStmtOption(*option);
    if (!rule || session.level < rule->level)
        return Refused("Statement option " + std::to_string(*option) + " is not supported");
    if (*value < rule->min || *value > rule->max)
        return Refused("Value " + std::to_string(*value) + " of statement option " +
                       std::to_string(*option) + " is out of range");
    // The scroll-option forms of the cursor types are the same types.
    session.planOptions[*plan][*option] = *option == kCursorType && *value < 0 ? -*value : *value;
    return SuccessReply();
}

// `plan FE option FE FF`; plan 0 (a statement without one) reads the defaults.
HostReply GetStmtOption(SessionContext& session, Bytes body) {
    ByteReader reader(body);
    auto plan = reader.DecimalField(kFieldEnd);
    auto option = plan ? reader.DecimalField(kFieldEnd) : std::nullopt;
    auto end = option ? reader.U8() : std::nullopt;
    if (!end || *end != kRequestEnd || !reader.AtEnd())
        return MalformedRequest(HostFn::kGetStmtOption, "expected plan FE option FE FF");
    ForgetDroppedPlans(session);
    if (*plan != 0 && !session.plans.Find(*plan)) return UnknownPlan(*plan);
    // No cursor is ever positioned on a row yet: no bookmark, no row number.
    if (*option == kGetBookmark || *option == kRowNumber) return StmtNumber(0);
    const StmtOptionRule* rule = FindStmtOption(*option);
    if (!rule) return Refused("Statement option " + std::to_string(*option) + " cannot be read");
    auto options = session.planOptions.find(*plan);
    if (options != session.planOptions.end()) {
        auto value = options->second.find(*option);
        if (value != options->second.end()) return StmtNumber(value->second);
    }
    return StmtNumber(rule->initial);
}

// SQL.SETBUF: `plan FE FE` and an offered size without a closing byte, or nothing to only
// ask. The answer: two bytes the driver skips, a NUL-closed name, the size in decimal and a
// NUL.
HostReply PacketSize(SessionContext& session, Bytes body) {
    ByteReader reader(body);
    auto plan = reader.DecimalField(kFieldEnd);
    auto marker = plan ? reader.U8() : std::nullopt;
    if (!marker || *marker != kFieldEnd)
        return MalformedRequest(HostFn::kPacketSize, "expected plan FE FE [size]");
    Bytes offer = reader.Rest();
    std::optional<uint32_t> size;
    if (!offer.empty()) {
        size = ParseDecimal(offer);
        if (!size) return MalformedRequest(HostFn::kPacketSize, "the size is not a number");
    }
    if (!session.plans.Find(*plan)) return UnknownPlan(*plan);
    if (size)
        session.packetSize =
            static_cast<int32_t>(std::clamp<uint32_t>(*size, kMinPacketSize, kMaxPacketSize));
    std::string text = std::to_string(session.packetSize);
    std::vector<uint8_t> data{0, 0};
    for (char c : std::string_view("SETBUF")) data.push_back(static_cast<uint8_t>(c));
    data.push_back(0);
    data.insert(data.end(), text.begin(), text.end());
    data.push_back(0);
    return SuccessReply(std::move(data));
}

}  // namespace velmhost
