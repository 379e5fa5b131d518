#include "driver/connect.h"

#include "driver/arg_string.h"
#include "driver/common/password_mask.h"
#include "driver/common/process_state.h"
#include "driver/common/trace.h"
#include "driver/connect_attributes.h"
#include "driver/connect_dialog.h"
#include "driver/connect_options.h"
#include "driver/diagnostics.h"
#include "driver/driver_info.h"
#include "driver/handle_alloc.h"
#include "driver/heap.h"
#include "driver/transport.h"
#include "driver/wire_text.h"
#include "protocol/host_protocol.h"
#include "xa/dtc_enlist.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

namespace {

constexpr const char* kSqlServer = "SQLSRVR";
constexpr const char* kXaServer = "KXASRVR";
constexpr int16_t kNameLimitDefault = 255;

struct RecordDeleter {
    void operator()(SetupDlgRecord* rec) const { GlobalFreeMem(rec); }
};
using SetupRecordPtr = std::unique_ptr<SetupDlgRecord, RecordDeleter>;

SetupRecordPtr NewSetupRecord() {
    return SetupRecordPtr(static_cast<SetupDlgRecord*>(GlobalAllocZero(sizeof(SetupDlgRecord))));
}

const char* Slot(const SetupDlgRecord* rec, int slot) { return rec->aSlot[slot].szValue; }

// "name" or "name,password": the logon texts of the network library.
std::string LogonText(const char* name, const char* password) {
    std::string text(name);
    if (password[0]) {
        text += ',';
        text += password;
    }
    return text;
}

bool IsConnectionState(int32_t code) {
    return code >= ErrState::k08001 && code <= ErrState::k08S01;
}

// The connect's requests share the login time-out: once one found it passed, the rest would
// only find the same.
bool LoginTimedOut(const DbcRecord* dbc) { return dbc->DbcErrState == ErrState::kS1T00; }

// A host that stopped answering ends the connect: one whose time-out passed, one whose link
// broke (or whose answer could not be read as one). A refusal does not: it says only that the
// host does not know what it was asked.
bool HostLost(const DbcRecord* dbc) {
    return LoginTimedOut(dbc) || dbc->DbcErrState == ErrState::k08S01;
}

// A name limit the host gave: outside 1..32767 it counts as the usual 255.
int32_t NameLimit(int32_t value) {
    return value >= 1 && value <= 32767 ? value : kNameLimitDefault;
}

// One limit of the login. The number lands in a zeroed 32-bit field: an 'I' answer fills its
// low 16 bits only ("-1" reads 65535), 'L' and 'M' all 32. The buffer length is 0, so a text
// answer writes nothing and the field stays 0; its cut is no failure of the connect.
int32_t QueryLimit(DbcRecord* dbc, SQLUSMALLINT type) {
    int32_t value = 0;
    // Once the host is lost the connect ends: asking again would only take another time-out.
    if (!HostLost(dbc)) DoGetInfo(dbc, type, &value, 0, nullptr);
    return value;
}

bool IsOldestConnection(DbcRecord* dbc) {
    std::lock_guard<CriticalSection> lock(dbc->lpEnv->csEnv);
    return dbc->lpPrevDbc == nullptr;
}

void ClearConnectDiagnostics(DbcRecord* dbc) {
    dbc->DbcErrState = dbc->DbcLnkErr = dbc->DbcServerErr = 0;
}

}  // namespace

int16_t VelmSQLChkAuth(DbcRecord* dbc, int32_t minServerVer, int16_t fNewForm) {
    bool xa = XaConnection != 0;
    bool newForm = fNewForm == 1 || minServerVer >= HostLevel::kNewLoginOnly;
    RequestWriter body(dbc->lpSendBuf, dbc->SendBufSize);
    if (newForm) body.Byte(xa ? 'X' : 'O');
    body.Field(kDriverVersion);
    uint16_t function = newForm ? HostFn::kLogin : HostFn::kLoginOld;
    if (IsTraceDetail())
        TraceMsg("VelmSQLChkAuth: Function=0x%04X, MinServerVer=%d", function, minServerVer);

    if (SendDbcRequest(dbc, function, body.Length()) != SQL_SUCCESS) return -1;
    int16_t rc = VelmSQLReceiveDbc(dbc);
    if (rc != SQL_SUCCESS) {
        // A refused login always leaves a connection-establishment state behind, unless the
        // failure was already one (a broken link, say).
        if (!IsConnectionState(dbc->DbcErrState) &&
            (dbc->DbcErrState == ErrState::kS1000 || rc != SQL_ERROR))
            dbc->DbcErrState = ErrState::k08004;
        if (TraceLevel >= 3) TraceMsg("VelmSQLChkAuth: login refused (%d)", rc);
        return -1;
    }
    ReplyReader reply(dbc->lpRecvBuf, dbc->lpRecvMCB->DataLength);
    reply.Seek(1);
    dbc->ServerVersion = static_cast<int16_t>(LeadingInt(reply.Until(std::string_view("\0", 1))));

    int32_t minimum = xa                  ? HostLevel::kMinimumXa
                      : minServerVer != 0 ? minServerVer
                      : dbc->ServerVersion < HostLevel::kMinimumDefaultFrom
                          ? HostLevel::kMinimumOldest
                          : HostLevel::kMinimumDefault;
    if (IsTraceDetail())
        TraceMsg("VelmSQLChkAuth: ServerVersion=%d, minimum=%d", dbc->ServerVersion, minimum);
    if (dbc->ServerVersion >= minimum) return 0;
    dbc->DbcErrState = ErrState::k08001;
    dbc->DbcServerErr = 1;
    std::snprintf(dbc->lpServerErrBuf, kServerErrBufSize,
                  "[%s] The server is below minimum revision level of %d", dbc->szDSN,
                  static_cast<int>(minimum));
    if (TraceLevel >= 3) TraceMsg("VelmSQLChkAuth: State=08001, %s", dbc->lpServerErrBuf);
    return 1;
}

int16_t VelmSQLSetLog(DbcRecord* dbc, uint16_t option, const char* logFile, const char* logItem) {
    RequestWriter body(dbc->lpSendBuf, dbc->SendBufSize);
    body.Byte(static_cast<unsigned char>(option & 0xFF))
        .Byte(kFieldEnd)
        .Field(logFile)
        .Field(logItem);
    if (IsTraceDetail())
        TraceMsg("VelmSQLSetLog: option=%u, Logfile=%s, Logitem=%s", option & 0xFF, logFile,
                 logItem);
    uint16_t status = SendToHost(dbc, HostFn::kHostLogging, body.Length());
    if (status != WKZ_OK) {
        // The request is a courtesy to the host: its failure stores no driver code.
        dbc->DbcLnkErr = status;
        return -1;
    }
    return VelmSQLReceiveDbc(dbc);
}

uint16_t Disconnect(DbcRecord* dbc) {
    uint16_t status = MqcDisconnect(dbc->Session);
    if (IsTraceDetail()) TraceMsg("Disconnect: session %u, status 0x%04X", dbc->Session, status);
    if (status == WKZ_OK) {
        dbc->DbcState = DbcState::kDisconnected;
        dbc->Session = 0;
    }
    return status;
}

namespace {

// The host stopped answering within the login time-out, or its link broke: the session goes,
// S1T00 or 08S01 stays.
int16_t EndLostConnect(DbcRecord* dbc) {
    if (TraceLevel >= 3)
        TraceMsg(LoginTimedOut(dbc) ? "DoConnect: State=S1T00, no answer within the login time-out"
                                    : "DoConnect: State=08S01, the host's link failed");
    Disconnect(dbc);
    return -1;
}

}  // namespace

int16_t DoConnect(DbcRecord* dbc, SetupDlgRecord* rec) {
    LoginTimeLimit limit(dbc);
    std::snprintf(dbc->szDSN, sizeof dbc->szDSN, "%.31s", Slot(rec, kSlotDSN));
    std::string user = LogonText(Slot(rec, kSlotUID), Slot(rec, kSlotPWD));
    std::string account = LogonText(Slot(rec, kSlotAccount), Slot(rec, kSlotAccPswd));
    bool xa = XaConnection != 0;
    const char* server = xa ? kXaServer : kSqlServer;
    if (IsTraceDetail())
        TraceMsg("DoConnect: System=%s, User=%s, Account=%s, Server=%s", Slot(rec, kSlotSystem),
                 MaskLogonText(user).c_str(), MaskLogonText(account).c_str(), server);

    uint16_t status =
        MqcConnect(&dbc->Session, Slot(rec, kSlotSystem), user.c_str(), account.c_str(), server);
    dbc->DbcLnkErr = static_cast<int16_t>(status);
    if (status != WKZ_OK) {
        dbc->Session = 0;
        dbc->DbcErrState = ErrState::k08001;
        if (TraceLevel >= 3) TraceMsg("DoConnect: State=08001, MqcConnect status 0x%04X", status);
        return -1;
    }

    int32_t minServerVer = LeadingInt(Slot(rec, kSlotServerVer));
    if (VelmSQLChkAuth(dbc, minServerVer, 1) != 0) {
        // A host that did not answer in time has not refused the new form either.
        if (xa || LoginTimedOut(dbc) || VelmSQLChkAuth(dbc, minServerVer, 0) != 0) {
            Disconnect(dbc);
            return -1;
        }
    }
    VelmSQLSetLog(dbc, rec->wLogBits, Slot(rec, kSlotLogfile), Slot(rec, kSlotLogitem));
    dbc->DbcState = DbcState::kConnected;
    dbc->PacketSize = -1;
    // The XA connect ends here: a host-logging request that used up the time ends it too, and
    // so does a link that broke under it (the XA calls would only find it dead). A refusal, or
    // an answer that could not be read, is ridden out as below.
    if (xa) {
        if (LoginTimedOut(dbc) || dbc->DbcLnkErr != WKZ_OK) {
            if (!LoginTimedOut(dbc)) dbc->DbcErrState = ErrState::k08S01;
            return EndLostConnect(dbc);
        }
        ClearConnectDiagnostics(dbc);
        return 0;
    }

    // The host-logging request is a courtesy: only a time-out it found counts.
    if (!LoginTimedOut(dbc)) ClearConnectDiagnostics(dbc);

    SQLSMALLINT length = 0;
    std::memset(dbc->NullStr, 0, sizeof dbc->NullStr);
    DoGetInfo(dbc, 1000, dbc->NullStr, sizeof dbc->NullStr, &length);
    dbc->NullStr[sizeof dbc->NullStr - 1] = '\0';
    if (HostLost(dbc)) return EndLostConnect(dbc);
    ClearConnectDiagnostics(dbc);

    dbc->MaxCols = QueryLimit(dbc, SQL_MAX_COLUMNS_IN_SELECT);
    if (dbc->MaxCols <= 0) dbc->MaxCols = kNameLimitDefault;
    dbc->MaxQualifierLen = NameLimit(QueryLimit(dbc, SQL_MAX_QUALIFIER_NAME_LEN));
    dbc->MaxOwnerLen = NameLimit(QueryLimit(dbc, SQL_MAX_OWNER_NAME_LEN));
    dbc->MaxTableLen = NameLimit(QueryLimit(dbc, SQL_MAX_TABLE_NAME_LEN));
    dbc->MaxColumnLen = NameLimit(QueryLimit(dbc, SQL_MAX_COLUMN_NAME_LEN));
    dbc->MaxProcedureLen = NameLimit(QueryLimit(dbc, SQL_MAX_PROCEDURE_NAME_LEN));
    // A host that does not know a limit is no failure of the connect; one that stopped
    // answering is.
    if (HostLost(dbc)) return EndLostConnect(dbc);
    ClearConnectDiagnostics(dbc);

    if (IsOldestConnection(dbc)) CheckDriverUpdate(dbc);
    return ApplyStackedOptions(dbc);
}

namespace {

// The DSN, UID or PWD argument of SQLConnect into its slot.
bool ArgumentToSlot(SetupDlgRecord* rec, int slot, const SQLCHAR* text, SQLSMALLINT length) {
    std::string_view value;
    if (!ArgString(text, length, &value)) return false;
    if (!value.empty()) SetSlot(rec->aSlot[slot], value);
    return true;
}

SQLRETURN ConnectResult(int16_t rc) {
    return rc == 0 ? SQL_SUCCESS : rc == 1 ? SQL_SUCCESS_WITH_INFO : SQL_ERROR;
}

// The checks every connect call makes before it builds its record.
bool ReadyToConnect(DbcRecord* dbc) {
    if (dbc->Session != 0) {
        dbc->DbcErrState = ErrState::k08002;
        return false;
    }
    // The completed string of an earlier connection never outlives it.
    dbc->szConnString[0] = '\0';
    return true;
}

}  // namespace

SQLRETURN Connect(DbcRecord* dbc, const SQLCHAR* szDSN, SQLSMALLINT cbDSN, const SQLCHAR* szUID,
                  SQLSMALLINT cbUID, const SQLCHAR* szAuthStr, SQLSMALLINT cbAuthStr) {
    if (!ReadyToConnect(dbc)) return SQL_ERROR;
    SetupRecordPtr rec = NewSetupRecord();
    if (!rec) return FailDbc(dbc, ErrState::kS1001);
    if (!ArgumentToSlot(rec.get(), kSlotDSN, szDSN, cbDSN) ||
        !ArgumentToSlot(rec.get(), kSlotUID, szUID, cbUID) ||
        !ArgumentToSlot(rec.get(), kSlotPWD, szAuthStr, cbAuthStr)) {
        return FailDbc(dbc, ErrState::kS1090);
    }
    GetIniInfo(rec.get());
    return ConnectResult(DoConnect(dbc, rec.get()));
}

SQLRETURN DriverConnect(DbcRecord* dbc, SQLHWND hwnd, const SQLCHAR* szConnStrIn,
                        SQLSMALLINT cbConnStrIn, SQLCHAR* szConnStrOut, SQLSMALLINT cbConnStrOutMax,
                        SQLSMALLINT* pcbConnStrOut, SQLUSMALLINT fDriverCompletion) {
    if (!ReadyToConnect(dbc)) return SQL_ERROR;
    std::string_view connStr;
    if (!ArgString(szConnStrIn, cbConnStrIn, &connStr)) return FailDbc(dbc, ErrState::kS1090);
    SetupRecordPtr rec = NewSetupRecord();
    if (!rec) return FailDbc(dbc, ErrState::kS1001);
    if (!connStr.empty()) ParseConnectString(connStr, rec.get());

    const char* driver = Slot(rec.get(), kSlotDriver);
    if ((driver[0] == '\0' || std::strcmp(driver, "{}") == 0) && GetIniInfo(rec.get()) == 0)
        return FailDbc(dbc, ErrState::kS1000);

    bool missing = !Slot(rec.get(), kSlotSystem)[0] || !Slot(rec.get(), kSlotAccount)[0] ||
                   !Slot(rec.get(), kSlotUID)[0];
    if (fDriverCompletion == SQL_DRIVER_PROMPT ||
        (fDriverCompletion != SQL_DRIVER_NOPROMPT && missing)) {
        int result = ShowConnectDialog(static_cast<HWND>(hwnd), rec.get());
        if (static_cast<int16_t>(result) != 0)
            return FailDbc(dbc, ErrState::kS1000, "SQLDriverConnect: State=S1000, dialog result %d",
                           result);
    }

    int16_t rc = DoConnect(dbc, rec.get());
    if (rc == 0 || rc == 1)
        GenConnectString(dbc, rec.get(), reinterpret_cast<char*>(szConnStrOut), cbConnStrOutMax,
                         pcbConnStrOut);
    return ConnectResult(rc);
}

void ClearBrowseSlots(DbcRecord* dbc) {
    dbc->szBrowseDSN[0] = dbc->szBrowseDriver[0] = dbc->szBrowseUID[0] = '\0';
    dbc->szBrowsePWD[0] = dbc->szBrowseAccount[0] = dbc->szBrowseAccPswd[0] = '\0';
    dbc->szBrowseSystem[0] = '\0';
}

SQLRETURN DisconnectCall(DbcRecord* dbc) {
    // An enlistment does not outlive the session its branch runs on, whatever the close
    // request answers; its callbacks still to come find no connection.
    DtcDisconnectRM(dbc);
    uint16_t status = MqcDisconnect(dbc->Session);
    if (status != WKZ_OK) {
        if (TraceLevel >= 3) TraceMsg("SQLDisconnect: State=01002, status 0x%04X", status);
        dbc->DbcErrState = ErrState::k01002;
        dbc->DbcLnkErr = status;
        return SQL_SUCCESS_WITH_INFO;
    }
    dbc->DbcState = DbcState::kDisconnected;
    dbc->DbcErrState = dbc->DbcLnkErr = 0;
    dbc->Session = 0;
    dbc->szConnString[0] = '\0';
    ClearBrowseSlots(dbc);
    // The statements stay allocated, but nothing of theirs on the host outlived the session;
    // a plan number kept would name another statement's plan on the next session.
    for (StmtRecord* stmt = dbc->lpStmtHead; stmt; stmt = stmt->NextStmt) {
        std::lock_guard<CriticalSection> lock(stmt->csStmt);
        ForgetServerStmt(stmt);
    }
    return SQL_SUCCESS;
}
