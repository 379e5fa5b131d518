#include "driver/prepare.h"

#include "driver/common/process_state.h"
#include "driver/common/thread_block.h"
#include "driver/common/trace.h"
#include "driver/cursor_names.h"
#include "driver/diagnostics.h"
#include "driver/fetch.h"
#include "driver/handle_alloc.h"
#include "driver/heap.h"
#include "driver/transport.h"
#include "driver/wire_text.h"
#include "protocol/host_protocol.h"

#include <sql.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

// Fields of one column in the prepare reply: iCol, owner, table, name, label, type,
// precision, scale, flags; from level 23 three more numbers the driver reads past.
constexpr size_t kColumnFields = 9;
constexpr size_t kColumnFieldsFrom23 = 12;
// Room the send buffer gets beyond a text that outgrew it.
constexpr uint32_t kSendBufSlack = 1024;
// ODBC hands both counts out as SQLSMALLINT (SQLNumResultCols, SQLNumParams), and the host
// numbers no parameter above it: a larger count is not a description the driver can give.
constexpr int32_t kMaxDescribedCount = SHRT_MAX;

// The connection's section for the whole prepare: every statement of the connection shares
// its send and receive buffers. Re-entrant, so callers that hold it already go on.
class PrepareSection {
public:
    explicit PrepareSection(DbcRecord* dbc) : cs_(dbc->csDbc) {
        cs_.lock();
        TraceLockEnter("SQLPrepare");
    }
    ~PrepareSection() {
        TraceLockLeave("SQLPrepare");
        cs_.unlock();
    }
    PrepareSection(const PrepareSection&) = delete;
    PrepareSection& operator=(const PrepareSection&) = delete;

private:
    CriticalSection& cs_;
};

// The marker count separates words by the space character alone, as the hosts below level 23
// that rely on it do: a tab or a line break is part of a word.
bool IsBlank(char c) { return c == ' '; }

// What the C library's number conversions skip in front of the digits.
bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// "?=" opening the procedure-call escape: the return value's marker counts only when CALL
// follows, with room for at least a one-letter procedure name after it.
bool IsProcedureReturn(std::string_view text, size_t at) {
    size_t i = at + 2;
    while (i < text.size() && IsBlank(text[i])) ++i;
    if (text.size() - i < 7) return false;
    static constexpr std::string_view kCall = "CALL";
    for (size_t k = 0; k < kCall.size(); ++k)
        if (Upper(text[i + k]) != kCall[k]) return false;
    return IsBlank(text[i + kCall.size()]);
}

// Whether the '?' at `at` is a parameter marker rather than part of a literal or a name.
// The host below level 23 does not say; this heuristic follows what such hosts accept: a
// marker stands after '=', ',' or '(', and is not inside a quoted word.
bool CountsAsMarker(std::string_view text, size_t at) {
    size_t before = at;
    while (before > 0 && IsBlank(text[before - 1])) --before;
    if (before == 0) return false;  // nothing but blanks in front of it
    --before;
    char op = text[before];
    if (op != '=' && op != ',' && op != '(') return false;
    if (text.find_first_of(",)", at + 1) != std::string_view::npos) {
        if (IsTraceDetail()) TraceMsg("GetParamCount: delimiter found during fscan");
        return true;
    }
    // The word holding the operator: a quote in it puts the marker inside a literal. The
    // text's first character is never looked at (nor anything before it).
    size_t stop = before == 0 ? 0 : before - 1;
    while (stop > 0 && !IsBlank(text[stop])) {
        if (text[stop] == '\'') {
            if (IsTraceDetail()) TraceMsg("GetParamCount: literal found during bscan");
            return false;
        }
        --stop;
    }
    for (size_t i = stop + 1; i < text.size() && !IsBlank(text[i]); ++i) {
        if (text[i] == '\'') {
            if (IsTraceDetail()) TraceMsg("GetParamCount: literal found during fscan");
            return false;
        }
    }
    return true;
}

// The flags field: hexadecimal digits after leading blanks (an optional 0x), saturated to 32
// bits as the C library's conversion does.
uint32_t LeadingHex(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && IsSpace(text[i])) ++i;
    if (text.size() - i >= 2 && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X'))
        i += 2;
    return HexDigits(text, &i);
}

uint16_t ClampCount(int32_t value) {
    return static_cast<uint16_t>(std::clamp<int32_t>(value, 0, UINT16_MAX));
}

uint16_t ChooseRequest(int16_t level, bool holdsPlan, bool catalog) {
    if (catalog) return HostFn::kPrepareCatalog;
    if (level == HostLevel::kPrepareOnPlan)
        return holdsPlan ? HostFn::kPrepareOnPlan : HostFn::kPrepare;
    if (level == HostLevel::kPrepareNew) return HostFn::kPrepare;
    return HostFn::kPrepareOld;
}

void ReleaseDescription(StmtRecord* stmt) {
    GlobalFreeMem(stmt->ResultDescription.data);
    stmt->ResultDescription = {};
    stmt->ColumnCount = 0;
}

// A prepare that failed after giving up the old plan or description leaves nothing the
// statement could execute or describe.
int16_t FailUnprepared(StmtRecord* stmt, const char* why) {
    ReleaseDescription(stmt);
    stmt->StmtState = StmtState::kAllocated;
    if (TraceLevel >= 3) TraceMsg("SQLPrepare: SQL_ERROR: %s", why);
    return SQL_ERROR;
}

// The text goes whole, NULs and all, with its length: a statement whose plan is cancelled is
// prepared again from it. A catalog function's request is kept too but marked as nothing to
// prepare again (SqlStrLength 0): it is no statement of the application's.
bool KeepText(StmtRecord* stmt, std::string_view text, bool catalog) {
    if (text.size() >= UINT32_MAX) return false;
    uint32_t needed = static_cast<uint32_t>(text.size()) + 1;
    if (stmt->SqlStr.size < needed) {
        auto* grown = static_cast<unsigned char*>(GlobalAllocZero(needed));
        if (!grown) return false;
        GlobalFreeMem(stmt->SqlStr.data);
        stmt->SqlStr = {needed, grown};
    }
    std::memcpy(stmt->SqlStr.data, text.data(), text.size());
    stmt->SqlStr.data[text.size()] = '\0';
    stmt->SqlStrLength = catalog ? 0 : static_cast<uint32_t>(text.size());
    return true;
}

bool GrowSendBuffer(DbcRecord* dbc, size_t textLength) {
    if (dbc->SendBufSize > textLength) return true;
    if (textLength > UINT32_MAX - kSendBufSlack) return false;
    uint32_t size = static_cast<uint32_t>(textLength) + kSendBufSlack;
    auto* grown = static_cast<unsigned char*>(GlobalAllocZero(size));
    if (!grown) return false;
    GlobalFreeMem(dbc->lpSendBuf);
    dbc->lpSendBuf = grown;
    dbc->SendBufSize = size;
    if (IsTraceDetail()) TraceMsg("SQLPrepare: send buffer grown to %u bytes", size);
    return true;
}

// The prepare request in the form `function` names, and its reply.
TripResult PrepareRoundTrip(StmtRecord* stmt, uint16_t function, std::string_view text) {
    auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    if (function != HostFn::kPrepareOnPlan)
        return StmtRoundTrip(stmt, function, static_cast<uint32_t>(text.size()),
                             ReplyInto::Connection, {.accepted = ReplyAccepted::NotError}, bytes);
    // The plan goes in front of the text, so this one form needs a copy.
    size_t size = text.size() + 16;
    HeapBlock own(size);
    if (!own.get()) {
        stmt->StmtErrState = ErrState::kS1001;
        return {SQL_ERROR, TripStep::Send};
    }
    RequestWriter body(own.get(), size);
    body.Number(stmt->AccessPlan).Raw(text).Byte(kFieldEnd).Byte(kRequestEnd);
    return StmtRoundTrip(stmt, function, body.Length(), ReplyInto::Connection,
                         {.accepted = ReplyAccepted::NotError}, own.get());
}

// A prepare reply that could not be kept still answered a plan the host made: its number (the
// reply's first byte) stays the statement's, so that the next prepare or the drop gives it up
// instead of leaving it live for the rest of the session. A plan made by any request but the
// re-prepare on the held plan has the host's default cursor name.
void KeepHostPlan(StmtRecord* stmt, uint16_t function) {
    const DbcRecord* dbc = stmt->lpdbc;
    const unsigned char replyClass = ReceivedClass(dbc);
    if (ReplyLength(dbc) > 0 &&
        (replyClass == ReplyClass::kSuccess || replyClass == ReplyClass::kInfo)) {
        stmt->AccessPlan = ReplyData(stmt, ReplyInto::Connection)[0];
        if (function != HostFn::kPrepareOnPlan) stmt->KeptPlanUnnamed = true;
    }
}

// What a SETBUF exchange left on the connection belongs to the prepare that ran it.
void MoveDbcDiagnostic(StmtRecord* stmt) {
    DbcRecord* dbc = stmt->lpdbc;
    stmt->StmtErrState = dbc->DbcErrState;
    stmt->StmtLnkErr = dbc->DbcLnkErr;
    stmt->StmtServerErr = dbc->DbcServerErr;
    dbc->DbcErrState = 0;
    dbc->DbcLnkErr = 0;
    dbc->DbcServerErr = 0;
}

// SQL.SETBUF on the new plan: offers the connection's packet size and takes the host's.
// -1 with the diagnostic on the statement, 1 for a host warning, else 0.
int16_t SetBufferStep(StmtRecord* stmt) {
    DbcRecord* dbc = stmt->lpdbc;
    char digits[16];
    int n = std::snprintf(digits, sizeof digits, "%d", static_cast<int>(dbc->PacketSize));
    RequestWriter body(dbc->lpSendBuf, dbc->SendBufSize);
    body.Number(stmt->AccessPlan)
        .Byte(kFieldEnd)
        .Raw(std::string_view(digits, static_cast<size_t>(n)));
    if (IsTraceDetail()) TraceMsg("SQL.SETBUF: MaxSize=%ld", static_cast<long>(dbc->PacketSize));
    if (SendDbcRequest(dbc, HostFn::kPacketSize, body.Length()) != SQL_SUCCESS) {
        MoveDbcDiagnostic(stmt);
        if (TraceLevel >= 3) TraceMsg("SQL.SETBUF: send failed");
        return SQL_ERROR;
    }
    ExpectReply(dbc, HostFn::kPacketSize);
    int16_t rc = VelmSQLReceiveDbc(dbc);
    if (rc == SQL_ERROR || rc == SQL_SUCCESS_WITH_INFO) {
        // A warning of the prepare itself is the one the application hears about.
        if (rc == SQL_ERROR || stmt->StmtErrState == 0) MoveDbcDiagnostic(stmt);
        if (TraceLevel >= 3) TraceMsg("SQL.SETBUF: Receive Error=%d", rc);
        return rc;
    }
    if (rc != SQL_SUCCESS) return SQL_SUCCESS;  // no data: nothing to settle
    // Bytes 0 and 1 are not ours to read; a NUL-closed field comes before the size.
    ReplyReader reply(dbc->lpRecvBuf, ReplyLength(dbc));
    std::string_view skipped;
    if (!reply.Seek(2) || !reply.Field('\0', &skipped))
        return FailStmt(stmt, ErrState::k08S01, "SQL.SETBUF: malformed reply");
    int32_t hostSize = LeadingInt(reply.Until(std::string_view("\0\xFE", 2)));
    if (hostSize != dbc->PacketSize) {
        if (IsTraceDetail())
            TraceMsg("SQLSetBuf: Value changed! Updating PacketSize value from %ld to %ld",
                     static_cast<long>(dbc->PacketSize), static_cast<long>(hostSize));
        dbc->PacketSize = hostSize;
    }
    return SQL_SUCCESS;
}

// A prepare on a new plan left the host with that plan's default cursor name, while the
// application was told its own name was set: set it again.
int16_t RestoreCursorName(StmtRecord* stmt) {
    char name[sizeof stmt->szCursorName];
    std::memcpy(name, stmt->szCursorName, sizeof name);
    name[sizeof name - 1] = '\0';
    if (IsTraceDetail()) TraceMsg("SQLPrepare: cursor name %s set on the new plan", name);
    return SetCursorName(stmt, reinterpret_cast<const SQLCHAR*>(name), SQL_NTS);
}

}  // namespace

int16_t GetParamCount(StmtRecord* stmt, std::string_view text) {
    uint32_t count = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '?') continue;
        if (i + 1 < text.size() && text[i + 1] == '=' && count == 0) {
            if (IsProcedureReturn(text, i)) {
                ++count;
                if (IsTraceDetail()) TraceMsg("GetParamCount: Procedure return found");
            }
            continue;
        }
        if (CountsAsMarker(text, i)) ++count;
    }
    // SQLNumParams shows the count as a signed 16-bit number.
    stmt->ParamCount = static_cast<uint16_t>(std::min<uint32_t>(count, INT16_MAX));
    if (IsTraceDetail()) TraceMsg("GetParamCount: ParamCount=%u", stmt->ParamCount);
    return 0;
}

int16_t GetColumnStorage(StmtRecord* stmt, uint32_t cbColMin) {
    uint32_t needed = cbColMin + 1;
    if (stmt->lpColumns && stmt->ColumnArraySize >= needed) return 0;
    COLUMN* grown = needed <= UINT16_MAX
                        ? static_cast<COLUMN*>(GlobalAllocZero(needed * sizeof(COLUMN)))
                        : nullptr;
    if (!grown)
        return FailStmt(stmt, ErrState::kS1001, "GetColumnStorage: State=S1001, %u columns",
                        needed);
    // Bindings made before or between prepares live in these records.
    if (stmt->lpColumns)
        std::memcpy(static_cast<void*>(grown), stmt->lpColumns,
                    stmt->ColumnArraySize * sizeof(COLUMN));
    GlobalFreeMem(stmt->lpColumns);
    stmt->lpColumns = grown;
    stmt->ColumnArraySize = static_cast<uint16_t>(needed);
    if (IsTraceDetail())
        TraceMsg("GetColumnStorage: Elements=%u, Size=%zu", needed, sizeof(COLUMN));
    return 0;
}

int16_t ParsePrepareReply(StmtRecord* stmt, int16_t level) {
    auto malformed = [stmt](const char* what) {
        stmt->ColumnCount = 0;
        stmt->StmtErrState = ErrState::k08S01;
        if (TraceLevel >= 3) TraceMsg("SQLPrepare: State=08S01, prepare reply %s", what);
        return static_cast<int16_t>(SQL_ERROR);
    };
    stmt->ColumnCount = 0;
    ReplyReader reply(stmt->ResultDescription.data, stmt->ResultDescription.size);
    unsigned char plan = 0;
    unsigned char unused = 0;
    if (!reply.Byte(&plan)) return malformed("without a plan");
    stmt->AccessPlan = plan;
    if (!reply.Byte(&unused)) return malformed("cut short");
    std::string_view field;
    if (level >= HostLevel::kHostParamCount) {
        if (!reply.Field('\0', &field)) return malformed("without a parameter count");
        int32_t params = LeadingInt(field);
        if (params > kMaxDescribedCount) return malformed("announces more parameters than 32767");
        stmt->ParamCount = ClampCount(params);
        if (IsTraceDetail()) TraceMsg("SQLPrepare: Server ParamCount=%d", stmt->ParamCount);
    }
    if (!reply.Field('\0', &field)) return malformed("without a column count");
    int32_t columns = LeadingInt(field);
    if (columns > kMaxDescribedCount) return malformed("announces more columns than 32767");
    size_t perColumn = level >= HostLevel::kHostParamCount ? kColumnFieldsFrom23 : kColumnFields;
    // Every column field is NUL-closed, so a count the remaining bytes cannot hold is a
    // broken reply; checked before the COLUMN array grows for it.
    if (columns < 0 || static_cast<size_t>(columns) > reply.Remaining() / perColumn)
        return malformed("announces more columns than it holds");
    if (columns == 0) return 0;

    // Every field must be there before any column record changes.
    ReplyReader check = reply;
    for (size_t i = 0; i < static_cast<size_t>(columns) * perColumn; ++i)
        if (!check.Field('\0', &field)) return malformed("cut short in its columns");

    if (GetColumnStorage(stmt, static_cast<uint32_t>(columns)) != 0) return SQL_ERROR;
    std::string_view f[kColumnFieldsFrom23];
    for (int32_t icol = 1; icol <= columns; ++icol) {
        for (size_t k = 0; k < perColumn; ++k) reply.Field('\0', &f[k]);
        COLUMN& column = stmt->lpColumns[icol];
        column.iCol = static_cast<uint16_t>(LeadingInt(f[0]));
        // Each field is followed by its NUL inside the kept reply: the records point at it.
        column.szColOwner = f[1].data();
        column.szColTable = f[2].data();
        column.szColName = f[3].data();
        column.szColLabel = f[4].empty() ? f[3].data() : f[4].data();
        column.iColSqlType = static_cast<int16_t>(LeadingInt(f[5]));
        column.iColPrecision = static_cast<uint32_t>(LeadingInt(f[6]));
        column.iColScale = static_cast<uint16_t>(LeadingInt(f[7]));
        column.iColFlags = LeadingHex(f[8]);
    }
    stmt->ColumnCount = static_cast<uint16_t>(columns);
    return 0;
}

std::string_view ColumnText(const StmtRecord* stmt, const char* text) {
    if (!text) return {};
    const auto* base = reinterpret_cast<const char*>(stmt->ResultDescription.data);
    if (!base || text < base || text >= base + stmt->ResultDescription.size) return {};
    size_t room = static_cast<size_t>(base + stmt->ResultDescription.size - text);
    const void* end = std::memchr(text, '\0', room);
    return std::string_view(text,
                            end ? static_cast<size_t>(static_cast<const char*>(end) - text) : room);
}

namespace {

// Steps of DoPrepare under its lock; *entered tells whether the entry line was written.
int16_t PrepareText(StmtRecord* stmt, const SQLCHAR* szSqlStr, SQLINTEGER cbSqlStr, bool* entered) {
    DbcRecord* dbc = stmt->lpdbc;
    const char* chars = reinterpret_cast<const char*>(szSqlStr);
    bool validLength = cbSqlStr >= 0 || cbSqlStr == SQL_NTS;
    std::string_view text;
    if (chars && validLength)
        text = std::string_view(
            chars, cbSqlStr == SQL_NTS ? std::strlen(chars) : static_cast<size_t>(cbSqlStr));
    if (TraceTriggerFlag && chars && validLength) TraceStmtTrigger(text);
    LastAPI = SQL_API_SQLPREPARE;

    int32_t catalog = stmt->CatalogFlag;
    stmt->CatalogFlag = 0;
    uint16_t function =
        ChooseRequest(dbc->ServerVersion, stmt->AccessPlan != 0, catalog == kCatalogRequest);
    if (TraceLevel >= 4) {
        TraceEnter("SQLPrepare: hstmt=%p, szSqlStr=%s, cbSqlStr=%d, Function=0x%04X",
                   static_cast<void*>(stmt), TraceStr(chars, cbSqlStr), static_cast<int>(cbSqlStr),
                   function);
        *entered = true;
    }
    if (!chars)
        return FailStmt(stmt, ErrState::kS1009,
                        "SQLPrepare: SQL_ERROR: State=S1009, szSqlStr=NULL");
    if (!validLength)
        return FailStmt(stmt, ErrState::kS1090, "SQLPrepare: SQL_ERROR: State=S1090, cbSqlStr=%d",
                        cbSqlStr);

    // Only re-preparing on the held plan (level 27) keeps it; any other request makes a new
    // plan, and the old one would stay live on the host for the rest of the session.
    if (stmt->AccessPlan != 0 && function != HostFn::kPrepareOnPlan) {
        if (FreeServerStmt(dbc, stmt, SQL_DROP) == SQL_ERROR)
            return FailUnprepared(stmt, "release of the old plan failed");
    }
    // From here on nothing may point into the description being given up, and the new
    // statement has no current row until it runs and a fetch places one.
    ReleaseDescription(stmt);
    ForgetResultRows(stmt);

    if (!KeepText(stmt, text, catalog != 0)) {
        stmt->StmtErrState = ErrState::kS1001;
        return FailUnprepared(stmt, "State=S1001, statement copy");
    }
    if (dbc->ServerVersion < HostLevel::kHostParamCount) {
        if (catalog != 0)
            stmt->ParamCount = 0;  // driver-built text: its '?' are the application's patterns
        else
            GetParamCount(stmt, text);
    } else {
        stmt->ParamCount = 0;  // until the host's count arrives
    }
    if (!GrowSendBuffer(dbc, text.size())) {
        stmt->StmtErrState = ErrState::kS1001;
        return FailUnprepared(stmt, "State=S1001, send buffer");
    }
    TripResult trip = PrepareRoundTrip(stmt, function, text);
    if (trip.failed == TripStep::Send) return FailUnprepared(stmt, "send failed");
    if (trip.failed == TripStep::Receive) {
        // Out of memory for a continued reply: its first block is still in the buffer.
        if (stmt->StmtErrState == ErrState::kS1001) KeepHostPlan(stmt, function);
        return FailUnprepared(stmt, "prepare reply");
    }
    int16_t result = trip.rc;

    uint32_t length = ReplyLength(dbc);
    // One byte more than the reply: a closing NUL even for a reply cut inside a field.
    auto* kept = static_cast<unsigned char*>(GlobalAllocZero(static_cast<size_t>(length) + 1));
    if (!kept) {
        KeepHostPlan(stmt, function);
        stmt->StmtErrState = ErrState::kS1001;
        return FailUnprepared(stmt, "State=S1001, result description");
    }
    std::memcpy(kept, ReplyData(stmt, ReplyInto::Connection), length);
    stmt->ResultDescription = {length, kept};
    if (ParsePrepareReply(stmt, dbc->ServerVersion) != 0)
        return FailUnprepared(stmt, "prepare reply not usable");
    stmt->StmtState =
        stmt->ColumnCount != 0 ? StmtState::kPreparedWithResult : StmtState::kPrepared;
    stmt->PreparedOnly = true;

    // Every plan but the one re-prepared in place starts with the host's default name: one that
    // replaced the old plan, one made after a cancel or a disconnect gave the old one up, and
    // one kept from a failed prepare that made it.
    bool newPlan = function != HostFn::kPrepareOnPlan || stmt->KeptPlanUnnamed;
    stmt->KeptPlanUnnamed = false;
    if (newPlan && stmt->szCursorName[0] != '\0' && RestoreCursorName(stmt) != SQL_SUCCESS)
        return SQL_ERROR;
    if (dbc->PacketSize >= 0) {
        int16_t setbuf = SetBufferStep(stmt);
        if (setbuf == SQL_ERROR) return SQL_ERROR;
        if (setbuf == SQL_SUCCESS_WITH_INFO && result == SQL_SUCCESS) result = setbuf;
    }
    return result;
}

}  // namespace

int16_t DoPrepare(StmtRecord* stmt, const SQLCHAR* szSqlStr, SQLINTEGER cbSqlStr, PrepareRun run) {
    PrepareSection section(stmt->lpdbc);
    bool entered = false;
    int16_t rc = PrepareText(stmt, szSqlStr, cbSqlStr, &entered);
    // The entry line went one level deeper; inside another call nobody else brings it back.
    if (entered && run == PrepareRun::Nested) TraceLeave("SQLPrepare (%d)", static_cast<int>(rc));
    return rc;
}
