#include "driver/driver_info.h"

#include "driver/common/process_state.h"
#include "driver/common/trace.h"
#include "driver/connect.h"
#include "driver/diagnostics.h"
#include "driver/transport.h"
#include "driver/wire_text.h"

#include <climits>
#include <cstring>
#include <mutex>
#include <new>

namespace {

// Types the driver answers from its own constants and the connection record; every other
// accepted type is the host's. A null text stands for the connection's data-source name.
struct LocalAnswer {
    SQLUSMALLINT type;
    const char* text;
};

constexpr LocalAnswer kLocalAnswers[] = {
    {SQL_DATA_SOURCE_NAME, nullptr},
    {SQL_DRIVER_NAME, "QVLSQL32.DLL"},
    {SQL_DRIVER_VER, kDriverVersion},
    {SQL_DRIVER_ODBC_VER, "02.50"},
};

// Older applications ask for these two under numbers from a private range; the driver has
// always folded them back by adding 610 in 16 bits, which wraps onto 74 and 75.
constexpr SQLUSMALLINT kOldCorrelationName = 65000;
constexpr SQLUSMALLINT kOldNonNullableColumns = 65001;
constexpr SQLUSMALLINT kOldTypeShift = 610;

// Reply letters: how the value text that follows is read and stored.
constexpr unsigned char kReplyShort = 'I';  // decimal, stored as 16 bits
constexpr unsigned char kReplyLong = 'L';   // decimal, stored as 32 bits
constexpr unsigned char kReplyMask = 'M';   // hexadecimal bit mask, stored as 32 bits
constexpr unsigned char kReplyText = 'S';

constexpr SQLSMALLINT kShortLength = 2;
constexpr SQLSMALLINT kLongLength = 4;

// The bit-mask form of LeadingInt: blanks, an optional sign, then hexadecimal digits up to
// the first other character. A mask wider than 32 bits saturates rather than wrapping into a
// different set of flags.
uint32_t LeadingHex(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    uint32_t result = HexDigits(text, &i);
    return negative ? 0u - result : result;
}

template <typename T>
void StoreNumber(T value, SQLPOINTER rgbInfoValue, SQLSMALLINT* pcbInfoValue) {
    // The caller's buffer need not be aligned for T.
    if (rgbInfoValue) std::memcpy(rgbInfoValue, &value, sizeof value);
    if (pcbInfoValue) *pcbInfoValue = static_cast<SQLSMALLINT>(sizeof value);
}

std::string_view DataSourceName(const DbcRecord* dbc) {
    return std::string_view(dbc->szDSN, strnlen(dbc->szDSN, sizeof dbc->szDSN));
}

// One 0x8030 round trip. The body goes from a buffer of the call's own: the connect step
// asks while lpSendBuf may still hold what it is about to replay.
SQLRETURN AskHost(DbcRecord* dbc, SQLUSMALLINT fInfoType, SQLPOINTER rgbInfoValue,
                  SQLSMALLINT cbInfoValueMax, SQLSMALLINT* pcbInfoValue) {
    unsigned char body[8];
    RequestWriter writer(body, sizeof body);
    writer.Number(fInfoType);
    SQLRETURN rc = SendDbcRequest(dbc, HostFn::kInfo, writer.Length(), body);
    if (rc != SQL_SUCCESS) {
        if (TraceLevel >= 3) TraceMsg("SQLGetInfo: request failed, status 0x%04X", dbc->DbcLnkErr);
        return rc;
    }
    rc = VelmSQLReceiveDbc(dbc);
    if (rc != SQL_SUCCESS) return rc;

    ReplyReader reader(dbc->lpRecvBuf, ReplyLength(dbc));
    unsigned char letter = 0;
    reader.Byte(&letter);
    std::string_view value;
    reader.Bytes(reader.Remaining(), &value);
    switch (letter) {
    case kReplyShort:
        StoreNumber(static_cast<uint16_t>(LeadingInt(value)), rgbInfoValue, pcbInfoValue);
        return SQL_SUCCESS;
    case kReplyLong:
        StoreNumber(LeadingInt(value), rgbInfoValue, pcbInfoValue);
        return SQL_SUCCESS;
    case kReplyMask:
        StoreNumber(LeadingHex(value), rgbInfoValue, pcbInfoValue);
        return SQL_SUCCESS;
    case kReplyText:
        return CopyInfoStr(dbc, value, rgbInfoValue, cbInfoValueMax, pcbInfoValue);
    default:
        return FailDbc(dbc, ErrState::kS1000, "SQLGetInfo: State=S1000, bad type '%c'",
                       letter >= 0x20 && letter < 0x7F ? letter : '?');
    }
}

}  // namespace

SQLRETURN CopyInfoStr(DbcRecord* dbc, std::string_view text, SQLPOINTER rgbInfoValue,
                      SQLSMALLINT cbInfoValueMax, SQLSMALLINT* pcbInfoValue) {
    if (size_t nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);
    size_t length = text.size();
    if (pcbInfoValue)
        *pcbInfoValue = static_cast<SQLSMALLINT>(length > SHRT_MAX ? SHRT_MAX : length);
    if (!rgbInfoValue) return SQL_SUCCESS;
    auto* out = static_cast<char*>(rgbInfoValue);
    if (cbInfoValueMax > 0 && length < static_cast<size_t>(cbInfoValueMax)) {
        std::memcpy(out, text.data(), length);
        out[length] = '\0';
        return SQL_SUCCESS;
    }
    // An exact fit of the characters alone is a cut too: the NUL must fit as well.
    if (cbInfoValueMax > 1) std::memcpy(out, text.data(), static_cast<size_t>(cbInfoValueMax - 1));
    if (cbInfoValueMax >= 1) out[cbInfoValueMax - 1] = '\0';
    dbc->DbcErrState = ErrState::k01004;
    if (IsTraceDetail())
        TraceMsg("CopyInfoStr: %zu bytes cut to a buffer of %d", length, cbInfoValueMax);
    return SQL_SUCCESS_WITH_INFO;
}

void TraceGetInfoEntry(const DbcRecord* dbc, SQLUSMALLINT fInfoType, SQLPOINTER rgbInfoValue,
                       SQLSMALLINT cbInfoValueMax, SQLSMALLINT* pcbInfoValue) {
    if (TraceLevel >= 4)
        TraceEnter(
            "SQLGetInfo: hdbc=%p, fInfoType=%u, rgbInfoValue=%p, cbInfoValueMax=%d, "
            "pcbInfoValue=%p",
            static_cast<const void*>(dbc), fInfoType, rgbInfoValue, cbInfoValueMax,
            static_cast<void*>(pcbInfoValue));
}

SQLRETURN GetInfoCall(DbcRecord* dbc, SQLUSMALLINT fInfoType, SQLPOINTER rgbInfoValue,
                      SQLSMALLINT cbInfoValueMax, SQLSMALLINT* pcbInfoValue) {
    if (fInfoType == kOldCorrelationName || fInfoType == kOldNonNullableColumns) {
        fInfoType = static_cast<SQLUSMALLINT>(fInfoType + kOldTypeShift);
        if (IsTraceDetail()) TraceMsg("SQLGetInfo: fInfoType modified to %u", fInfoType);
    }
    if (fInfoType > kInfoTypeMax && fInfoType != kInfoTypeExtra)
        return FailDbc(dbc, ErrState::kS1C00, "SQLGetInfo: State=S1C00, bad fInfoType (max=%u)",
                       kInfoTypeMax);
    if (fInfoType == SQL_ACTIVE_CONNECTIONS) {
        StoreNumber(static_cast<uint16_t>(0), rgbInfoValue, pcbInfoValue);
        return SQL_SUCCESS;
    }
    for (const LocalAnswer& answer : kLocalAnswers) {
        if (answer.type != fInfoType) continue;
        std::string_view text = answer.text ? std::string_view(answer.text) : DataSourceName(dbc);
        return CopyInfoStr(dbc, text, rgbInfoValue, cbInfoValueMax, pcbInfoValue);
    }
    return AskHost(dbc, fInfoType, rgbInfoValue, cbInfoValueMax, pcbInfoValue);
}

SQLRETURN DoGetInfo(DbcRecord* dbc, SQLUSMALLINT fInfoType, SQLPOINTER rgbInfoValue,
                    SQLSMALLINT cbInfoValueMax, SQLSMALLINT* pcbInfoValue) {
    if (!dbc) return SQL_INVALID_HANDLE;
    // The trace shows the question as a call of SQLGetInfo of its own: lock lines, entry and
    // exit line, as the export writes them; and a failure inside stays the question's. The
    // lock is re-entrant: the connect step already holds it when it asks.
    constexpr const char* kApi = "SQLGetInfo";
    std::lock_guard<CriticalSection> lock(dbc->csDbc);
    TraceLockEnter(kApi);
    LastAPI = SQL_API_SQLGETINFO;
    SQLRETURN rc;
    try {
        TraceGetInfoEntry(dbc, fInfoType, rgbInfoValue, cbInfoValueMax, pcbInfoValue);
        rc = GetInfoCall(dbc, fInfoType, rgbInfoValue, cbInfoValueMax, pcbInfoValue);
    } catch (const std::bad_alloc&) {
        dbc->DbcErrState = ErrState::kS1001;
        rc = SQL_ERROR;
    } catch (...) {
        dbc->DbcErrState = ErrState::kS1000;
        rc = SQL_ERROR;
    }
    if (TraceLevel >= 4) TraceLeave("%s (%d)", kApi, static_cast<int>(rc));
    TraceLockLeave(kApi);
    return rc;
}

namespace {

constexpr bool IsExported(int api) {
    // SQLDataSources and SQLDrivers are the driver manager's to answer; 24 to 39 are unused.
    return (api >= 1 && api <= 23) || (api >= 40 && api <= 56) || (api >= 58 && api <= 70) ||
           api == 72;
}

struct FunctionFlags {
    uint32_t flags[kApiNumberMax + 1] = {};
};

constexpr FunctionFlags BuildSupportedFunctions() {
    FunctionFlags table;
    for (int api = 0; api <= kApiNumberMax; ++api) table.flags[api] = IsExported(api) ? 1 : 0;
    return table;
}

// SupportedFunctions: one flag per SQL_API number.
constexpr FunctionFlags kSupportedFunctions = BuildSupportedFunctions();

// The driver manager hands SQL_API_ALL_FUNCTIONS an array of this many elements.
constexpr int kAllFunctionsSize = 100;

}  // namespace

SQLRETURN GetFunctions(DbcRecord* dbc, SQLUSMALLINT fFunction, SQLUSMALLINT* pfExists) {
    if (fFunction > kApiNumberMax)
        return FailDbc(dbc, ErrState::kS1095, "SQLGetFunctions: State=S1095, fFunction=%u",
                       fFunction);
    if (!pfExists) return SQL_SUCCESS;
    if (fFunction == SQL_API_ALL_FUNCTIONS) {
        for (int api = 0; api < kAllFunctionsSize; ++api)
            pfExists[api] =
                api <= kApiNumberMax && kSupportedFunctions.flags[api] ? SQL_TRUE : SQL_FALSE;
        return SQL_SUCCESS;
    }
    *pfExists = kSupportedFunctions.flags[fFunction] ? SQL_TRUE : SQL_FALSE;
    return SQL_SUCCESS;
}
