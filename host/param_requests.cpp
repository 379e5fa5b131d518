#include "host/param_requests.h"

#include "host/option_requests.h"
#include "host/sql_requests.h"
#include "host/sql_types.h"

#include <string>

namespace velmhost {

namespace {

constexpr uint8_t kRequestEnd = 0xFF;
// The counted value form of replies: a value is closed by 0x01, a row by 0x02.
constexpr uint8_t kValueEnd = 0x01;
constexpr uint8_t kRowEnd = 0x02;
constexpr int32_t kNullLength = -1;

// `plan FE number FE sqltype FE count FE offset FE`, then exactly `count` bytes (any bytes: a
// binary value may hold FE, FF and NUL), then FE FF. Count -1 is NULL and carries no bytes. An
// offset above 0 continues the value already sent with the bytes it has so far.
HostReply StoreParam(SessionContext& session, uint16_t function, Bytes body) {
    ByteReader reader(body);
    auto plan = reader.DecimalField(kFieldEnd);
    auto number = plan ? reader.DecimalField(kFieldEnd) : std::nullopt;
    auto sqlType = number ? SignedField(reader, kFieldEnd) : std::nullopt;
    auto count = sqlType ? SignedField(reader, kFieldEnd) : std::nullopt;
    auto offset = count ? reader.DecimalField(kFieldEnd) : std::nullopt;
    if (!offset || *count < kNullLength)
        return MalformedRequest(
            function, "expected plan FE number FE type FE count FE offset FE bytes FE FF");
    auto bytes =
        *count > 0 ? reader.Take(static_cast<size_t>(*count)) : std::optional<Bytes>(Bytes{});
    auto fieldEnd = bytes ? reader.U8() : std::nullopt;
    auto end = fieldEnd ? reader.U8() : std::nullopt;
    if (!end || *fieldEnd != kFieldEnd || *end != kRequestEnd || !reader.AtEnd())
        return MalformedRequest(function, "the value is not followed by FE FF after its count");
    if (*number == 0 || *number > kMaxParamNumber)
        return MalformedRequest(
            function, "parameter number " + std::to_string(*number) + " is outside 1 to 32767");
    PlanRecord* record = session.plans.Find(*plan);
    if (!record) return PlanNotLive(*plan);

    ParamValue& value = record->params[*number];
    if (*offset > 0) {
        // A later piece: only the bytes before the offset stay.
        if (value.isNull || *offset > value.bytes.size())
            return MalformedRequest(function, "offset " + std::to_string(*offset) +
                                                  " lies beyond the value sent so far");
        value.bytes.resize(*offset);
    } else {
        value.bytes.clear();
    }
    value.sqlType = *sqlType;
    value.isNull = *count == kNullLength;
    if (!value.isNull) value.bytes.insert(value.bytes.end(), bytes->begin(), bytes->end());
    return SuccessReply();
}

// `plan FE number FE FF`: the plan and the value the output parameter has.
struct ParamQuery {
    PlanRecord* plan = nullptr;
    const ParamValue* value = nullptr;  // none: never sent, so NULL
};

std::optional<HostReply> FindParam(SessionContext& session, uint16_t function, Bytes body,
                                   ParamQuery* query) {
    ByteReader reader(body);
    auto plan = reader.DecimalField(kFieldEnd);
    auto number = plan ? reader.DecimalField(kFieldEnd) : std::nullopt;
    auto end = number ? reader.U8() : std::nullopt;
    if (!end || *end != kRequestEnd || !reader.AtEnd())
        return MalformedRequest(function, "expected plan FE number FE FF");
    query->plan = session.plans.Find(*plan);
    if (!query->plan) return PlanNotLive(*plan);
    auto found = query->plan->params.find(*number);
    if (found != query->plan->params.end() && !found->second.isNull) query->value = &found->second;
    return std::nullopt;
}

}  // namespace

HostReply Param(SessionContext& session, Bytes body) {
    return StoreParam(session, HostFn::kParam, body);
}

HostReply ParamText(SessionContext& session, Bytes body) {
    return StoreParam(session, HostFn::kParamText, body);
}

// The reply has the shape of a fetch reply of one row with one value in the counted form: plan,
// a byte, the row count 1 and a separator, then length, separator, bytes, 0x01, and 0x02.
// SQLite has no procedures, so an output parameter holds what was sent for it.
HostReply OutParam(SessionContext& session, Bytes body) {
    ParamQuery query;
    if (auto failed = FindParam(session, HostFn::kOutParam, body, &query)) return *failed;
    std::vector<uint8_t> data{query.plan->number, 0, '1', kFieldEnd};
    std::string length =
        std::to_string(query.value ? static_cast<int64_t>(query.value->bytes.size()) : kNullLength);
    data.insert(data.end(), length.begin(), length.end());
    data.push_back(kFieldEnd);
    if (query.value) data.insert(data.end(), query.value->bytes.begin(), query.value->bytes.end());
    data.push_back(kValueEnd);
    data.push_back(kRowEnd);
    return SuccessReply(std::move(data));
}

// 'P', the value as text, NUL: below level 26 values travel as NUL-closed text, so NULL is the
// empty text and a binary value goes as hexadecimal digits.
HostReply OutParamText(SessionContext& session, Bytes body) {
    ParamQuery query;
    if (auto failed = FindParam(session, HostFn::kOutParamText, body, &query)) return *failed;
    std::vector<uint8_t> data{'P'};
    if (query.value) {
        if (IsBinarySqlType(query.value->sqlType)) {
            std::string hex = HexText(query.value->bytes);
            data.insert(data.end(), hex.begin(), hex.end());
        } else {
            for (uint8_t b : query.value->bytes) {
                if (b == 0) break;  // the text form cannot carry what follows a NUL
                data.push_back(b);
            }
        }
    }
    data.push_back(0);
    return SuccessReply(std::move(data));
}

}  // namespace velmhost
