#include "driver/stmt_options.h"

#include "driver/common/trace.h"
#include "driver/diagnostics.h"
#include "driver/handle_alloc.h"
#include "driver/transport.h"
#include "driver/wire_text.h"
#include "protocol/host_protocol.h"

#include <sql.h>
#include <sqlext.h>

#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

constexpr int16_t kAnyLevel = 0;
constexpr int16_t kNever = INT16_MAX;

// Per option: the host level from which it can be set and read, and whether setting or reading
// it asks the host (which keeps the statement's cursor) rather than the statement record.
struct StmtOptionRule {
    uint16_t fOption;
    int16_t setLevel;
    bool setOnHost;
    int16_t getLevel;
    bool getFromHost;  // from level 27; below it type and concurrency have fixed answers
};

constexpr StmtOptionRule kStmtOptions[] = {
    {SQL_QUERY_TIMEOUT, kAnyLevel, false, kAnyLevel, false},
    {SQL_MAX_ROWS, kAnyLevel, false, kAnyLevel, false},
    {SQL_NOSCAN, kAnyLevel, false, kAnyLevel, false},
    {SQL_MAX_LENGTH, kAnyLevel, false, kAnyLevel, false},
    {SQL_ASYNC_ENABLE, kAnyLevel, false, kAnyLevel, false},
    {SQL_BIND_TYPE, kAnyLevel, false, kAnyLevel, false},
    {SQL_CURSOR_TYPE, kAnyLevel, true, kAnyLevel, true},
    {SQL_CONCURRENCY, kAnyLevel, true, kAnyLevel, true},
    {SQL_KEYSET_SIZE, kAnyLevel, false, kAnyLevel, false},
    {SQL_ROWSET_SIZE, HostLevel::kScrollCursors, true, HostLevel::kScrollCursors, false},
    {SQL_SIMULATE_CURSOR, HostLevel::kScrollCursors, false, HostLevel::kScrollCursors, false},
    {SQL_RETRIEVE_DATA, HostLevel::kScrollCursors, true, HostLevel::kScrollCursors, false},
    {SQL_USE_BOOKMARKS, HostLevel::kScrollCursors, true, HostLevel::kScrollCursors, true},
    {SQL_GET_BOOKMARK, kNever, false, HostLevel::kScrollCursors, true},
    {SQL_ROW_NUMBER, kNever, false, HostLevel::kScrollCursors, true},
};
static_assert(std::size(kStmtOptions) == SQL_ROW_NUMBER + 1, "one rule per option, by number");

const StmtOptionRule* FindRule(uint16_t fOption) {
    return fOption < std::size(kStmtOptions) ? &kStmtOptions[fOption] : nullptr;
}

int32_t Low32(uint64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); }

// Options whose value is kept in a field narrower than vParam: a larger value is refused
// rather than cut to another one.
struct ValueLimit {
    uint16_t fOption;
    uint64_t max;
    int32_t state;
};

constexpr ValueLimit kValueLimits[] = {
    // A row's structure size, a signed 32-bit offset step.
    {SQL_BIND_TYPE, INT32_MAX, ErrState::kS1009},
    // The rows of a rowset are numbered in 16 bits while they are converted.
    {SQL_ROWSET_SIZE, UINT16_MAX, ErrState::kS1107},
};

constexpr int kWholeCall = -1;

// S1C00 for an option, or a whole call (kWholeCall), that the host's level does not offer.
SQLRETURN NotCapable(StmtRecord* stmt, const char* api, int fOption) {
    stmt->StmtErrState = ErrState::kS1C00;
    if (TraceLevel >= 3) {
        if (fOption == kWholeCall)
            TraceMsg("%s: needs host level %d, host is at %d", api, HostLevel::kScrollCursors,
                     stmt->lpdbc->ServerVersion);
        else
            TraceMsg("%s: fOption=%d needs host level %d, host is at %d", api, fOption,
                     HostLevel::kScrollCursors, stmt->lpdbc->ServerVersion);
    }
    return SQL_ERROR;
}

SQLRETURN ValueChanged(StmtRecord* stmt) {
    stmt->StmtErrState = ErrState::k01S02;
    return SQL_SUCCESS_WITH_INFO;
}

// Request 0x8061: the host keeps the statement's cursor settings on its access plan.
int16_t SetOnHost(StmtRecord* stmt, uint16_t fOption, uint64_t vParam) {
    DbcRecord* dbc = stmt->lpdbc;
    if (stmt->AccessPlan == 0) {
        int16_t rc = ServerAllocStmt(stmt);
        if (rc == SQL_ERROR) return rc;
    }
    RequestWriter body(dbc->lpSendBuf, dbc->SendBufSize);
    body.Number(stmt->AccessPlan).Number(fOption).Number(Low32(vParam)).Byte(kRequestEnd);
    TripResult trip =
        StmtRoundTrip(stmt, HostFn::kSetStmtOption, body.Length(), ReplyInto::Connection,
                      {.api = "DoSetStmtOption", .sendNote = ", fOption=%u", .noteValue = fOption});
    return trip.rc;
}

// Request 0x8062. The answer is a connection-level reply, but the call is the statement's:
// what the exchange stores goes to the statement.
int16_t GetFromHost(StmtRecord* stmt, uint16_t fOption, SQLLEN* answer) {
    DbcRecord* dbc = stmt->lpdbc;
    // Bookmark and row number describe the current row of a cursor, which lives on a plan;
    // type and concurrency of a statement without one are asked about plan 0.
    if ((fOption == SQL_GET_BOOKMARK || fOption == SQL_ROW_NUMBER) && stmt->AccessPlan == 0) {
        int16_t rc = ServerAllocStmt(stmt);
        if (rc == SQL_ERROR) return rc;
    }
    StmtDiagnosticsFromDbc onStatement(stmt);
    RequestWriter body(dbc->lpSendBuf, dbc->SendBufSize);
    body.Number(stmt->AccessPlan).Number(fOption).Byte(kRequestEnd);
    if (SendDbcRequest(dbc, HostFn::kGetStmtOption, body.Length()) != SQL_SUCCESS) {
        if (TraceLevel >= 3) TraceMsg("SQLGetStmtOption: send failed, fOption=%u", fOption);
        return SQL_ERROR;
    }
    int16_t rc = VelmSQLReceiveDbc(dbc);
    // Moved now: a failure found in the reply below replaces what the exchange stored.
    onStatement.Take();
    if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) {
        if (TraceLevel >= 3) TraceMsg("SQLGetStmtOption: Receive Error=%d", rc);
        return rc;
    }
    // Bytes 0 and 1 of the answer are not the number.
    ReplyReader reply(dbc->lpRecvBuf, ReplyLength(dbc));
    if (!reply.Seek(2))
        return FailStmt(stmt, ErrState::k08S01, "SQLGetStmtOption: reply too short");
    *answer = LeadingInt(reply.Until(std::string_view("\0\xFE", 2)));
    return rc;
}

}  // namespace

int32_t StmtOptionValueRefusal(uint16_t fOption, uint64_t vParam) {
    for (const ValueLimit& limit : kValueLimits)
        if (limit.fOption == fOption && vParam > limit.max) return limit.state;
    return 0;
}

SQLRETURN SetStmtOption(StmtRecord* stmt, uint16_t fOption, uint64_t vParam) {
    if (IsTraceDetail())
        TraceMsg("SQLSetStmtOption: fOption=%u, vParam=%llu", fOption,
                 static_cast<unsigned long long>(vParam));
    const StmtOptionRule* rule = FindRule(fOption);
    if (!rule || rule->setLevel == kNever)
        return FailStmt(stmt, ErrState::kS1C00, "SQLSetStmtOption: fOption=%u not supported",
                        fOption);
    int16_t level = stmt->lpdbc->ServerVersion;
    if (level < rule->setLevel) return NotCapable(stmt, "SQLSetStmtOption", fOption);
    if (int32_t refusal = StmtOptionValueRefusal(fOption, vParam))
        return FailStmt(stmt, refusal, "SQLSetStmtOption: fOption=%u, vParam=%llu out of range",
                        fOption, static_cast<unsigned long long>(vParam));
    int32_t value = Low32(vParam);

    if (rule->setOnHost) {
        int16_t rc = SetOnHost(stmt, fOption, vParam);
        if (rc != SQL_SUCCESS) return rc;
        // Only what the host took is kept; type, concurrency and bookmarks live on the host.
        if (fOption == SQL_ROWSET_SIZE) stmt->RowSetSize = value;
        if (fOption == SQL_RETRIEVE_DATA) stmt->ExtendedFetchRDState = value;
        return SQL_SUCCESS;
    }
    switch (fOption) {
    case SQL_QUERY_TIMEOUT:
        stmt->QueryTimeout = value;
        break;
    case SQL_MAX_ROWS:
        stmt->MaxRows = value;
        break;
    case SQL_NOSCAN:
        stmt->NoScanEscape = vParam == SQL_NOSCAN_ON ? 1 : 0;
        break;
    case SQL_MAX_LENGTH:
        stmt->StmtMaxLength = value;
        break;
    case SQL_ASYNC_ENABLE:
        stmt->AsyncEnable = vParam == SQL_ASYNC_ENABLE_ON ? 1 : 0;
        break;
    case SQL_BIND_TYPE:
        // Row-wise binding needs the level-27 rowsets; older hosts stay column-wise.
        if (level < HostLevel::kScrollCursors) return ValueChanged(stmt);
        stmt->BindType = value;
        break;
    case SQL_KEYSET_SIZE:
        if (vParam != 0) return ValueChanged(stmt);
        break;
    case SQL_SIMULATE_CURSOR:
        stmt->SimulatedCursorState = SQL_SC_UNIQUE;
        if (vParam != SQL_SC_UNIQUE) return ValueChanged(stmt);
        break;
    default:
        break;
    }
    return SQL_SUCCESS;
}

SQLRETURN GetStmtOption(StmtRecord* stmt, uint16_t fOption, void* pvParam) {
    const StmtOptionRule* rule = FindRule(fOption);
    if (!rule)
        return FailStmt(stmt, ErrState::kS1C00, "SQLGetStmtOption: fOption=%u not supported",
                        fOption);
    int16_t level = stmt->lpdbc->ServerVersion;
    if (level < rule->getLevel) return NotCapable(stmt, "SQLGetStmtOption", fOption);
    if (!pvParam) return FailStmt(stmt, ErrState::kS1009);

    SQLLEN answer = 0;
    SQLRETURN rc = SQL_SUCCESS;
    if (rule->getFromHost && level >= HostLevel::kScrollCursors) {
        rc = GetFromHost(stmt, fOption, &answer);
        if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) return rc;
    } else {
        switch (fOption) {
        case SQL_QUERY_TIMEOUT:
            answer = stmt->QueryTimeout;
            break;
        case SQL_MAX_ROWS:
            answer = stmt->MaxRows;
            break;
        case SQL_NOSCAN:
            answer = stmt->NoScanEscape != 0 ? 1 : 0;
            break;
        case SQL_MAX_LENGTH:
            answer = stmt->StmtMaxLength;
            break;
        case SQL_ASYNC_ENABLE:
            answer = stmt->AsyncEnable != 0 ? 1 : 0;
            break;
        case SQL_BIND_TYPE:
            answer = level >= HostLevel::kScrollCursors ? stmt->BindType : 0;
            break;
        case SQL_CURSOR_TYPE:
            answer = SQL_CURSOR_FORWARD_ONLY;
            break;
        case SQL_CONCURRENCY:
            answer = SQL_CONCUR_READ_ONLY;
            break;
        case SQL_KEYSET_SIZE:
            answer = 0;
            break;
        case SQL_ROWSET_SIZE:
            answer = stmt->RowSetSize;
            break;
        case SQL_SIMULATE_CURSOR:
            answer = stmt->SimulatedCursorState;
            break;
        case SQL_RETRIEVE_DATA:
            answer = stmt->ExtendedFetchRDState;
            break;
        default:
            break;
        }
    }
    if (IsTraceDetail())
        TraceMsg("SQLGetStmtOption: fOption=%u, value=%lld", fOption,
                 static_cast<long long>(answer));
    std::memcpy(pvParam, &answer, sizeof answer);
    return rc;
}

SQLRETURN SetScrollOptions(StmtRecord* stmt, uint16_t fConcurrency, int64_t crowKeyset,
                           uint16_t crowRowset) {
    if (stmt->lpdbc->ServerVersion < HostLevel::kScrollCursors)
        return NotCapable(stmt, "SQLSetScrollOptions", kWholeCall);
    if (stmt->StmtState >= StmtState::kPrepared)
        return FailStmt(stmt, ErrState::kS1010, "SQLSetScrollOptions: statement already prepared");
    // The keyset argument goes as the cursor type as it stands: SQL_SCROLL_KEYSET_DRIVEN,
    // _DYNAMIC and _STATIC are -1, -2 and -3, which the host reads as those cursor types.
    const struct {
        uint16_t fOption;
        uint64_t vParam;
    } steps[] = {
        {SQL_CURSOR_TYPE, static_cast<uint64_t>(crowKeyset)},
        {SQL_CONCURRENCY, fConcurrency},
        {SQL_ROWSET_SIZE, crowRowset},
    };
    SQLRETURN rc = SQL_SUCCESS;
    for (const auto& step : steps) {
        // Each step starts afresh, as a call of its own would: a warning of an earlier step
        // does not outlive the next.
        ClearStmtErr(stmt, "SQLSetScrollOptions");
        rc = SetStmtOption(stmt, step.fOption, step.vParam);
        if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) break;
    }
    return rc;
}

SQLRETURN ParamOptions(StmtRecord* stmt, uint64_t crow, SQLULEN* pirow) {
    if (stmt->lpdbc->ServerVersion < HostLevel::kScrollCursors)
        return NotCapable(stmt, "SQLParamOptions", kWholeCall);
    stmt->crow = static_cast<uint32_t>(crow);
    stmt->pirow = pirow;
    return SQL_SUCCESS;
}
