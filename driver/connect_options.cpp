#include "driver/connect_options.h"

#include "driver/common/process_state.h"
#include "driver/common/trace.h"
#include "driver/diagnostics.h"
#include "driver/heap.h"
#include "driver/stmt_options.h"
#include "driver/transport.h"
#include "driver/wire_text.h"
#include "protocol/host_protocol.h"
#include "xa/dtc_enlist.h"

#include <sql.h>
#include <sqlext.h>

#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// Which options a connection takes before it has a session (queued, replayed at connect), and
// which of them it also hands on to each of its statements once applied (copied).
struct ConnectOptionRule {
    uint16_t fOption;
    bool queued;
    bool copied;
};

constexpr ConnectOptionRule kConnectOptions[] = {
    {SQL_QUERY_TIMEOUT, true, true},
    {SQL_MAX_ROWS, true, true},
    {SQL_NOSCAN, true, true},
    {SQL_MAX_LENGTH, true, true},
    {SQL_ASYNC_ENABLE, true, true},
    {SQL_BIND_TYPE, true, true},
    {SQL_CURSOR_TYPE, true, true},
    {SQL_CONCURRENCY, true, false},
    {SQL_ROWSET_SIZE, true, true},
    {SQL_SIMULATE_CURSOR, true, true},
    {SQL_RETRIEVE_DATA, true, true},
    // Sent to the host like cursor type, and handed on the same way; statements below host
    // level 27 refuse it, which the connection does not report.
    {SQL_USE_BOOKMARKS, true, true},
    {SQL_ACCESS_MODE, true, false},
    {SQL_AUTOCOMMIT, true, false},
    {SQL_LOGIN_TIMEOUT, true, false},
    {SQL_TRANSLATE_DLL, false, false},
    {SQL_TRANSLATE_OPTION, false, false},
    {SQL_TXN_ISOLATION, true, false},
    {SQL_CURRENT_QUALIFIER, true, false},
    {SQL_QUIET_MODE, true, false},
    {SQL_PACKET_SIZE, false, false},
    {SQL_ATTR_ENLIST_IN_DTC, false, false},
    {SQL_ATTR_CONNECTION_DEAD, false, false},
};

const ConnectOptionRule* FindRule(uint16_t fOption) {
    for (const ConnectOptionRule& rule : kConnectOptions)
        if (rule.fOption == fOption) return &rule;
    return nullptr;
}

// The host speaks 32-bit numbers: a 64-bit value travels as its low half.
int32_t Low32(uint64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); }

// The qualifier is kept and reported only, and a read hands back at most this much of it, so
// nothing beyond is ever looked at in the application's text.
constexpr size_t kMaxQualifier = SQL_MAX_OPTION_STRING_LENGTH - 1;

char* CopyQualifier(const char* text) {
    size_t length = strnlen(text, kMaxQualifier);
    auto* copy = static_cast<char*>(GlobalAllocZero(length + 1));
    if (copy) std::memcpy(copy, text, length);
    return copy;
}

// Request 0x8034 and its reply; the reply's class is all that comes back.
int16_t SendConnectOption(DbcRecord* dbc, uint16_t fOption, uint64_t vParam, bool* sent) {
    RequestWriter body(dbc->lpSendBuf, dbc->SendBufSize);
    body.Number(fOption).Number(Low32(vParam));
    *sent = SendDbcRequest(dbc, HostFn::kSetConnectOption, body.Length()) == SQL_SUCCESS;
    if (!*sent) {
        if (TraceLevel >= 3) TraceMsg("DoConnectOption: send failed, fOption=%u", fOption);
        return SQL_ERROR;
    }
    int16_t rc = VelmSQLReceiveDbc(dbc);
    if (rc != SQL_SUCCESS && TraceLevel >= 3)
        TraceMsg("DoConnectOption: fOption=%u, Receive Error=%d", fOption, rc);
    return rc;
}

// Every statement of the connection takes the option as if the application had set it there;
// what each statement makes of it is its own affair.
void CopyToStatements(DbcRecord* dbc, uint16_t fOption, uint64_t vParam) {
    for (StmtRecord* stmt = dbc->lpStmtHead; stmt; stmt = stmt->NextStmt) {
        std::lock_guard<CriticalSection> lock(stmt->csStmt);
        ClearStmtErr(stmt, "SQLSetStmtOption");
        LastAPI = SQL_API_SQLSETSTMTOPTION;
        SetStmtOption(stmt, fOption, vParam);
    }
}

// The decimal number a reply's data begins with (blanks and a sign allowed).
int32_t LeadingReplyNumber(const DbcRecord* dbc) {
    ReplyReader reply(dbc->lpRecvBuf, ReplyLength(dbc));
    return LeadingInt(reply.Until(std::string_view("\0\xFE", 2)));
}

// Autocommit and isolation: the host owns the transaction, so they are checked the same way
// and kept only once the host took them.
SQLRETURN SetTransactionOption(DbcRecord* dbc, uint16_t fOption, uint64_t vParam, int32_t* kept) {
    if (dbc->DTxState != 0)
        return FailDbc(dbc, ErrState::kS1010,
                       "DoConnectOption: fOption=%u refused: enlisted in a coordinator transaction",
                       fOption);
    if (fOption == SQL_AUTOCOMMIT && vParam != SQL_AUTOCOMMIT_OFF && vParam != SQL_AUTOCOMMIT_ON)
        return FailDbc(dbc, ErrState::kS1009,
                       "DoConnectOption: fOption=%u refused: autocommit is 0 or 1", fOption);
    if (fOption == SQL_TXN_ISOLATION && vParam != SQL_TXN_READ_UNCOMMITTED &&
        vParam != SQL_TXN_READ_COMMITTED && vParam != SQL_TXN_REPEATABLE_READ)
        return FailDbc(dbc, ErrState::kS1C00,
                       "DoConnectOption: fOption=%u refused: isolation level not offered", fOption);
    if (dbc->ServerVersion < HostLevel::kTransactionOptions)
        return FailDbc(dbc, ErrState::kS1C00,
                       "DoConnectOption: fOption=%u refused: host level below 10", fOption);
    bool sent = false;
    int16_t rc = SendConnectOption(dbc, fOption, vParam, &sent);
    if (SQL_SUCCEEDED(rc)) *kept = static_cast<int32_t>(vParam);
    return rc;
}

SQLRETURN SetPacketSize(DbcRecord* dbc, uint64_t vParam) {
    dbc->PacketSize = Low32(vParam);
    int16_t rc = QueryServerPacketSize(dbc);
    if (rc == 0) return SQL_SUCCESS;
    if (rc == ErrState::k01S02) {
        dbc->DbcErrState = ErrState::k01S02;
        return SQL_SUCCESS_WITH_INFO;
    }
    // A size the host never confirmed must not ride along with later prepares.
    dbc->PacketSize = -1;
    return rc;
}

// Enlistment in a coordinator transaction: the value is the coordinator's transaction, 0
// ends the enlistment.
SQLRETURN EnlistInDtc(DbcRecord* dbc, uint64_t vParam) {
    if (vParam == 0) return static_cast<SQLRETURN>(DtcReleaseRM(dbc));
    return static_cast<SQLRETURN>(
        DtcEnlistRM(dbc, reinterpret_cast<void*>(static_cast<uintptr_t>(vParam))));
}

void FreeNode(StackedOption* node) {
    if (node->fOption == SQL_CURRENT_QUALIFIER)
        GlobalFreeMem(reinterpret_cast<void*>(static_cast<uintptr_t>(node->vParam)));
    DeleteRecord(node);
}

void WriteInt32(void* pvParam, int32_t value) { std::memcpy(pvParam, &value, sizeof value); }

}  // namespace

SQLRETURN SetConnectOption(DbcRecord* dbc, uint16_t fOption, uint64_t vParam) {
    // The login time-out limits the connect itself: replayed after it, it would come too late.
    if (dbc->DbcState == DbcState::kConnected || fOption == SQL_LOGIN_TIMEOUT)
        return DoConnectOption(dbc, fOption, vParam);
    return StackConnectOption(dbc, fOption, vParam);
}

SQLRETURN StackConnectOption(DbcRecord* dbc, uint16_t fOption, uint64_t vParam) {
    const ConnectOptionRule* rule = FindRule(fOption);
    if (!rule || !rule->queued)
        return FailDbc(dbc, ErrState::kS1C00,
                       "StackConnectOption: fOption=%u not accepted before connecting", fOption);
    const char* text = reinterpret_cast<const char*>(static_cast<uintptr_t>(vParam));
    if (fOption == SQL_CURRENT_QUALIFIER && !text) return FailDbc(dbc, ErrState::kS1009);
    auto* node = NewRecord<StackedOption>();
    char* copy = nullptr;
    if (node && fOption == SQL_CURRENT_QUALIFIER) {
        copy = CopyQualifier(text);
        if (!copy) {
            DeleteRecord(node);
            node = nullptr;
        }
    }
    if (!node) return FailDbc(dbc, ErrState::kS1001, "StackConnectOption: Alloc failed");
    node->fOption = fOption;
    node->vParam = copy ? static_cast<uint64_t>(reinterpret_cast<uintptr_t>(copy)) : vParam;
    if (dbc->lpStackTail)
        dbc->lpStackTail->lpNext = node;
    else
        dbc->lpStackHead = node;
    dbc->lpStackTail = node;
    if (IsTraceDetail())
        TraceMsg("StackConnectOption: queued fOption=%u, vParam=%llu", fOption,
                 static_cast<unsigned long long>(vParam));
    return SQL_SUCCESS;
}

SQLRETURN DoConnectOption(DbcRecord* dbc, uint16_t fOption, uint64_t vParam) {
    if (IsTraceDetail())
        TraceMsg("DoConnectOption: fOption=%u, vParam=%llu", fOption,
                 static_cast<unsigned long long>(vParam));
    if (fOption == SQL_ATTR_ENLIST_IN_DTC) return EnlistInDtc(dbc, vParam);
    const ConnectOptionRule* rule = FindRule(fOption);
    if (!rule || fOption == SQL_ATTR_CONNECTION_DEAD)
        return FailDbc(dbc, ErrState::kS1C00, "DoConnectOption: fOption=%u refused: not supported",
                       fOption);
    // A default its statements could not take is not kept either.
    if (int32_t refusal = StmtOptionValueRefusal(fOption, vParam))
        return FailDbc(dbc, refusal, "DoConnectOption: fOption=%u refused: value out of range",
                       fOption);

    SQLRETURN rc = SQL_SUCCESS;
    int32_t value = Low32(vParam);
    switch (fOption) {
    case SQL_QUERY_TIMEOUT:
        dbc->QueryTimeout = value;
        break;
    case SQL_MAX_ROWS:
        dbc->MaxRows = value;
        break;
    case SQL_NOSCAN:
        dbc->NoScanEscape = vParam == SQL_NOSCAN_ON ? 1 : 0;
        break;
    case SQL_MAX_LENGTH:
        dbc->MaxLength = value;
        break;
    case SQL_ASYNC_ENABLE:
        dbc->AsyncEnable = vParam == SQL_ASYNC_ENABLE_ON ? 1 : 0;
        break;
    case SQL_BIND_TYPE:
        dbc->BindType = value;
        break;
    case SQL_RETRIEVE_DATA:
        dbc->ExtendedFetchRDState = value;
        break;
    case SQL_CURSOR_TYPE:
    case SQL_CONCURRENCY:
    case SQL_ROWSET_SIZE:
    case SQL_USE_BOOKMARKS: {
        bool sent = false;
        rc = SendConnectOption(dbc, fOption, vParam, &sent);
        // A request that never left changes nothing anywhere.
        if (!sent) return rc;
        if (rc == SQL_SUCCESS && fOption == SQL_CURSOR_TYPE) dbc->CursorType = value;
        if (rc == SQL_SUCCESS && fOption == SQL_ROWSET_SIZE)
            dbc->RowSetSize = static_cast<uint16_t>(vParam);
        break;
    }
    case SQL_SIMULATE_CURSOR:
        if (vParam != SQL_SC_UNIQUE) {
            dbc->DbcErrState = ErrState::k01S02;
            rc = SQL_SUCCESS_WITH_INFO;
        }
        dbc->SimulatedCursorState = SQL_SC_UNIQUE;
        break;
    case SQL_ACCESS_MODE:
        dbc->AccessMode = value;
        break;
    case SQL_AUTOCOMMIT:
        return SetTransactionOption(dbc, fOption, vParam, &dbc->AutoCommit);
    case SQL_TXN_ISOLATION:
        return SetTransactionOption(dbc, fOption, vParam, &dbc->TxnIsolation);
    case SQL_LOGIN_TIMEOUT:
        dbc->LoginTimeout = value;
        break;
    case SQL_TRANSLATE_DLL:
        return FailDbc(dbc, ErrState::kIM009, "DoConnectOption: fOption=%u refused: no translation",
                       fOption);
    case SQL_TRANSLATE_OPTION:
        dbc->DbcErrState = ErrState::k01S02;
        return SQL_SUCCESS_WITH_INFO;
    case SQL_CURRENT_QUALIFIER: {
        const char* text = reinterpret_cast<const char*>(static_cast<uintptr_t>(vParam));
        if (!text)
            return FailDbc(dbc, ErrState::kS1009,
                           "DoConnectOption: fOption=%u refused: null qualifier", fOption);
        char* copy = CopyQualifier(text);
        if (!copy)
            return FailDbc(dbc, ErrState::kS1001,
                           "DoConnectOption: fOption=%u refused: Alloc failed", fOption);
        GlobalFreeMem(dbc->lpQualifier);
        dbc->lpQualifier = copy;
        return SQL_SUCCESS;
    }
    case SQL_QUIET_MODE:
        if (vParam != 0)
            return FailDbc(dbc, ErrState::kS1C00,
                           "DoConnectOption: fOption=%u refused: quiet mode takes no window",
                           fOption);
        return SQL_SUCCESS;
    case SQL_PACKET_SIZE:
        return SetPacketSize(dbc, vParam);
    default:
        return FailDbc(dbc, ErrState::kS1C00, "DoConnectOption: fOption=%u refused: not supported",
                       fOption);
    }
    if (rule->copied) CopyToStatements(dbc, fOption, vParam);
    return rc;
}

int16_t ApplyStackedOptions(DbcRecord* dbc) {
    StackedOption* node = dbc->lpStackHead;
    dbc->lpStackHead = dbc->lpStackTail = nullptr;
    int16_t failed = 0;
    while (node) {
        StackedOption* next = node->lpNext;
        SQLRETURN rc = DoConnectOption(dbc, node->fOption, node->vParam);
        if (rc != SQL_SUCCESS) {
            // The connect reports the replay as a whole: which option failed is in the trace.
            dbc->DbcErrState = ErrState::kIM006;
            failed = 1;
            if (TraceLevel >= 3)
                TraceMsg("ApplyStackedOptions: fOption=%u failed (%d)", node->fOption, rc);
        }
        FreeNode(node);
        node = next;
    }
    return failed;
}

void FreeStackedOptions(DbcRecord* dbc) {
    StackedOption* node = dbc->lpStackHead;
    dbc->lpStackHead = dbc->lpStackTail = nullptr;
    while (node) {
        StackedOption* next = node->lpNext;
        FreeNode(node);
        node = next;
    }
}

int16_t QueryServerPacketSize(DbcRecord* dbc) {
    // A temporary plan to hang the exchange on: a catalog request without fields.
    RequestWriter create(dbc->lpSendBuf, dbc->SendBufSize);
    create.Field("4");
    if (SendDbcRequest(dbc, HostFn::kPrepareCatalog, create.Length()) != SQL_SUCCESS) {
        if (TraceLevel >= 3) TraceMsg("QueryServerPacketSize: send of the plan request failed");
        return SQL_ERROR;
    }
    int16_t rc = VelmSQLReceiveDbc(dbc);
    if (rc != SQL_SUCCESS) {
        if (TraceLevel >= 3) TraceMsg("QueryServerPacketSize: Receive Error=%d", rc);
        return rc;
    }
    unsigned char plan = 0;
    ReplyReader created(dbc->lpRecvBuf, ReplyLength(dbc));
    if (!created.Byte(&plan))
        return FailDbc(dbc, ErrState::k08S01, "QueryServerPacketSize: no plan in the reply");
    if (IsTraceDetail()) TraceMsg("QueryServerPacketSize: created plan %d", plan);

    // SQL.SETBUF: with a size it offers one, without it only asks.
    RequestWriter setbuf(dbc->lpSendBuf, dbc->SendBufSize);
    setbuf.Number(plan).Byte(kFieldEnd);
    if (dbc->PacketSize >= 0) {
        char digits[16];
        int n = std::snprintf(digits, sizeof digits, "%d", static_cast<int>(dbc->PacketSize));
        setbuf.Raw(std::string_view(digits, static_cast<size_t>(n)));
    }
    if (SendDbcRequest(dbc, HostFn::kPacketSize, setbuf.Length()) != SQL_SUCCESS) {
        if (TraceLevel >= 3) TraceMsg("QueryServerPacketSize: send of SQL.SETBUF failed");
        return SQL_ERROR;
    }
    int16_t code = 0;
    int16_t setbufRc = VelmSQLReceiveDbc(dbc);
    if (setbufRc == SQL_SUCCESS) {
        // Bytes 0 and 1 are not ours to read; a NUL-closed field the host fills as it likes
        // comes before the size.
        ReplyReader reply(dbc->lpRecvBuf, ReplyLength(dbc));
        std::string_view skipped, digits;
        if (reply.Seek(2) && reply.Field('\0', &skipped)) {
            digits = reply.Until(std::string_view("\0\xFE", 2));
            int32_t hostSize = LeadingInt(digits);
            if (hostSize != dbc->PacketSize) {
                if (IsTraceDetail())
                    TraceMsg(
                        "QueryServerPacketSize: Value changed! Updating PacketSize value "
                        "from %ld to %ld",
                        static_cast<long>(dbc->PacketSize), static_cast<long>(hostSize));
                dbc->PacketSize = hostSize;
                code = ErrState::k01S02;
            }
        } else {
            if (TraceLevel >= 3) TraceMsg("QueryServerPacketSize: malformed SQL.SETBUF reply");
            dbc->DbcErrState = ErrState::k08S01;
            setbufRc = SQL_ERROR;
        }
    } else if (TraceLevel >= 3) {
        TraceMsg("QueryServerPacketSize: SQL.SETBUF Receive Error=%d", setbufRc);
    }

    // The plan goes whatever SQL.SETBUF said; its failure is reported once the plan is gone.
    RequestWriter release(dbc->lpSendBuf, dbc->SendBufSize);
    release.Number(plan);
    if (SendDbcRequest(dbc, HostFn::kDropPlan, release.Length()) != SQL_SUCCESS) {
        if (TraceLevel >= 3) TraceMsg("QueryServerPacketSize: send of the plan release failed");
        return SQL_ERROR;
    }
    int32_t setbufErr = dbc->DbcErrState;
    rc = VelmSQLReceiveDbc(dbc);
    if (rc != SQL_SUCCESS) {
        if (TraceLevel >= 3) TraceMsg("QueryServerPacketSize: release Receive Error=%d", rc);
        return rc;
    }
    if (IsTraceDetail()) TraceMsg("QueryServerPacketSize: released plan %d", plan);
    if (setbufRc != SQL_SUCCESS) {
        dbc->DbcErrState = setbufErr;
        return setbufRc;
    }
    return code;
}

SQLRETURN GetConnectOption(DbcRecord* dbc, uint16_t fOption, void* pvParam) {
    if (fOption == SQL_ATTR_ENLIST_IN_DTC) return SQL_SUCCESS;
    const ConnectOptionRule* rule = FindRule(fOption);
    // Statement options are read from statements, not from their connection.
    if (!rule || fOption <= SQL_USE_BOOKMARKS)
        return FailDbc(dbc, ErrState::kS1C00, "SQLGetConnectOption: fOption=%u not supported",
                       fOption);
    if (!pvParam) return FailDbc(dbc, ErrState::kS1009);
    switch (fOption) {
    case SQL_ACCESS_MODE:
        WriteInt32(pvParam, dbc->AccessMode);
        return SQL_SUCCESS;
    case SQL_LOGIN_TIMEOUT:
        WriteInt32(pvParam, dbc->LoginTimeout);
        return SQL_SUCCESS;
    case SQL_TRANSLATE_DLL:
    case SQL_TRANSLATE_OPTION:
    case SQL_QUIET_MODE:
        WriteInt32(pvParam, 0);
        return SQL_SUCCESS;
    case SQL_ATTR_CONNECTION_DEAD:
        WriteInt32(pvParam, dbc->DbcState != DbcState::kConnected ? 1 : 0);
        return SQL_SUCCESS;
    case SQL_CURRENT_QUALIFIER: {
        const char* text = dbc->lpQualifier ? dbc->lpQualifier : "";
        size_t length = strnlen(text, kMaxQualifier);
        std::memcpy(pvParam, text, length);
        static_cast<char*>(pvParam)[length] = '\0';
        return SQL_SUCCESS;
    }
    case SQL_PACKET_SIZE:
        // Only an open connection can ask; before the first connect the answer is 0.
        if (dbc->PacketSize == -1 && dbc->DbcState == DbcState::kConnected)
            QueryServerPacketSize(dbc);
        WriteInt32(pvParam, dbc->PacketSize);
        return SQL_SUCCESS;
    default:
        break;
    }

    // Autocommit and isolation: what was last set, or from level 23 what the host says.
    WriteInt32(pvParam, fOption == SQL_AUTOCOMMIT ? dbc->AutoCommit : dbc->TxnIsolation);
    if (dbc->ServerVersion < HostLevel::kReadConnectOptions ||
        dbc->DbcState != DbcState::kConnected)
        return SQL_SUCCESS;
    RequestWriter body(dbc->lpSendBuf, dbc->SendBufSize);
    body.Number(fOption);
    if (SendDbcRequest(dbc, HostFn::kGetConnectOption, body.Length()) != SQL_SUCCESS) {
        if (TraceLevel >= 3) TraceMsg("SQLGetConnectOption: send failed, fOption=%u", fOption);
        return SQL_ERROR;
    }
    int16_t rc = VelmSQLReceiveDbc(dbc);
    if (SQL_SUCCEEDED(rc)) {
        WriteInt32(pvParam, LeadingReplyNumber(dbc));
    } else if (TraceLevel >= 3) {
        TraceMsg("SQLGetConnectOption: fOption=%u, Receive Error=%d", fOption, rc);
    }
    return rc;
}
