#include "driver/result_description.h"

#include "driver/common/trace.h"
#include "driver/diagnostics.h"
#include "driver/fetch.h"
#include "driver/prepare.h"
#include "driver/transport.h"
#include "driver/wire_text.h"
#include "protocol/host_protocol.h"

#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <iterator>

namespace {

constexpr int kFirstTypeName = -10;
// Indexed by SQL type + 10; the empty entries are the types the host never reports.
constexpr const char* kTypeNameTable[] = {
    nullptr,  nullptr,       nullptr,  "BIT",  "TINYINT", "BIGINT",    "LONGVARBINARY", "VARBINARY",
    "BINARY", "LONGVARCHAR", nullptr,  "CHAR", "NUMERIC", "DECIMAL",   "INTEGER",       "SMALLINT",
    "FLOAT",  "REAL",        "DOUBLE", "DATE", "TIME",    "TIMESTAMP", "VARCHAR",
};
static_assert(std::size(kTypeNameTable) == 23, "types -10 to 12");

// How a type's length and display size follow from its precision p.
enum class SizeForm { Fixed, NumericPlus2, Precision, BinaryHex };

struct SizeRule {
    int16_t sqlType;
    SizeForm form;
    int32_t length;   // Fixed only
    int32_t display;  // Fixed only
};

constexpr SizeRule kSizeRules[] = {
    {SQL_BIT, SizeForm::Fixed, 1, 1},
    {SQL_TINYINT, SizeForm::Fixed, 1, 4},
    {SQL_SMALLINT, SizeForm::Fixed, 2, 6},
    {SQL_INTEGER, SizeForm::Fixed, 4, 11},
    {SQL_BIGINT, SizeForm::Fixed, 20, 20},
    {SQL_REAL, SizeForm::Fixed, 4, 13},
    {SQL_FLOAT, SizeForm::Fixed, 8, 22},
    {SQL_DOUBLE, SizeForm::Fixed, 8, 22},
    {SQL_NUMERIC, SizeForm::NumericPlus2, 0, 0},
    {SQL_DECIMAL, SizeForm::NumericPlus2, 0, 0},
    {SQL_CHAR, SizeForm::Precision, 0, 0},
    {SQL_VARCHAR, SizeForm::Precision, 0, 0},
    {SQL_LONGVARCHAR, SizeForm::Precision, 0, 0},
    {SQL_BINARY, SizeForm::BinaryHex, 0, 0},
    {SQL_VARBINARY, SizeForm::BinaryHex, 0, 0},
    {SQL_LONGVARBINARY, SizeForm::BinaryHex, 0, 0},
    {SQL_DATE, SizeForm::Fixed, 6, 10},
    {SQL_TIME, SizeForm::Fixed, 6, 8},
    {SQL_TIMESTAMP, SizeForm::Fixed, 16, 23},
};

const SizeRule* FindSizeRule(int16_t sqlType) {
    for (const SizeRule& rule : kSizeRules)
        if (rule.sqlType == sqlType) return &rule;
    return nullptr;
}

// The precision the host sent, read as the signed number it is on the wire.
int64_t SignedPrecision(uint32_t precision) { return static_cast<int32_t>(precision); }

// Names of the descriptors 0 to 18, for the detail lines.
constexpr const char* kDescriptorNames[] = {
    "Count",     "Name",          "Type",          "Length",     "Precision",
    "Scale",     "DisplaySize",   "Nullable",      "Unsigned",   "Money",
    "Updatable", "AutoIncrement", "CaseSensitive", "Searchable", "TypeName",
    "TableName", "OwnerName",     "QualifierName", "Label",
};
constexpr SQLUSMALLINT kDescriptorCount = std::size(kDescriptorNames);
static_assert(kDescriptorCount == SQL_COLUMN_LABEL + 1, "descriptors 0 to 18");

int64_t Nullability(uint32_t flags) {
    if (!(flags & ColFlag::kNullableKnown)) return SQL_NULLABLE_UNKNOWN;
    return flags & ColFlag::kNullable ? SQL_NULLABLE : SQL_NO_NULLS;
}

int64_t Updatability(uint32_t flags) {
    if (!(flags & ColFlag::kUpdatableKnown)) return SQL_ATTR_READWRITE_UNKNOWN;
    return flags & ColFlag::kUpdatable ? SQL_ATTR_WRITE : SQL_ATTR_READONLY;
}

int64_t Bit(uint32_t flags, uint32_t bit) { return flags & bit ? 1 : 0; }

// The description calls' shared checks: a statement with result columns and a column number
// within them (0 only where `allowZero`).
bool CheckColumn(StmtRecord* stmt, SQLUSMALLINT icol, bool allowZero, const char* api) {
    if (stmt->ColumnCount == 0) {
        stmt->StmtErrState = ErrState::k24000;
        if (TraceLevel >= 3) TraceMsg("%s: State=24000, no result columns", api);
        return false;
    }
    if (icol > stmt->ColumnCount || (icol == 0 && !allowZero)) {
        stmt->StmtErrState = ErrState::kS1002;
        if (TraceLevel >= 3)
            TraceMsg("%s: State=S1002, icol=%u, ColumnCount=%u", api, icol, stmt->ColumnCount);
        return false;
    }
    return true;
}

// A name or string attribute into the application's buffer of `max` bytes: whole with its NUL
// when it fits, else cut to max - 1 bytes and a NUL with 01004. A buffer length of 0 or less
// receives nothing and is a truncation like any other: the caller learns the full length.
SQLRETURN CopyCut(StmtRecord* stmt, std::string_view text, char* out, SQLSMALLINT max) {
    if (max > 0 && text.size() < static_cast<size_t>(max)) {
        std::memcpy(out, text.data(), text.size());
        out[text.size()] = '\0';
        return SQL_SUCCESS;
    }
    if (max > 0) {
        size_t room = static_cast<size_t>(max) - 1;
        std::memcpy(out, text.data(), room);
        out[room] = '\0';
    }
    stmt->StmtErrState = ErrState::k01004;
    return SQL_SUCCESS_WITH_INFO;
}

}  // namespace

const char* SqlTypeName(int16_t sqlType) {
    int index = sqlType - kFirstTypeName;
    if (index < 0 || index >= static_cast<int>(std::size(kTypeNameTable))) return nullptr;
    return kTypeNameTable[index];
}

bool ColumnLength(int16_t sqlType, uint32_t precision, int64_t* length) {
    const SizeRule* rule = FindSizeRule(sqlType);
    if (!rule) return false;
    int64_t p = SignedPrecision(precision);
    switch (rule->form) {
    case SizeForm::Fixed:
        *length = rule->length;
        break;
    case SizeForm::NumericPlus2:
        *length = p + 2;
        break;
    case SizeForm::Precision:
    case SizeForm::BinaryHex:
        *length = p;
        break;
    }
    return true;
}

bool ColumnDisplaySize(int16_t sqlType, uint32_t precision, int64_t* size) {
    const SizeRule* rule = FindSizeRule(sqlType);
    if (!rule) return false;
    int64_t p = SignedPrecision(precision);
    switch (rule->form) {
    case SizeForm::Fixed:
        *size = rule->display;
        break;
    case SizeForm::NumericPlus2:
        *size = p + 2;
        break;
    case SizeForm::Precision:
        *size = p;
        break;
    case SizeForm::BinaryHex:
        *size = p * 2;
        break;  // two hexadecimal digits a byte
    }
    return true;
}

SQLRETURN NumResultCols(StmtRecord* stmt, SQLSMALLINT* pccol) {
    if (stmt->StmtState < StmtState::kPrepared)
        return FailStmt(stmt, ErrState::kS1010, "SQLNumResultCols: State=S1010, StmtState<2 (=%d)",
                        static_cast<int>(stmt->StmtState));
    if (pccol) *pccol = static_cast<SQLSMALLINT>(stmt->ColumnCount);
    if (IsTraceDetail()) TraceMsg("SQLNumResultCols: ColumnCount=%u", stmt->ColumnCount);
    return SQL_SUCCESS;
}

SQLRETURN DescribeCol(StmtRecord* stmt, SQLUSMALLINT icol, SQLCHAR* szColName,
                      SQLSMALLINT cbColNameMax, SQLSMALLINT* pcbColName, SQLSMALLINT* pfSqlType,
                      SQLULEN* pcbColDef, SQLSMALLINT* pibScale, SQLSMALLINT* pfNullable) {
    if (!CheckColumn(stmt, icol, false, "SQLDescribeCol")) return SQL_ERROR;
    const COLUMN& column = stmt->lpColumns[icol];
    std::string_view name = ColumnText(stmt, column.szColName);
    if (pcbColName) *pcbColName = static_cast<SQLSMALLINT>(std::min<size_t>(name.size(), SHRT_MAX));
    if (pfSqlType) *pfSqlType = column.iColSqlType;
    if (pcbColDef) *pcbColDef = static_cast<SQLULEN>(SignedPrecision(column.iColPrecision));
    if (pibScale) *pibScale = static_cast<SQLSMALLINT>(column.iColScale);
    if (pfNullable) *pfNullable = static_cast<SQLSMALLINT>(Nullability(column.iColFlags));
    if (IsTraceDetail())
        TraceMsg("SQLDescribeCol: Name=%.*s, SqlType=%d, Precision=%ld, Scale=%u, Flags=%08X",
                 static_cast<int>(name.size()), name.data(), column.iColSqlType,
                 static_cast<long>(SignedPrecision(column.iColPrecision)), column.iColScale,
                 column.iColFlags);
    if (!szColName) return SQL_SUCCESS;
    return CopyCut(stmt, name, reinterpret_cast<char*>(szColName), cbColNameMax);
}

SQLRETURN RtnStrAttr(StmtRecord* stmt, std::string_view text, void* rgbDesc, SQLSMALLINT cbDescMax,
                     SQLSMALLINT* pcbDesc) {
    if (!rgbDesc) return FailStmt(stmt, ErrState::kS1000, "RtnStrAttr: State=S1000, general error");
    if (pcbDesc) *pcbDesc = static_cast<SQLSMALLINT>(std::min<size_t>(text.size(), SHRT_MAX));
    return CopyCut(stmt, text, static_cast<char*>(rgbDesc), cbDescMax);
}

SQLRETURN ColAttributes(StmtRecord* stmt, SQLUSMALLINT icol, SQLUSMALLINT fDescType, void* rgbDesc,
                        SQLSMALLINT cbDescMax, SQLSMALLINT* pcbDesc, SQLLEN* pfDesc) {
    if (stmt->ColumnCount == 0 || icol > stmt->ColumnCount) {
        CheckColumn(stmt, icol, true, "SQLColAttributes");
        return SQL_ERROR;
    }
    if (fDescType >= kDescriptorCount)
        return FailStmt(stmt, ErrState::kS1091, "SQLColAttributes: State=S1091, fDescType=%u",
                        fDescType);
    if (!CheckColumn(stmt, icol, fDescType == SQL_COLUMN_COUNT, "SQLColAttributes"))
        return SQL_ERROR;
    const char* label = kDescriptorNames[fDescType];

    auto number = [&](int64_t value) {
        if (pfDesc) *pfDesc = static_cast<SQLLEN>(value);
        if (IsTraceDetail()) TraceMsg("SQLColAttributes: %s=%ld", label, static_cast<long>(value));
        return static_cast<SQLRETURN>(SQL_SUCCESS);
    };
    auto text = [&](std::string_view value) {
        if (IsTraceDetail())
            TraceMsg("SQLColAttributes: %s=%.*s", label, static_cast<int>(value.size()),
                     value.data());
        return RtnStrAttr(stmt, value, rgbDesc, cbDescMax, pcbDesc);
    };
    if (fDescType == SQL_COLUMN_COUNT) return number(stmt->ColumnCount);

    const COLUMN& column = stmt->lpColumns[icol];
    uint32_t flags = column.iColFlags;
    int64_t size = 0;
    switch (fDescType) {
    case SQL_COLUMN_NAME:
        return text(ColumnText(stmt, column.szColName));
    case SQL_COLUMN_TYPE:
        return number(column.iColSqlType);
    // A type the table does not know has no length the driver could vouch for.
    case SQL_COLUMN_LENGTH:
        return number(ColumnLength(column.iColSqlType, column.iColPrecision, &size) ? size : 0);
    case SQL_COLUMN_PRECISION:
        return number(SignedPrecision(column.iColPrecision));
    case SQL_COLUMN_SCALE:
        return number(static_cast<int16_t>(column.iColScale));
    case SQL_COLUMN_DISPLAY_SIZE:
        return number(ColumnDisplaySize(column.iColSqlType, column.iColPrecision, &size) ? size
                                                                                         : 0);
    case SQL_COLUMN_NULLABLE:
        return number(Nullability(flags));
    case SQL_COLUMN_UNSIGNED:
        return number(Bit(flags, ColFlag::kUnsigned));
    case SQL_COLUMN_MONEY:
        return number(Bit(flags, ColFlag::kMoney));
    case SQL_COLUMN_UPDATABLE:
        return number(Updatability(flags));
    case SQL_COLUMN_AUTO_INCREMENT:
        return number(Bit(flags, ColFlag::kAutoIncrement));
    case SQL_COLUMN_CASE_SENSITIVE:
        return number(Bit(flags, ColFlag::kCaseSensitive));
    case SQL_COLUMN_SEARCHABLE:
        return number((flags >> ColFlag::kSearchableShift) & 3);
    case SQL_COLUMN_TYPE_NAME: {
        const char* name = SqlTypeName(column.iColSqlType);
        if (!name) {
            if (IsTraceDetail())
                TraceMsg("SQLColAttributes: TypeName unknown for type %d", column.iColSqlType);
            return SQL_SUCCESS;
        }
        return text(name);
    }
    case SQL_COLUMN_TABLE_NAME:
        return text(ColumnText(stmt, column.szColTable));
    case SQL_COLUMN_OWNER_NAME:
        return text(ColumnText(stmt, column.szColOwner));
    case SQL_COLUMN_QUALIFIER_NAME:
        return text("");
    case SQL_COLUMN_LABEL:
        return text(ColumnText(stmt, column.szColLabel));
    default:
        return SQL_SUCCESS;  // every descriptor below the count is handled above
    }
}

SQLRETURN RowCount(StmtRecord* stmt, SQLLEN* pcrow) {
    DbcRecord* dbc = stmt->lpdbc;
    // A statement outlives its connection's session; its result went with the session.
    if (dbc->Session == 0)
        return FailStmt(stmt, ErrState::k08003, "SQLRowCount: State=08003, connection not open");
    // Never executed, or its plan released by a cancel: the host knows no plan 0.
    if (stmt->AccessPlan == 0)
        return FailStmt(stmt, ErrState::kS1010, "SQLRowCount: State=S1010, no access plan");
    RequestWriter body(dbc->lpSendBuf, dbc->SendBufSize);
    body.Number(stmt->AccessPlan);
    TripResult trip = StmtRoundTrip(stmt, HostFn::kRowCount, body.Length(), ReplyInto::Connection,
                                    {.api = "SQLRowCount"});
    if (trip.failed != TripStep::None) return SQL_ERROR;
    ReplyReader reply(dbc->lpRecvBuf, ReplyLength(dbc));
    stmt->RowCount = LeadingInt(reply.Until(std::string_view("\0\xFE", 2)));
    // The host's -1 (count unknown) must reach the application as -1, not as 4294967295.
    if (pcrow) *pcrow = static_cast<SQLLEN>(stmt->RowCount);
    if (IsTraceDetail()) TraceMsg("SQLRowCount: RowCount=%ld", static_cast<long>(stmt->RowCount));
    return SQL_SUCCESS;
}

SQLRETURN MoreResults(StmtRecord* stmt) {
    DbcRecord* dbc = stmt->lpdbc;
    // A host below level 27 runs one result per statement, so there never is a further one.
    // Applications ask after every statement and loop until they hear "no more": an error
    // here would keep them asking for ever.
    if (dbc->ServerVersion < HostLevel::kMoreResults) {
        if (IsTraceDetail())
            TraceMsg("SQLMoreResults: no further results before host level %d (ServerVersion=%d)",
                     HostLevel::kMoreResults, dbc->ServerVersion);
        return SQL_NO_DATA_FOUND;
    }
    // Without a plan there is no result, let alone a further one; the host knows no plan 0.
    if (stmt->AccessPlan == 0) {
        if (IsTraceDetail()) TraceMsg("SQLMoreResults: no access plan, no further results");
        return SQL_NO_DATA_FOUND;
    }
    // A reply still arriving for a fetch must be fetched first: a request now would take
    // its place on the connection.
    if (stmt->RecvPending || dbc->lpPendingStmt)
        return FailStmt(stmt, ErrState::kS1010, "SQLMoreResults: State=S1010, a reply is pending");
    RequestWriter body(dbc->lpSendBuf, dbc->SendBufSize);
    body.Number(stmt->AccessPlan);
    // Only a plain success announces a further result: a warning reply is a failure, whose
    // diagnostic the receive left on the statement.
    TripResult trip =
        StmtRoundTrip(stmt, HostFn::kMoreResults, body.Length(), ReplyInto::Connection,
                      {.api = "SQLMoreResults", .accepted = ReplyAccepted::SuccessOrNoData});
    if (trip.failed != TripStep::None) return SQL_ERROR;
    if (trip.rc == SQL_NO_DATA_FOUND) return SQL_NO_DATA_FOUND;
    // Rows of the finished result left in the buffer are not the next result's.
    ForgetResultRows(stmt);
    return SQL_SUCCESS;
}
