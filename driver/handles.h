// The records behind the driver's ODBC handles: EnvRecord (environment), DbcRecord
// (connection), StmtRecord (statement), with the result-column and parameter records a
// statement owns. A handle is the record's address.
#pragma once

#include "driver/critical_section.h"
#include "netlib/winwkz.h"
#include "platform/wintypes.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string_view>

// Every record holds a re-entrant lock (CriticalSection): a body may run routines that take
// the same lock again. Locks nest only in the order environment, connection, statement.

constexpr uint32_t kSendBufSize = 1000;
constexpr uint32_t kRecvBufSize = 4000;
constexpr uint32_t kQualBufSize = 255;
constexpr uint32_t kServerErrBufSize = 256;
constexpr uint32_t kRowBufSize = 4000;
// Reply buffers carry one byte more than they let the network library fill, so that a NUL
// always closes the received data.
constexpr uint32_t kReplySlack = 1;

struct DbcRecord;
struct StmtRecord;
// Where a statement's reply is received (transport.h).
enum class ReplyInto;

struct EnvRecord {
    CriticalSection csEnv;
    int32_t EnvErrState = 0;
    int32_t EnvLnkErr = 0;
    DbcRecord* lpDbcHead = nullptr;
    DbcRecord* lpDbcTail = nullptr;
};

// An option set before connecting, replayed by the connect.
struct StackedOption;

// Values of DbcRecord::DbcState.
namespace DbcState {
constexpr int32_t kAllocated = 0;     // never connected
constexpr int32_t kDisconnected = 2;  // connected once, the session closed
constexpr int32_t kConnected = 3;
}  // namespace DbcState

// Values of StmtRecord::StmtState, in order: a call asks for a state "or more".
namespace StmtState {
constexpr int32_t kAllocated = 1;
constexpr int32_t kPrepared = 2;            // no result columns
constexpr int32_t kPreparedWithResult = 3;  // result columns
constexpr int32_t kExecuted = 4;            // no result set
constexpr int32_t kExecutedWithResult = 5;
constexpr int32_t kExtendedFetch = 6;  // a rowset fetched by SQLExtendedFetch
// A successful SQLFetch goes back to 3, below the executed states: after a single-row fetch
// SQLSetCursorName still accepts a name (it refuses from kExecuted), and SQLExtendedFetch,
// which needs kExecutedWithResult, refuses the result with 24000.
constexpr int32_t kFetched = kPreparedWithResult;
}  // namespace StmtState

struct DbcRecord {
    CriticalSection csDbc;
    int32_t DbcState = DbcState::kAllocated;
    int32_t DbcErrState = 0;
    int32_t DbcLnkErr = 0;
    int32_t DbcServerErr = 0;
    // DbcServerErr as the clearing step of the connection's last entry point left it: while
    // the two agree, the host number belongs to an earlier call that the application did not
    // read, and anything stored since replaces it.
    int32_t DbcUnreadServerErr = 0;
    int16_t ServerVersion = 0;
    int32_t LoginTimeout = 60;
    char* lpQualifier = nullptr;
    void* lpRmCallback = nullptr;
    void* dwTransaction = nullptr;
    uint32_t dwRMCookie = 0;
    int32_t rmid = 0;
    int32_t DTxState = 0;
    // The last XA request could not be sent or met a broken link (set by KxaSendMsg, read
    // after its stored diagnostics, DbcLnkErr among them, were taken off).
    bool XaLinkLost = false;
    int32_t AutoCommit = 0;
    int32_t TxnIsolation = 0;
    int32_t AsyncEnable = 0;
    int32_t NoScanEscape = 0;
    int32_t AccessMode = 0;
    int32_t MaxLength = 0;
    int32_t MaxRows = 0;
    int32_t MaxCols = 0;
    int32_t MaxQualifierLen = 0;
    int32_t MaxOwnerLen = 0;
    int32_t MaxTableLen = 0;
    int32_t MaxColumnLen = 0;
    int32_t MaxProcedureLen = 0;
    int32_t QueryTimeout = 0;
    StmtRecord* lpStmtHead = nullptr;
    uint16_t Session = 0;
    MCB* lpSendMCB = nullptr;
    uint32_t SendBufSize = 0;
    unsigned char* lpSendBuf = nullptr;
    MCB* lpRecvMCB = nullptr;
    unsigned char* lpRecvBuf = nullptr;
    uint32_t RecvBufSize = 0;  // what lpRecvBuf holds, without its closing byte
    unsigned char* lpQualBuf = nullptr;
    char* lpServerErrBuf = nullptr;
    DbcRecord* lpPrevDbc = nullptr;
    DbcRecord* lpNextDbc = nullptr;
    EnvRecord* lpEnv = nullptr;
    StackedOption* lpStackHead = nullptr;
    StackedOption* lpStackTail = nullptr;
    char szDSN[32] = {};
    char NullStr[8] = {};
    char szConnString[1024] = {};
    int32_t PacketSize = 0;
    // Attributes gathered by browse-connect.
    char szBrowseDSN[32] = {};
    char szBrowseSystem[256] = {};
    char szBrowseAccount[256] = {};
    char szBrowseAccPswd[256] = {};
    char szBrowseUID[256] = {};
    char szBrowsePWD[256] = {};
    char szBrowseDriver[256] = {};
    int32_t CursorType = 0;
    int32_t BindType = 0;
    int32_t ExtendedFetchRDState = 1;
    uint16_t RowSetSize = 0;
    int32_t SimulatedCursorState = 2;
    // The statement whose fetch reply is still arriving after SQL_STILL_EXECUTING: the
    // connection's reply control block describes it until it is complete.
    StmtRecord* lpPendingStmt = nullptr;
    // The buffer that statement's pending reply is being received into: a later receive of
    // it must go on in the same one.
    ReplyInto PendingReplyInto{};
    // The statement whose call holds the connection's lock (set by that call's entry guard),
    // and the statement another thread's SQLCancel asked to stop: both are read and written
    // without the lock, and a receive waiting for that call's reply gives up when they match.
    std::atomic<StmtRecord*> BusyStmt{nullptr};
    // Each busy call gets a number; a cancel names the call it saw, so that one arriving after
    // that call ended cannot stop the statement's next call. 0: no cancel asked.
    std::atomic<uint64_t> BusyCall{0};
    std::atomic<uint64_t> CancelCall{0};
    // While a connect runs: when its requests give up, in milliseconds of the monotonic clock
    // (kNoDeadline: never). 0 outside a connect, where each connection-level request has the
    // connection's QueryTimeout.
    int64_t LoginDeadline = 0;
};

// Bits of COLUMN::iColFlags.
namespace ColFlag {
constexpr uint32_t kUnsigned = 1u << 31;
constexpr uint32_t kUpdatableKnown = 1u << 30;
constexpr uint32_t kUpdatable = 1u << 29;
constexpr uint32_t kNullableKnown = 1u << 28;
constexpr uint32_t kNullable = 1u << 27;
constexpr uint32_t kCaseSensitive = 1u << 26;
constexpr int kSearchableShift = 24;  // two bits, 0 to 3
constexpr uint32_t kAutoIncrement = 1u << 23;
constexpr uint32_t kMoney = 1u << 22;
constexpr uint32_t kSharedTable = 1u << 21;  // below level 26 NullStr stands for NULL
}  // namespace ColFlag

// One result column; entry 0 of a statement's array is the bookmark column, never filled.
struct COLUMN {
    uint16_t iCol = 0;
    int16_t fCType = 0;  // bound C type, 0 when not bound
    uint16_t iColScale = 0;
    uint32_t iColPrecision = 0;
    int16_t iColSqlType = 0;
    unsigned char* lpColData = nullptr;
    void* rgbValue = nullptr;
    SQLLEN* pcbValue = nullptr;
    SQLLEN cbValueMax = 0;
    uint32_t iColFlags = 0;  // ColFlag bits
    const char* szColOwner = nullptr;
    const char* szColTable = nullptr;
    const char* szColName = nullptr;
    const char* szColLabel = nullptr;
    // The value that ColBytesRead counts for, and how many of its bytes earlier SQLGetData
    // pieces returned (-1: all of it); see PlaceColumnValue.
    unsigned char* lpColStart = nullptr;
    int32_t ColBytesRead = 0;
    // The value at lpColData as the fetch's row reader read it (its bytes, or the counted
    // form's NULL), so that the conversion does not read it again; it holds while
    // lpColLocated is lpColData. See PlaceColumnValue.
    const unsigned char* lpColLocated = nullptr;
    std::string_view ColLocatedBytes;
    bool ColLocatedNull = false;
    // The conversion ConvVelmToC last resolved for this column and the C type and SQL type it
    // resolved it from; it is taken again only for the same two types.
    bool ColConvKnown = false;
    int16_t ColConvFromCType = 0;
    int16_t ColConvFromSqlType = 0;
    int16_t ColConvCType = 0;
    int8_t ColConvSqlIndex = 0;
    int8_t ColConvCIndex = 0;
};

constexpr uint16_t kParamUnbound = 65535;

// One bound parameter, in the order each number was first bound.
struct PARAM {
    uint16_t ParamNbr = 0;
    uint16_t ParamType = 0;
    int16_t ParamCType = 0;
    int16_t ParamSqlType = 0;
    SQLULEN cbColDef = 0;
    int16_t ibScale = 0;
    void* rgbValue = nullptr;
    SQLLEN cbValueMax = 0;
    SQLLEN* pcbValue = nullptr;
    uint32_t Offset = 0;
    PARAM* lpNextParam = nullptr;
    uint16_t fNullable = 0;
    // A value sent in pieces as hexadecimal text for a binary column: the digit of the last
    // piece still waiting for its pair, -1 when none.
    int16_t HexCarry = -1;
};

// The value a conversion works on while ConvVelmToC runs one (conv::Current in convert.h):
// the whole text, how much of it earlier pieces returned, and whether a rest is left.
struct ConvValue {
    std::string_view text;
    size_t read = 0;
    bool more = false;
};

// A buffer a statement owns, with its size.
struct StmtBuffer {
    uint32_t size = 0;
    unsigned char* data = nullptr;
};

struct StmtRecord {
    StmtRecord* NextStmt = nullptr;
    CriticalSection csStmt;
    DbcRecord* lpdbc = nullptr;
    int32_t StmtState = StmtState::kAllocated;
    // A prepare succeeded and no execution followed it: the plan holds no result yet. The
    // prepare's state 3 (result columns) is also the state a fetch leaves, so StmtState alone
    // cannot tell a prepared statement from a fetched one.
    bool PreparedOnly = false;
    int32_t StmtErrState = 0;
    int32_t StmtLnkErr = 0;
    int32_t StmtServerErr = 0;
    int32_t StmtMaxLength = 0;
    int32_t MaxRows = 0;
    int32_t MaxCols = 0;
    int32_t MaxQualifierLen = 0;
    int32_t MaxOwnerLen = 0;
    int32_t MaxTableLen = 0;
    int32_t MaxColumnLen = 0;
    int32_t MaxProcedureLen = 0;
    int32_t QueryTimeout = 0;
    int64_t RecvStartTime = 0;  // monotonic seconds
    int16_t AccessPlan = 0;
    // AccessPlan was kept from a new plan's prepare that failed: the host gave it its default
    // cursor name, so the prepare that re-uses it must set the statement's name again.
    bool KeptPlanUnnamed = false;
    int16_t CurrentRow = 0;
    int32_t RowCount = 0;
    uint16_t ColumnCount = 0;
    uint16_t ParamCount = 0;
    uint16_t HiBoundCol = 0;
    StmtBuffer ResultDescription;
    uint16_t ColumnArraySize = 0;  // entries in lpColumns, bookmark entry included
    COLUMN* lpColumns = nullptr;
    StmtBuffer SqlStr;
    // Bytes of the text kept in SqlStr (it may hold NULs of its own; SqlStr.size is the
    // buffer's capacity). 0 when the statement has no text of the application's to prepare
    // again: none prepared yet, or a catalog function's request.
    uint32_t SqlStrLength = 0;
    StmtBuffer RequestBuf;
    unsigned char* lpRowBuf = nullptr;
    uint32_t RowBufSize = 0;  // what lpRowBuf holds, without its closing byte
    // A continued reply of the open cursor grew lpRowBuf: the cursor's later continued replies
    // that fit are joined in it. Cleared when the cursor ends (closed, executed again), so
    // that the next one's first continued reply sizes a buffer for its own rows.
    int32_t RowBufGrown = 0;
    unsigned char* lpRowPos = nullptr;
    PARAM* lpParamHead = nullptr;
    PARAM* lpParamTail = nullptr;
    PARAM* CurParam = nullptr;
    char szCursorName[20] = {};
    int32_t AsyncEnable = 0;
    int32_t RecvPending = 0;
    int32_t RowsInBuf = 0;
    int32_t ContBlock = 0;
    int32_t NoScanEscape = 0;
    int32_t CancelFlag = 0;
    int32_t CatalogFlag = 0;
    int32_t StmtFlags = 0;
    int32_t iRowsLeftInBuffer = 0;
    int32_t DataRemining = 0;
    uint16_t LastAccessedCol = 0;
    int32_t BindType = 0;
    int32_t ExtendedFetchRDState = 0;
    int32_t RowSetSize = 0;
    int32_t SimulatedCursorState = 0;
    uint16_t* rgfRowStatus = nullptr;
    uint16_t RowsetRow = 0;
    uint32_t crow = 0;
    SQLULEN* pirow = nullptr;
    // Data at execution under way: the parameter-array row (1-based) whose values SQLParamData
    // and SQLPutData are completing; 0 when none is pending.
    uint32_t DataAtExecRow = 0;
    // Bytes of the fetch reply in lpRowBuf as received: every read of a row stops there, not
    // at the buffer's capacity, which may hold an older, longer reply's bytes.
    uint32_t RowDataLength = 0;
    // Rows in the application's rowset buffers as the last fetch filled them: the rowset size
    // that SQLExtendedFetch used, 1 after SQLFetch. SQLSetPos works on these rows even when
    // SQL_ROWSET_SIZE was changed since; 0 before any fetch of the result.
    uint32_t FetchedRowsetSize = 0;
    // The last block fetch's rows in lpRowBuf: where the first begins and how many were read,
    // so that SQLGetData can read the row SQLSetPos positions on. 0 rows after any other fetch.
    uint32_t RowsetStart = 0;
    uint32_t RowsetRows = 0;
    // Kept with the statement, not the thread: conversions run under the connection's lock,
    // and the row path reads no thread-local storage.
    ConvValue ConvCurrent;
};
