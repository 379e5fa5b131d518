/*
 * Maps the driver's own codes, host error numbers and network statuses to SQLSTATEs and message
 * texts, and keeps them on the environment, connection and statement records until SQLError reads
 * them. An error reply's host number goes on the record that received it, while its text goes in
 * the connection's single buffer, so storing or clearing any text first drops every host number on
 * the connection and its statements. ErrorCore reads the statement, then the connection, then the
 * environment, reports the first record that has anything set, and zeroes what it reported. The
 * clearing functions take the same locks, connection before statement, and StmtDiagnosticsFromDbc
 * moves what a connection-level receive stored onto the statement. FailStmt and FailDbc set a code
 * and return SQL_ERROR, and trace the failure at level 3 or above.
 */
#include "driver/diagnostics.h"

#include "driver/common/process_state.h"
#include "driver/common/trace.h"
#include "driver/wire_text.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

// The driver's diagnostics in their fixed order; the code is the SQLSTATE as a number.
const ErrStateEntry ErrStateTable[] = {
    {1000, "01000", "General Warning."},
    {1002, "01002", "Disconnect error."},
    {1004, "01004", "Data truncated."},
    {1006, "01006", "Privilege not revoked."},
    {1900, "01S00", "Invalid connection string attribute."},
    {1901, "01S02", "Option value changed."},
    {7001, "07001", "Wrong number of parameters."},
    {7006, "07006", "Restricted data type attribute violation."},
    {8001, "08001", "Unable to connect to data source."},
    {8002, "08002", "Connection in use."},
    {8003, "08003", "Connection not open."},
    {8004, "08004", "Data source rejected establishment of connection."},
    {8007, "08007", "Connection failure during transaction."},
    {8901, "08S01", "Communication link failure."},
    {21901, "21S01", "Insert value list does not match column list."},
    {21902, "21S02", "Degree of derived table does not match column list."},
    {22001, "22001", "String data right truncation."},
    {22003, "22003", "Numeric value out of range."},
    {22005, "22005", "Error in assignment."},
    {22008, "22008", "Datetime field overflow."},
    {22012, "22012", "Division by zero."},
    {22026, "22026", "String data, length mismatch."},
    {23000, "23000", "Integrity constraint violation."},
    {24000, "24000", "Invalid cursor state."},
    {25000, "25000", "Invalid transaction state."},
    {28000, "28000", "Invalid authorization specification."},
    {34000, "34000", "Invalid cursor name."},
    {37000, "37000", "Syntax error or access violation."},
    {39000, "3C000", "Duplicate cursor name."},
    {40001, "40001", "Serialization failure."},
    {42000, "42000", "Syntax error or access violation."},
    {70100, "70100", "Operation aborted."},
    {9001, "IM001", "Driver does not support this function."},
    {9002, "IM002", "Data source not found and no default driver specified."},
    {9003, "IM003", "Driver specified by data source could not be loaded."},
    {9004, "IM004", "Driver's SQLAllocEnv failed."},
    {9005, "IM005", "Driver's SQLAllocConnect failed."},
    {9006, "IM006", "Driver's SQLSetConnectOption failed."},
    {9007, "IM007", "No data source specified; dialog prohibited."},
    {9008, "IM008", "Dialog failed."},
    {9009, "IM009", "Unable to load translation DLL."},
    {10001, "S0001", "Base table or view already exists."},
    {10002, "S0002", "Base table not found."},
    {10011, "S0011", "Index already exists."},
    {10012, "S0012", "Index not found."},
    {10021, "S0021", "Column already exists."},
    {10022, "S0022", "Column not found."},
    {11000, "S1000", "General error."},
    {11001, "S1001", "Memory allocation failure."},
    {11002, "S1002", "Invalid column number."},
    {11003, "S1003", "Program type out of range."},
    {11004, "S1004", "SQL data type out of range."},
    {11008, "S1008", "Operation cancelled."},
    {11009, "S1009", "Invalid argument value."},
    {11010, "S1010", "Function sequence error."},
    {11012, "S1012", "Invalid transaction operation code specified."},
    {11015, "S1015", "No cursor name available."},
    {11090, "S1090", "Invalid string or buffer length."},
    {11091, "S1091", "Descriptor type out of range."},
    {11092, "S1092", "Option type out of range."},
    {11093, "S1093", "Invalid parameter number."},
    {11094, "S1094", "Invalid scale value."},
    {11095, "S1095", "Function type out of range."},
    {11096, "S1096", "Information type out of range."},
    {11097, "S1097", "Column type out of range."},
    {11098, "S1098", "Scope type out of range."},
    {11099, "S1099", "Nullable type out of range."},
    {11100, "S1100", "Uniqueness option type out of range."},
    {11101, "S1101", "Accuracy option type out of range."},
    {11102, "S1102", "Table type out of range."},
    {11104, "S1104", "Invalid precision value."},
    {11105, "S1105", "Invalid parameter type"},
    {11106, "S1106", "Fetch type out of range."},
    {11107, "S1107", "Row value out of range."},
    {11108, "S1108", "Concurrency option out of range."},
    {11109, "S1109", "Invalid cursor position; no keyset defined."},
    {11110, "S1110", "Invalid driver completion."},
    {11300, "S1C00", "Driver not capable."},
    {11450, "S1DE0", "No data at execution values pending."},
    {11900, "S1T00", "Timeout expired."},
    {20001, "R1001", "GetParam - send failed."},
    {20002, "R1002", "GetParam - receive failed."},
    {20003, "R1003", "GetParam - invalid parameter received."},
    {20004, "R1004", "SendParam - send failed."},
    {20005, "R1005", "SendParam - receive failed."},
    {20006, "R1006", "Column 'X' Data length too long."},
    {0, nullptr, nullptr},
};

namespace {

// Pairs a host error number with the ErrState code that GetErrState returns for it.
struct HostErrMapping {
    int32_t host;
    int32_t code;
};

// Host error numbers that have an SQLSTATE of their own.
constexpr HostErrMapping kHostErrMappings[] = {
    {1702, ErrState::k23000}, {1704, ErrState::k23000}, {1708, ErrState::kS0002},
    {1709, ErrState::kS0022}, {1716, ErrState::kS0021}, {1717, ErrState::kS0001},
    {1718, ErrState::k01006}, {1720, ErrState::k21S01}, {1721, ErrState::k42000},
    {1722, ErrState::k22005}, {1723, ErrState::k22005}, {1724, ErrState::k37000},
    {1725, ErrState::k37000}, {1727, ErrState::k37000}, {1731, ErrState::k22008},
    {1738, ErrState::k37000}, {1739, ErrState::k23000}, {1744, ErrState::k22008},
    {1757, ErrState::k37000}, {1760, ErrState::kS1096}, {1762, ErrState::k37000},
    {1763, ErrState::k37000}, {1765, ErrState::kS1009}, {1767, ErrState::k42000},
    {1768, ErrState::kS0012}, {1773, ErrState::k23000}, {1776, ErrState::kS0011},
    {1788, ErrState::k40001}, {1802, ErrState::k37000}, {1803, ErrState::k37000},
    {1807, ErrState::k23000}, {1808, ErrState::k23000}, {1809, ErrState::k40001},
    {1812, ErrState::k37000}, {1813, ErrState::k37000}, {1814, ErrState::k37000},
    {1819, ErrState::k23000}, {1821, ErrState::k22005}, {1822, ErrState::k22005},
};

// Every host number in kHostErrMappings must lie in this range: BuildHostErrTable indexes by host
// - kFirstHostErr without a check, and because the table is built in a constant expression, an
// index outside it fails to compile.
constexpr int32_t kFirstHostErr = 1700;
constexpr int32_t kLastHostErr = 1850;

// Zero-initialised, so a slot of 0 means the host number has no SQLSTATE of its own.
struct HostErrTable {
    int32_t codes[kLastHostErr - kFirstHostErr + 1] = {};
};

// Runs at compile time; if a host number appeared twice in the mappings, the later pair would
// overwrite the earlier one.
constexpr HostErrTable BuildHostErrTable() {
    HostErrTable table;
    for (const HostErrMapping& m : kHostErrMappings) table.codes[m.host - kFirstHostErr] = m.code;
    return table;
}

constexpr HostErrTable kHostErrTable = BuildHostErrTable();

// Put in front of driver messages and network-status messages respectively.
constexpr const char* kDriverPrefix = "[Tamsgrove][VelmSQL Driver] ";
constexpr const char* kNetworkPrefix = "[Tamsgrove][WKZ] ";

// The connection has one host error text for itself and all its statements. Whenever that
// text is replaced or emptied, every host number stored beside it loses its text and goes:
// a number is only ever reported with its own text. Runs under the connection's lock.
void ForgetHostNumbers(DbcRecord* dbc) {
    // Clears the unread copy too, so SettleDbcHostNumber cannot mistake a later number for one
    // left over from before the clearing step.
    dbc->DbcServerErr = dbc->DbcUnreadServerErr = 0;
    for (StmtRecord* stmt = dbc->lpStmtHead; stmt; stmt = stmt->NextStmt) stmt->StmtServerErr = 0;
}

// Text counts only when the buffer exists and its first byte is not a NUL.
bool HasHostText(const DbcRecord* dbc) { return dbc->lpServerErrBuf && dbc->lpServerErrBuf[0]; }

// Reads the host error number and text of an error reply into `number` and the
// connection's error-text buffer. A position of 0 or beyond the data means no number and
// no text: the reply carries none the driver could trust. The number is followed by 0xFE and
// the text; a NUL ends the host's data, so nothing behind one is read.
void ReadHostError(DbcRecord* dbc, const unsigned char* data, uint32_t length, int32_t* number) {
    // The text is emptied and every host number forgotten before anything is read, so each early
    // return leaves no text and leaves *number at the caller's 0.
    char* text = dbc->lpServerErrBuf;
    text[0] = '\0';
    ForgetHostNumbers(dbc);
    // The position is one-based: 1 means the number starts at data[0]. For example, a position of
    // 5 in a 20-byte reply seeks to offset 4.
    unsigned position = dbc->lpQualBuf[2];
    if (position == 0 || position > length) return;
    ReplyReader reader(data, length);
    reader.Seek(position - 1);
    *number = LeadingInt(reader.Until(std::string_view("\xFE\0", 2)));
    unsigned char separator = 0;
    // Byte takes the byte that stopped the number; only a field end lets the text be read.
    if (!reader.Byte(&separator) || separator != kFieldEnd) return;  // a NUL came first, or the end
    std::string_view message = reader.Until(std::string_view("\0", 1));
    // A number with no text is still stored by the caller, but HasHostText is then false, so
    // SQLError drops it.
    if (message.empty()) return;
    // The text becomes "[" + DSN + "]" + message, cut to kServerErrBufSize. For example, DSN
    // "sales" and message "bad\xFEcol" give "[sales]bad" followed by a newline and "col" once the
    // loop below has run.
    int n = std::snprintf(text, kServerErrBufSize, "[%s]%.*s", dbc->szDSN,
                          static_cast<int>(message.size()), message.data());
    if (n < 0) n = 0;
    // A host message of several fields reads as several lines.
    for (char* p = text; *p; ++p)
        if (static_cast<unsigned char>(*p) == 0xFE || static_cast<unsigned char>(*p) == 0xFF)
            *p = '\n';
}

// Runs under both the connection's and the statement's lock. Because the host text is shared,
// clearing one statement also empties the text and forgets the host numbers of the connection and
// of every statement on it.
void ClearStmtNumbers(StmtRecord* stmt) {
    stmt->StmtErrState = stmt->StmtLnkErr = stmt->StmtServerErr = 0;
    DbcRecord* dbc = stmt->lpdbc;
    if (!dbc || !dbc->lpServerErrBuf) return;
    dbc->lpServerErrBuf[0] = '\0';
    ForgetHostNumbers(dbc);
}

// The connection's host number outlives the clearing step (the application may still ask
// for it); the step remembers it, so that SQLError can tell it from a newer one.
void ClearDbcNumbers(DbcRecord* dbc) {
    // DbcServerErr is deliberately kept. Copying it into DbcUnreadServerErr marks it as belonging
    // to an earlier call.
    dbc->DbcErrState = dbc->DbcLnkErr = 0;
    dbc->DbcUnreadServerErr = dbc->DbcServerErr;
}

void ClearEnvNumbers(EnvRecord* env) { env->EnvErrState = env->EnvLnkErr = 0; }

// Drops the connection's host number where SQLError must not report it: an unread one from an
// earlier call when something newer was stored since, and one whose text is gone.
void SettleDbcHostNumber(DbcRecord* dbc) {
    // The number is unread when it still equals the copy taken at clearing time, because
    // ReadHostError zeroes that copy whenever it stores a new number. For example, 1708 is
    // cleared, and then the call sets DbcErrState: 1708 is dropped rather than reported beside the
    // newer code.
    bool unread = dbc->DbcServerErr != 0 && dbc->DbcServerErr == dbc->DbcUnreadServerErr;
    if ((unread && (dbc->DbcErrState || dbc->DbcLnkErr)) || !HasHostText(dbc)) {
        dbc->DbcServerErr = 0;
        dbc->DbcUnreadServerErr = 0;
    }
}

// Holds a connection's lock and then a statement's, the one order locks may nest in.
class StmtAndDbcLock {
public:
    // Members are built in declaration order, so the connection's lock is taken first and, on
    // destruction, released last. Reordering the two members would invert the nesting order.
    explicit StmtAndDbcLock(StmtRecord* stmt) : dbc_(stmt->lpdbc->csDbc), stmt_(stmt->csStmt) {}

private:
    std::lock_guard<CriticalSection> dbc_;
    std::lock_guard<CriticalSection> stmt_;
};

}  // namespace

// The declared size of 151 must equal kLastHostErr - kFirstHostErr + 1, or the reference binding
// does not compile.
const int32_t (&HostErrStateMap)[151] = kHostErrTable.codes;

// Indexed by API number; numbers with no function hold "Invalid API".
const char* const ApiNameTable[73] = {
    "Invalid API",         "SQLAllocConnect",    "SQLAllocEnv",
    "SQLAllocStmt",        "SQLBindCol",         "SQLCancel",
    "SQLColAttributes",    "SQLConnect",         "SQLDescribeCol",
    "SQLDisconnect",       "SQLError",           "SQLExecDirect",
    "SQLExecute",          "SQLFetch",           "SQLFreeConnect",
    "SQLFreeEnv",          "SQLFreeStmt",        "SQLGetCursorName",
    "SQLNumResultCols",    "SQLPrepare",         "SQLRowCount",
    "SQLSetCursorName",    "SQLSetParam",        "SQLTransact",
    "Invalid API",         "Invalid API",        "Invalid API",
    "Invalid API",         "Invalid API",        "Invalid API",
    "Invalid API",         "Invalid API",        "Invalid API",
    "Invalid API",         "Invalid API",        "Invalid API",
    "Invalid API",         "Invalid API",        "Invalid API",
    "Invalid API",         "SQLColumns",         "SQLDriverConnect",
    "SQLGetConnectOption", "SQLGetData",         "SQLGetFunctions",
    "SQLGetInfo",          "SQLGetStmtOption",   "SQLGetTypeInfo",
    "SQLParamData",        "SQLPutData",         "SQLSetConnectOption",
    "SQLSetStmtOption",    "SQLSpecialColumns",  "SQLStatistics",
    "SQLTables",           "SQLBrowseConnect",   "SQLColumnPrivileges",
    "SQLDataSources",      "SQLDescribeParam",   "SQLExtendedFetch",
    "SQLForeignKeys",      "SQLMoreResults",     "SQLNativeSql",
    "SQLNumParams",        "SQLParamOptions",    "SQLPrimaryKeys",
    "SQLProcedureColumns", "SQLProcedures",      "SQLSetPos",
    "SQLSetScrollOptions", "SQLTablePrivileges", "SQLDrivers",
    "SQLBindParameter",
};

// Any number outside 0 to 72 gives entry 0, "Invalid API".
const char* ApiName(int32_t api) {
    return api >= 0 && api < 73 ? ApiNameTable[api] : ApiNameTable[0];
}

// The message always starts with the driver prefix, even for an unknown code, in which case
// sqlstate is left unwritten. A match copies six bytes into sqlstate: five characters and the NUL.
// The search stops at the table's zero-code sentinel.
void GetDriverErrMsg(int32_t code, char* message, char* sqlstate) {
    std::snprintf(message, kMaxErrorMessage, "%s", kDriverPrefix);
    for (const ErrStateEntry* e = ErrStateTable; e->code != 0; ++e) {
        if (static_cast<int32_t>(e->code) != code) continue;
        std::memcpy(sqlstate, e->state, 6);
        std::snprintf(message, kMaxErrorMessage, "%s%s", kDriverPrefix, e->message);
        return;
    }
}

// Writes the prefix with its NUL and lets MqcError write the status's text directly behind it;
// native receives the raw status when it is non-null.
void GetLnkErrMsg(int32_t status, char* message, int32_t* native) {
    size_t prefix = std::strlen(kNetworkPrefix);
    std::memcpy(message, kNetworkPrefix, prefix + 1);
    if (native) *native = status;
    MqcError(static_cast<uint16_t>(status), message + prefix, 494);
}

// Reads the reply in the connection's receive buffer and stores the number on the connection; it
// returns 0 whatever it finds.
int16_t GetServerErrMsgDbc(DbcRecord* dbc) {
    int32_t number = 0;
    ReadHostError(dbc, dbc->lpRecvBuf, dbc->lpRecvMCB->DataLength, &number);
    dbc->DbcServerErr = number;
    return 0;
}

// The reply bytes come from the caller; the number goes on the statement, and the text, as always,
// goes in the connection's buffer.
int16_t GetServerErrMsgStmt(StmtRecord* stmt, const unsigned char* data, uint32_t length) {
    int32_t number = 0;
    ReadHostError(stmt->lpdbc, data, length, &number);
    stmt->StmtServerErr = number;
    return 0;
}

// A host number that has its own mapping wins. Otherwise a reply class of 2 gives S1000 and any
// other class gives 01000. For example, 1708 gives S0002, while 1900 is outside the range and
// gives S1000 under class 2.
int32_t GetErrState(int32_t hostNumber, int16_t replyClass) {
    if (hostNumber >= kFirstHostErr && hostNumber <= kLastHostErr) {
        int32_t code = kHostErrTable.codes[hostNumber - kFirstHostErr];
        if (code != 0) return code;
    }
    return replyClass == 2 ? ErrState::kS1000 : ErrState::k01000;
}

// The connection's code and link status are saved and zeroed, so anything found there when Take
// runs was set by this receive.
StmtDiagnosticsFromDbc::StmtDiagnosticsFromDbc(StmtRecord* stmt)
    : stmt_(stmt), errState_(stmt->lpdbc->DbcErrState), lnkErr_(stmt->lpdbc->DbcLnkErr) {
    // The statement's clearing step has already let go of the connection's host number.
    stmt->lpdbc->DbcErrState = stmt->lpdbc->DbcLnkErr = 0;
}

// Moves the receive's diagnostics to the statement only if the receive set something, and forgets
// the connection's host number so it is not reported a second time on the connection. It then puts
// back the saved connection codes; taken_ makes a second call do nothing.
void StmtDiagnosticsFromDbc::Take() {
    if (taken_) return;
    taken_ = true;
    DbcRecord* dbc = stmt_->lpdbc;
    if (dbc->DbcErrState || dbc->DbcLnkErr || dbc->DbcServerErr) {
        stmt_->StmtErrState = dbc->DbcErrState;
        stmt_->StmtLnkErr = dbc->DbcLnkErr;
        // The host's text stays in the connection's buffer, where the statement's number
        // finds it.
        stmt_->StmtServerErr = dbc->DbcServerErr;
        dbc->DbcServerErr = dbc->DbcUnreadServerErr = 0;
    }
    dbc->DbcErrState = errState_;
    dbc->DbcLnkErr = lnkErr_;
}

// A null handle does nothing; otherwise the clear runs under both locks, connection first.
void ClearStmtErr(StmtRecord* stmt, const char* api) {
    if (!stmt) return;
    StmtAndDbcLock lock(stmt);
    ClearStmtErrLocked(stmt, api);
}

void ClearDbcErr(DbcRecord* dbc, const char* api) {
    if (!dbc) return;
    std::lock_guard<CriticalSection> lock(dbc->csDbc);
    ClearDbcErrLocked(dbc, api);
}

void ClearEnvErr(EnvRecord* env, const char* api) {
    if (!env) return;
    std::lock_guard<CriticalSection> lock(env->csEnv);
    ClearEnvErrLocked(env, api);
}

// The caller already holds the locks; the trace calls bracket the clear with the API's name.
void ClearStmtErrLocked(StmtRecord* stmt, const char* api) {
    TraceLockEnter(api);
    ClearStmtNumbers(stmt);
    TraceLockLeave(api);
}

void ClearDbcErrLocked(DbcRecord* dbc, const char* api) {
    TraceLockEnter(api);
    ClearDbcNumbers(dbc);
    TraceLockLeave(api);
}

void ClearEnvErrLocked(EnvRecord* env, const char* api) {
    TraceLockEnter(api);
    ClearEnvNumbers(env);
    TraceLockLeave(api);
}

// The full length is measured up to kMaxErrorMessage - 1 and always goes to *length. The bound
// leaves room for a NUL, so outMax must be at least 1, which ErrorCore checks. For example, a
// 25-character message with outMax 10 copies 9 characters and a NUL, returns true and sets *length
// to 25, while a 9-character message fits uncut.
bool CopyErrorMessage(const char* message, char* out, SQLSMALLINT outMax, SQLSMALLINT* length) {
    size_t full = strnlen(message, kMaxErrorMessage - 1);
    *length = static_cast<SQLSMALLINT>(full);
    size_t bound =
        outMax < kMaxErrorMessage - 1 ? static_cast<size_t>(outMax) : kMaxErrorMessage - 1;
    bool cut = full >= bound;
    size_t copy = cut ? bound - 1 : full;
    std::memcpy(out, message, copy);
    out[copy] = '\0';
    return cut;
}

SQLRETURN ErrorCore(EnvRecord* env, DbcRecord* dbc, StmtRecord* stmt, char* szSqlState,
                    SQLINTEGER* pfNativeError, char* szErrorMsg, SQLSMALLINT cbErrorMsgMax,
                    SQLSMALLINT* pcbErrorMsg) {
    // With nowhere to write the result, nothing is reported, but every given record is cleared as
    // if it had been read.
    if (!szSqlState || !szErrorMsg || !pcbErrorMsg || cbErrorMsgMax < 1) {
        if (stmt) {
            StmtAndDbcLock lock(stmt);
            ClearStmtNumbers(stmt);
        }
        if (dbc) {
            std::lock_guard<CriticalSection> lock(dbc->csDbc);
            ClearDbcNumbers(dbc);
        }
        if (env) {
            std::lock_guard<CriticalSection> lock(env->csEnv);
            ClearEnvNumbers(env);
        }
        return SQL_NO_DATA_FOUND;
    }

    int32_t nativeLocal = 0;
    char message[kMaxErrorMessage] = {};
    bool found = false;

    // The statement's, then the connection's, then the environment's record: the SQLSTATE
    // comes from the driver code, the message and native number from the last number set.
    // A host number counts only with its text (a record never has an empty message).
    auto report = [&](int32_t& code, int32_t& server, int32_t& link, const DbcRecord* owner) {
        // Each field overwrites the message in turn: the driver code's text, then the host text
        // and native number, then the network status's text and native number. Each field is
        // zeroed once reported, so the record is used up.
        if (code) {
            GetDriverErrMsg(code, message, szSqlState);
            code = 0;
        }
        if (server) {
            nativeLocal = server;
            std::snprintf(message, sizeof message, "%s", owner->lpServerErrBuf);
            server = 0;
        }
        if (link) {
            GetLnkErrMsg(link, message, &nativeLocal);
            link = 0;
        }
    };
    if (stmt) {
        StmtAndDbcLock lock(stmt);
        // A statement's host number whose text is gone is dropped first, so a record holding only
        // that is skipped.
        if (!HasHostText(stmt->lpdbc)) stmt->StmtServerErr = 0;
        if (stmt->StmtErrState || stmt->StmtLnkErr || stmt->StmtServerErr) {
            report(stmt->StmtErrState, stmt->StmtServerErr, stmt->StmtLnkErr, stmt->lpdbc);
            found = true;
        }
    }
    if (!found && dbc) {
        std::lock_guard<CriticalSection> lock(dbc->csDbc);
        // Leftover or textless connection host numbers are dropped before the record is checked.
        SettleDbcHostNumber(dbc);
        if (dbc->DbcErrState || dbc->DbcLnkErr || dbc->DbcServerErr) {
            report(dbc->DbcErrState, dbc->DbcServerErr, dbc->DbcLnkErr, dbc);
            dbc->DbcUnreadServerErr = 0;
            found = true;
        }
    }
    // The environment reports its driver code, or its link status only when there is no code: at
    // most one of the two per call.
    if (!found && env) {
        std::lock_guard<CriticalSection> lock(env->csEnv);
        if (env->EnvErrState) {
            GetDriverErrMsg(env->EnvErrState, message, szSqlState);
            env->EnvErrState = 0;
            found = true;
        } else if (env->EnvLnkErr) {
            GetLnkErrMsg(env->EnvLnkErr, message, &nativeLocal);
            env->EnvLnkErr = 0;
            found = true;
        }
    }

    // The native number is written even when nothing is found, and is then 0.
    if (pfNativeError) *pfNativeError = nativeLocal;
    if (!found) {
        // With nothing found, the result is "00000", an empty message and a length of 0.
        std::memcpy(szSqlState, "00000", 6);
        szErrorMsg[0] = '\0';
        *pcbErrorMsg = 0;
        return SQL_NO_DATA_FOUND;
    }

    // A cut message turns success into SQL_SUCCESS_WITH_INFO.
    bool cut = CopyErrorMessage(message, szErrorMsg, cbErrorMsgMax, pcbErrorMsg);
    if (TraceLevel >= 3)
        TraceMsg("SQLError: State=%.5s, Native=%d, Msg=%s%s, LastAPI=%s", szSqlState,
                 static_cast<int>(nativeLocal), szErrorMsg, cut ? ", text truncated" : "",
                 ApiName(LastAPI));
    return cut ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS;
}

// Sets only the driver code; the link status and host number are left as they are.
SQLRETURN FailStmt(StmtRecord* stmt, int32_t code) {
    stmt->StmtErrState = code;
    return SQL_ERROR;
}

SQLRETURN FailDbc(DbcRecord* dbc, int32_t code) {
    dbc->DbcErrState = code;
    return SQL_ERROR;
}

namespace {

// A failure's trace line. The line is made here because the trace writer takes no va_list;
// the buffer is as long as the writer's own, so the line is cut where it would cut it.
void TraceFailure(const char* format, va_list args) {
    // The buffer is kTraceLineSize bytes, the trace writer's own line size, so the line is cut
    // where the writer itself would cut it.
    char line[kTraceLineSize];
    std::vsnprintf(line, sizeof line, format, args);
    TraceMsg("%s", line);
}

}  // namespace

// The format arguments are read only when tracing at level 3 or above; the code is stored either
// way.
SQLRETURN FailStmt(StmtRecord* stmt, int32_t code, const char* format, ...) {
    if (TraceLevel >= 3) {
        va_list args;
        va_start(args, format);
        TraceFailure(format, args);
        va_end(args);
    }
    return FailStmt(stmt, code);
}

SQLRETURN FailDbc(DbcRecord* dbc, int32_t code, const char* format, ...) {
    if (TraceLevel >= 3) {
        va_list args;
        va_start(args, format);
        TraceFailure(format, args);
        va_end(args);
    }
    return FailDbc(dbc, code);
}
