// What the driver and the host emulator say to each other, named once for both sides: the
// function codes of the requests, the reply classes and the host levels. Data only: the
// emulator includes it without linking the driver.
#pragma once

#include <cstdint>

// Function codes of the host requests. Where a request has an older form for hosts below a
// level, the older one carries "Old" or "Text" (values as NUL-closed text) in its name.
namespace HostFn {
constexpr uint16_t kPrepareOld = 0x8020;      // statement text, oldest form (not at 26 and 27)
constexpr uint16_t kPrepareCatalog = 0x8021;  // a catalog request; the packet-size query's plan
constexpr uint16_t kPrepare = 0x8022;         // statement text (26; 27 without an access plan)
constexpr uint16_t kHostLogging = 0x8023;
constexpr uint16_t kRowCount = 0x8024;
constexpr uint16_t kLoginOld = 0x8025;   // also the downloader's driver version request
constexpr uint16_t kFetchText = 0x8026;  // `plan FE`, text row form (below 26)
constexpr uint16_t kExecute = 0x8027;
constexpr uint16_t kPacketSize = 0x8028;  // "SQL.SETBUF"
constexpr uint16_t kLogin = 0x8029;
constexpr uint16_t kCancel = 0x802B;
constexpr uint16_t kDropPlan = 0x802C;  // below 27
constexpr uint16_t kInfo = 0x8030;
constexpr uint16_t kTransact = 0x8032;
constexpr uint16_t kGetConnectOption = 0x8033;
constexpr uint16_t kSetConnectOption = 0x8034;
constexpr uint16_t kParamText = 0x8035;  // send a parameter value (below 26)
constexpr uint16_t kOfferedVersion = 0x8036;
constexpr uint16_t kImageBlock = 0x8037;
constexpr uint16_t kOutParamText = 0x8038;  // read an output parameter: 'P', text, NUL (below 26)
constexpr uint16_t kFetch = 0x8039;         // `plan FE`, counted row form (from 26)
constexpr uint16_t kParam = 0x803A;         // send a parameter value (from 26)
constexpr uint16_t kOutParam = 0x803B;      // read an output parameter, counted (from 26)
// The XA verbs: open and close carry `rmid FE flags FE`; start to rollback and the link-down
// notice `rmid FE flags FE XidText FE FF`; recover `rmid FE flags FE count FE FF 00`.
constexpr uint16_t kXaOpen = 0x8050;
constexpr uint16_t kXaClose = 0x8051;
constexpr uint16_t kXaStart = 0x8052;
constexpr uint16_t kXaEnd = 0x8053;
constexpr uint16_t kXaPrepare = 0x8054;
constexpr uint16_t kXaCommit = 0x8055;
constexpr uint16_t kXaRollback = 0x8056;
constexpr uint16_t kXaRecover = 0x8057;
constexpr uint16_t kXaLinkDown = 0x8058;
constexpr uint16_t kSetStmtOption = 0x8061;
constexpr uint16_t kGetStmtOption = 0x8062;
constexpr uint16_t kAllocStmt = 0x8063;
constexpr uint16_t kPrepareOnPlan = 0x8064;  // `plan FE text FE FF` (27 with an access plan)
constexpr uint16_t kSetCursorName = 0x8065;
constexpr uint16_t kGetCursorName = 0x8066;
constexpr uint16_t kExtendedFetch = 0x8067;  // `plan FE type FE irow FE FF`
constexpr uint16_t kSetPos = 0x8068;         // `plan FE irow FE option FE FF`
constexpr uint16_t kNativeSql = 0x8069;
constexpr uint16_t kExecuteFirstRow = 0x806A;  // first row of a parameter array
constexpr uint16_t kExecuteNextRow = 0x806B;   // a later row of it
constexpr uint16_t kMoreResults = 0x806C;
constexpr uint16_t kClosePlan = 0x806D;  // close or drop an access plan (27)
}  // namespace HostFn

// The X/Open XA return codes and flags that travel in the XA verbs' text, the standard's
// values. An XA reply's data leads with the code in decimal.
namespace XaCode {
constexpr int32_t kOk = 0;
constexpr int32_t kReadOnly = 3;       // XA_RDONLY: the branch changed nothing and is gone
constexpr int32_t kAsync = -2;         // XAER_ASYNC
constexpr int32_t kRmError = -3;       // XAER_RMERR
constexpr int32_t kNoSuchXid = -4;     // XAER_NOTA
constexpr int32_t kInvalid = -5;       // XAER_INVAL
constexpr int32_t kProtocol = -6;      // XAER_PROTO
constexpr int32_t kRmFail = -7;        // XAER_RMFAIL: the resource manager cannot be reached
constexpr int32_t kDuplicateXid = -8;  // XAER_DUPID
// XA_RBBASE to XA_RBEND: the branch was rolled back; XA_RBROLLBACK the first of them.
constexpr int32_t kRollbackFirst = 100;
constexpr int32_t kRollbackLast = 107;
constexpr int32_t kRolledBack = kRollbackFirst;  // XA_RBROLLBACK
constexpr bool IsRollbackCode(int64_t code) {
    return code >= kRollbackFirst && code <= kRollbackLast;
}
// The codes a host may answer: -9 to 9 and the rollback codes 100 to 107.
constexpr bool IsHostCode(int64_t code) {
    return (code >= -9 && code <= 9) || IsRollbackCode(code);
}
}  // namespace XaCode

namespace XaFlag {
constexpr uint32_t kNone = 0;
constexpr uint32_t kJoin = 0x00200000;         // TMJOIN
constexpr uint32_t kEndRescan = 0x00800000;    // TMENDRSCAN
constexpr uint32_t kStartRescan = 0x01000000;  // TMSTARTRSCAN
constexpr uint32_t kSuccess = 0x04000000;      // TMSUCCESS
constexpr uint32_t kResume = 0x08000000;       // TMRESUME
constexpr uint32_t kFail = 0x20000000;         // TMFAIL: the branch may only be rolled back
constexpr uint32_t kOnePhase = 0x40000000;     // TMONEPHASE
constexpr uint32_t kAsync = 0x80000000;        // TMASYNC
}  // namespace XaFlag

// The XA standard's limit on each of an XID's two lengths.
constexpr int32_t kXidPartMax = 64;

// Reply classes, byte 0 of the reply status area.
namespace ReplyClass {
constexpr unsigned char kSuccess = 0, kInfo = 1, kError = 2, kNoData = 3;
}

// The level a host answers the login with (the driver's DbcRecord::ServerVersion). A host has
// everything of the levels below its own. Where one level brings several things, each thing
// the code asks about has its own name; the prepare request alone goes by the exact level.
namespace HostLevel {

// A login whose data source names no minimum level: a host that reports kMinimumDefaultFrom or
// more needs kMinimumDefault, an older one kMinimumOldest (so a host of level 10 is refused).
// A login to the XA server process needs kMinimumXa.
constexpr int16_t kMinimumOldest = 7;
constexpr int16_t kMinimumDefaultFrom = 10;
constexpr int16_t kMinimumDefault = 11;
constexpr int16_t kMinimumXa = 24;

// From 10: the catalog views are set apart from the tables (system tables), with the newer
// forms of the statistics and special-column queries over them; below it the host lists them
// among its tables.
constexpr int16_t kCatalogViewsHidden = 10;
// From 10: autocommit and isolation can be set.
constexpr int16_t kTransactionOptions = 10;
// The hosts from 10 to 17 call the precision column of their type view MAX_PRECISION.
constexpr int16_t kMaxPrecisionFrom = 10;
constexpr int16_t kMaxPrecisionTo = 17;

// From 23: catalog requests (and the type information by one) in place of SQL over the
// catalog views.
constexpr int16_t kCatalogRequests = 23;
// From 23: a prepare reply counts the statement's parameters and gives three more numbers per
// column; below it the driver counts the markers itself and sends every bound parameter.
constexpr int16_t kHostParamCount = 23;
// From 23: bit, date, time and timestamp values convert.
constexpr int16_t kBitDateTimeConversions = 23;
// From 23: the host answers for autocommit and isolation when asked.
constexpr int16_t kReadConnectOptions = 23;
// From 23 a host takes the new login form, so a data source that asks for this level or more
// never tries the old one.
constexpr int16_t kNewLoginOnly = 23;

// From 26: values travel counted (a decimal length, a separator byte, the bytes; a negative
// length is NULL) instead of as NUL-closed text: rows (RowFormOf), parameter values and
// output parameters.
constexpr int16_t kCountedValues = 26;
// From 26: binary values convert.
constexpr int16_t kBinaryConversions = 26;
// From 26: SQLProcedures and SQLProcedureColumns.
constexpr int16_t kProcedures = 26;
// Exactly 26: the prepare of the statement text in its newer form.
constexpr int16_t kPrepareNew = 26;

// From 27: scrollable cursors: extended fetch, set position, and the statement options of the
// cursor (rowset size, retrieve data, bookmarks, row-wise binding) kept by the host.
constexpr int16_t kScrollCursors = 27;
// Exactly 27: a prepare goes on the access plan the statement holds, which it keeps.
constexpr int16_t kPrepareOnPlan = 27;
// From 27: one request closes or drops an access plan.
constexpr int16_t kClosePlan = 27;
// From 27: parameter arrays, executed row by row.
constexpr int16_t kParamArrays = 27;
// From 27: native SQL.
constexpr int16_t kNativeSql = 27;
// From 27: more than one result per statement.
constexpr int16_t kMoreResults = 27;
// From 27: SQLPrimaryKeys, SQLForeignKeys, SQLTablePrivileges and SQLColumnPrivileges.
constexpr int16_t kKeysAndPrivileges = 27;

}  // namespace HostLevel
