// What the driver and the host emulator say to each other, named once for both sides: the
// host levels. Data only: the emulator includes it without linking the driver.
#pragma once

#include <cstdint>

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
