// Diagnostics: a failing routine stores numbers on its handle (the driver's code, the
// network status, the host's error number with its text in the connection's error buffer);
// SQLError turns them into an SQLSTATE, a native number and a message.
#pragma once

#include "driver/handles.h"

#include <cstdint>
#include <string_view>

// Driver diagnostic codes: an all-digit SQLSTATE is its own number; the others are mapped
// (01S00 1900, 08S01 8901, IM001 9001, S0001 10001, S1000 11000, S1C00 11300, S1DE0 11450,
// S1T00 11900, R1001 20001 ...).
namespace ErrState {
constexpr int32_t k01000 = 1000, k01002 = 1002, k01004 = 1004, k01006 = 1006;
constexpr int32_t k01S00 = 1900, k01S02 = 1901;
constexpr int32_t k07001 = 7001, k07006 = 7006;
constexpr int32_t k08001 = 8001, k08002 = 8002, k08003 = 8003, k08004 = 8004, k08007 = 8007;
constexpr int32_t k08S01 = 8901;
constexpr int32_t k21S01 = 21901, k21S02 = 21902;
constexpr int32_t k22001 = 22001, k22003 = 22003, k22005 = 22005, k22008 = 22008, k22012 = 22012,
                  k22026 = 22026;
constexpr int32_t k23000 = 23000, k24000 = 24000, k25000 = 25000, k28000 = 28000, k34000 = 34000,
                  k37000 = 37000, k3C000 = 39000, k40001 = 40001, k42000 = 42000, k70100 = 70100;
constexpr int32_t kIM001 = 9001, kIM002 = 9002, kIM003 = 9003, kIM004 = 9004, kIM005 = 9005,
                  kIM006 = 9006, kIM007 = 9007, kIM008 = 9008, kIM009 = 9009;
constexpr int32_t kS0001 = 10001, kS0002 = 10002, kS0011 = 10011, kS0012 = 10012, kS0021 = 10021,
                  kS0022 = 10022;
constexpr int32_t kS1000 = 11000, kS1001 = 11001, kS1002 = 11002, kS1003 = 11003, kS1004 = 11004,
                  kS1008 = 11008, kS1009 = 11009, kS1010 = 11010, kS1012 = 11012, kS1015 = 11015,
                  kS1090 = 11090, kS1091 = 11091, kS1092 = 11092, kS1093 = 11093, kS1094 = 11094,
                  kS1095 = 11095, kS1096 = 11096, kS1097 = 11097, kS1098 = 11098, kS1099 = 11099,
                  kS1100 = 11100, kS1101 = 11101, kS1102 = 11102, kS1104 = 11104, kS1105 = 11105,
                  kS1106 = 11106, kS1107 = 11107, kS1108 = 11108, kS1109 = 11109, kS1110 = 11110;
constexpr int32_t kS1C00 = 11300, kS1DE0 = 11450, kS1T00 = 11900;
constexpr int32_t kR1001 = 20001, kR1002 = 20002, kR1003 = 20003, kR1004 = 20004, kR1005 = 20005,
                  kR1006 = 20006;
}  // namespace ErrState

struct ErrStateEntry {
    uint32_t code;
    const char* state;
    const char* message;
};

// The diagnostic table, in its fixed order, and the host-error map (host numbers 1700 to
// 1850; 0 where a number is not mapped).
extern const ErrStateEntry ErrStateTable[];
extern const int32_t (&HostErrStateMap)[151];
// ODBC 2 function names by SQL_API number 0 to 72; "Invalid API" where none.
extern const char* const ApiNameTable[73];
const char* ApiName(int32_t api);

constexpr int kMaxErrorMessage = 512;

// "[Tamsgrove][VelmSQL Driver] " and the code's message; the SQLSTATE into `sqlstate` when
// the code is in the table (else `sqlstate` is left alone).
void GetDriverErrMsg(int32_t code, char* message, char* sqlstate);
// "[Tamsgrove][WKZ] " and the network library's text for `status`.
void GetLnkErrMsg(int32_t status, char* message, int32_t* native);
// The host error number and text of an error reply, into the handle and the connection's
// lpServerErrBuf. `data`/`length` are the received reply data.
int16_t GetServerErrMsgDbc(DbcRecord* dbc);
int16_t GetServerErrMsgStmt(StmtRecord* stmt, const unsigned char* data, uint32_t length);
int32_t GetErrState(int32_t hostNumber, int16_t replyClass);

// A call failing with `code`: stores it as the handle's diagnostic and returns SQL_ERROR.
SQLRETURN FailStmt(StmtRecord* stmt, int32_t code);
SQLRETURN FailDbc(DbcRecord* dbc, int32_t code);
// The same, writing the line `format` makes to the trace at level 3 and above.
SQLRETURN FailStmt(StmtRecord* stmt, int32_t code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
SQLRETURN FailDbc(DbcRecord* dbc, int32_t code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// For a statement call that exchanges a connection-level request, whose send and receive
// store their failures and warnings on the connection: what the exchange stored moves to the
// statement, where the application (and a driver manager, which asks only the statement's
// handle after a statement call) looks for it, and the connection keeps what it held before.
// Take() moves it at once, for a caller that goes on to decide the statement's code; the
// destructor moves it on every other way out.
class StmtDiagnosticsFromDbc {
public:
    explicit StmtDiagnosticsFromDbc(StmtRecord* stmt);
    ~StmtDiagnosticsFromDbc() { Take(); }
    StmtDiagnosticsFromDbc(const StmtDiagnosticsFromDbc&) = delete;
    StmtDiagnosticsFromDbc& operator=(const StmtDiagnosticsFromDbc&) = delete;
    void Take();

private:
    StmtRecord* stmt_;
    int32_t errState_;
    int32_t lnkErr_;
    bool taken_ = false;
};

void ClearStmtErr(StmtRecord* stmt, const char* api);
void ClearDbcErr(DbcRecord* dbc, const char* api);
void ClearEnvErr(EnvRecord* env, const char* api);
// The same clearing and lock lines for a caller that holds the locks they would take already:
// for a statement its connection's and its own, for a connection or environment its own.
void ClearStmtErrLocked(StmtRecord* stmt, const char* api);
void ClearDbcErrLocked(DbcRecord* dbc, const char* api);
void ClearEnvErrLocked(EnvRecord* env, const char* api);

// Copies a message for SQLError: whole when shorter than the bound (outMax, at most 511),
// else cut to bound - 1 characters; *length is always the full length. True when cut.
bool CopyErrorMessage(const char* message, char* out, SQLSMALLINT outMax, SQLSMALLINT* length);

SQLRETURN ErrorCore(EnvRecord* env, DbcRecord* dbc, StmtRecord* stmt, char* szSqlState,
                    SQLINTEGER* pfNativeError, char* szErrorMsg, SQLSMALLINT cbErrorMsgMax,
                    SQLSMALLINT* pcbErrorMsg);
