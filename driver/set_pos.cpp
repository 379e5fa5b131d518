#include "driver/set_pos.h"

#include "driver/common/process_state.h"
#include "driver/common/thread_block.h"
#include "driver/common/trace.h"
#include "driver/convert.h"
#include "driver/cursor_names.h"
#include "driver/diagnostics.h"
#include "driver/execute.h"
#include "driver/fetch.h"
#include "driver/handle_alloc.h"
#include "driver/parameters.h"
#include "driver/prepare.h"
#include "driver/transport.h"
#include "driver/wire_text.h"
#include "protocol/host_protocol.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// The 0x8068 option field.
constexpr int32_t kPositionOnly = 0;
constexpr int32_t kPositionRefresh = 1;

bool IsPlainNameStart(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool IsPlainNameChar(char c) { return IsPlainNameStart(c) || (c >= '0' && c <= '9'); }

// The host's row number field is a signed 32-bit number; SetPos refuses rows beyond it.
int32_t RowField(SQLSETPOSIROW irow) { return static_cast<int32_t>(irow); }

// Positions the host's cursor on `irow` of the last rowset (or refreshes it). The reply says
// nothing the driver reads: it goes to the connection's buffer, so the rows of the rowset in
// the statement's row buffer stay where a later SQLGetData or block fetch expects them.
int16_t PositionOnHost(StmtRecord* stmt, SQLSETPOSIROW irow, int32_t option, bool mayReturnEarly) {
    DbcRecord* dbc = stmt->lpdbc;
    if (!stmt->RecvPending) {
        RequestWriter body(dbc->lpSendBuf, dbc->SendBufSize);
        body.Number(stmt->AccessPlan).Number(RowField(irow)).Number(option).Byte(kRequestEnd);
        if (SendStmtRequest(stmt, HostFn::kSetPos, body.Length()) != SQL_SUCCESS) {
            if (TraceLevel >= 3) TraceMsg("SQLSetPos: send failed");
            return SQL_ERROR;
        }
        ExpectReply(dbc, HostFn::kSetPos);
    }
    int16_t rc = mayReturnEarly ? VelmAsyncReceiveFetch(stmt, ReplyInto::Connection)
                                : VelmAsyncReceive(stmt, ReplyInto::Connection);
    if (rc == SQL_ERROR && TraceLevel >= 3) TraceMsg("SQLSetPos: Receive Error=%d", rc);
    return rc;
}

// The second statement through which a row is written: dropped on every way out, after its
// diagnostics were taken over.
class InnerStatement {
public:
    explicit InnerStatement(StmtRecord* outer) : outer_(outer) {}
    ~InnerStatement() {
        if (inner_) FreeStmt(inner_, SQL_DROP);
    }
    InnerStatement(const InnerStatement&) = delete;
    InnerStatement& operator=(const InnerStatement&) = delete;

    bool Allocate() {
        DbcRecord* dbc = outer_->lpdbc;
        SQLHSTMT handle = SQL_NULL_HSTMT;
        if (AllocStmt(dbc, &handle) != SQL_SUCCESS) {
            // The allocation stores its failure on the connection; the application asks the
            // statement.
            outer_->StmtErrState = dbc->DbcErrState ? dbc->DbcErrState : ErrState::kS1001;
            dbc->DbcErrState = 0;
            return false;
        }
        inner_ = static_cast<StmtRecord*>(handle);
        // The row must be written before SQLSetPos returns: no SQL_STILL_EXECUTING from inside.
        inner_->AsyncEnable = 0;
        inner_->QueryTimeout = outer_->QueryTimeout;
        return true;
    }
    StmtRecord* get() const { return inner_; }

    // The application sees only its own statement: whatever the second one stored (a host
    // error with its number, a network status, a driver code) moves over.
    void TakeDiagnostics() {
        if (!inner_->StmtErrState && !inner_->StmtServerErr && !inner_->StmtLnkErr) return;
        outer_->StmtErrState = inner_->StmtErrState;
        outer_->StmtServerErr = inner_->StmtServerErr;
        outer_->StmtLnkErr = inner_->StmtLnkErr;
        inner_->StmtErrState = inner_->StmtServerErr = inner_->StmtLnkErr = 0;
    }

private:
    StmtRecord* outer_;
    StmtRecord* inner_ = nullptr;
};

// A reply left pending by SQL_STILL_EXECUTING is continued only by a call of its own kind: a
// positioning call goes on with its set-position reply (received into the connection's
// buffer), never with a fetch reply still arriving for the row buffer.
bool OtherReplyPending(const StmtRecord* stmt, SQLUSMALLINT fOption) {
    bool positioning = fOption == SQL_POSITION || fOption == SQL_REFRESH;
    return stmt->RecvPending && !(positioning && OwnReplyPendingInto(stmt, ReplyInto::Connection));
}

// The C type a bound column's buffer holds.
int16_t BoundCType(const COLUMN& column) {
    return column.fCType == SQL_C_DEFAULT ? DefaultCTypeOf(column.iColSqlType) : column.fCType;
}

// The length a value is sent with: the application's indicator, kept inside the buffer. A
// character value whose indicator does not fit the buffer (cut by the fetch, or
// SQL_NO_TOTAL) is taken up to its NUL within the buffer; a binary one to the buffer's end.
// Data at execution cannot be asked for inside SQLSetPos, so those indicators read as the
// value in the buffer too.
SQLLEN ValueLength(const COLUMN& column, const SQLLEN* indicator) {
    if (indicator && *indicator == SQL_NULL_DATA) return SQL_NULL_DATA;
    SQLLEN room = column.cbValueMax > 0 ? column.cbValueMax : 0;
    int16_t cType = BoundCType(column);
    if (cType == SQL_C_CHAR) {
        if (room == 0) return 0;
        if (!indicator || *indicator < 0 || *indicator >= room) return SQL_NTS;
        return *indicator;
    }
    if (cType == SQL_C_BINARY) {
        if (!indicator || *indicator < 0) return room;
        return std::min(*indicator, room);
    }
    // A fixed-size value's length is its type's; only NULL matters.
    return 0;
}

struct WrittenColumn {
    uint16_t icol;
    SQLLEN length;  // what the parameter's indicator points at during the execute
};

class SetPosition {
public:
    SetPosition(StmtRecord* stmt, SQLSETPOSIROW irow, SQLUSMALLINT option)
        : stmt_(stmt), irow_(irow), option_(option) {}

    SQLRETURN Run();

private:
    int16_t CheckColumns();
    int16_t BuildText();
    int16_t ReadCursorName();
    int16_t WriteRow(InnerStatement& inner, uint32_t row);

    StmtRecord* stmt_;
    SQLSETPOSIROW irow_;
    SQLUSMALLINT option_;
    std::vector<WrittenColumn> written_;
    std::string text_;
};

// Every result column must come from the table of column 1, and every name must be writable;
// both are settled before anything is sent.
int16_t SetPosition::CheckColumns() {
    if (stmt_->ColumnCount == 0 || !stmt_->lpColumns ||
        stmt_->ColumnArraySize <= stmt_->ColumnCount)
        return FailStmt(stmt_, ErrState::k24000, "SQLSetPos: State=24000, no result columns");
    std::string_view table = ColumnText(stmt_, stmt_->lpColumns[1].szColTable);
    for (uint16_t i = 1; i <= stmt_->ColumnCount; ++i) {
        const COLUMN& column = stmt_->lpColumns[i];
        // A row made of several tables' columns has no single table row to write: the driver
        // cannot do that, which is what S1C00 says, rather than a fault of the request.
        if (ColumnText(stmt_, column.szColTable) != table)
            return FailStmt(stmt_, ErrState::kS1C00,
                            "SQLSetPos: State=S1C00, columns of more than one table");
        if (option_ != SQL_DELETE && column.fCType != 0 && column.rgbValue)
            written_.push_back({i, 0});
    }
    if (option_ != SQL_DELETE && written_.empty())
        return FailStmt(stmt_, ErrState::k21S02,
                        "SQLSetPos: State=21S02, no bound column to write");
    return SQL_SUCCESS;
}

// The statement text, built as long as the names need. Values are always markers.
int16_t SetPosition::BuildText() {
    std::string_view table = ColumnText(stmt_, stmt_->lpColumns[1].szColTable);
    std::string& t = text_;
    auto name = [&](std::string_view what) {
        if (AppendSqlName(what, &t)) return true;
        if (TraceLevel >= 3)
            TraceMsg("SQLSetPos: State=S1C00, name %s cannot be written",
                     TraceStr(what.data(), static_cast<int32_t>(what.size())));
        return false;
    };
    bool ok = true;
    switch (option_) {
    case SQL_UPDATE:
        t = "UPDATE ";
        ok = name(table);
        t += " SET ";
        for (size_t k = 0; ok && k < written_.size(); ++k) {
            if (k) t += ", ";
            ok = name(ColumnText(stmt_, stmt_->lpColumns[written_[k].icol].szColName));
            t += " = ?";
        }
        break;
    case SQL_DELETE:
        t = "DELETE FROM ";
        ok = name(table);
        break;
    default:  // SQL_ADD
        t = "INSERT INTO ";
        ok = name(table);
        t += " (";
        for (size_t k = 0; ok && k < written_.size(); ++k) {
            if (k) t += ", ";
            ok = name(ColumnText(stmt_, stmt_->lpColumns[written_[k].icol].szColName));
        }
        t += ") VALUES (";
        for (size_t k = 0; k < written_.size(); ++k) t += k ? ", ?" : "?";
        t += ")";
        break;
    }
    if (!ok) return FailStmt(stmt_, ErrState::kS1C00);
    return SQL_SUCCESS;
}

// The name of the cursor whose current row the statement names, as the host has it now. It
// is not kept in szCursorName: that holds only a name the application set, which a new plan
// is given again, and the host's default name belongs to the plan it was read from.
int16_t SetPosition::ReadCursorName() {
    SQLSMALLINT length = 0;
    char name[kMaxCursorName + 1] = {};
    int16_t rc = GetCursorName(stmt_, reinterpret_cast<SQLCHAR*>(name), sizeof name, &length);
    if (rc == SQL_ERROR) return rc;
    // A cut name would name another cursor, or none.
    if (rc != SQL_SUCCESS)
        return FailStmt(stmt_, ErrState::k34000,
                        "SQLSetPos: State=34000, cursor name longer than 18");
    std::string_view cursor(name, strnlen(name, sizeof name));
    text_ += " WHERE CURRENT OF ";
    if (!AppendSqlName(cursor, &text_))
        return FailStmt(stmt_, ErrState::k34000,
                        "SQLSetPos: State=34000, cursor name cannot be written");
    return SQL_SUCCESS;
}

// One row (1-based in the rowset): the host's cursor placed on it, then the statement run
// with that row's values. The host resolves "current of" when the text is prepared, so each
// row prepares again after its positioning.
int16_t SetPosition::WriteRow(InnerStatement& inner, uint32_t row) {
    if (option_ != SQL_ADD) {
        int16_t rc = PositionOnHost(stmt_, row, kPositionOnly, false);
        if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) return rc;
    }
    StmtRecord* second = inner.get();
    const auto* sql = reinterpret_cast<const SQLCHAR*>(text_.c_str());
    auto sqlLength = static_cast<SQLINTEGER>(text_.size());
    if (IsTraceDetail()) TraceMsg("SQLSetPos: row %u: %s", row, text_.c_str());
    int16_t rc;
    if (option_ == SQL_DELETE) {
        rc = DoExecDirect(second, sql, sqlLength);
    } else {
        rc = DoPrepare(second, sql, sqlLength);
        if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) {
            // The values of row `row`, read as a block fetch addresses the rowset buffers.
            int32_t flags = stmt_->StmtFlags;
            uint16_t rowsetRow = stmt_->RowsetRow;
            stmt_->StmtFlags |= kRowsetAddressing;
            stmt_->RowsetRow = static_cast<uint16_t>(row - 1);
            for (size_t k = 0; k < written_.size(); ++k) {
                const COLUMN& column = stmt_->lpColumns[written_[k].icol];
                written_[k].length = ValueLength(column, GetRowLengthPtr(stmt_, &column));
                int16_t bound = BindParameter(
                    second, static_cast<SQLUSMALLINT>(k + 1), SQL_PARAM_INPUT, column.fCType,
                    column.iColSqlType, column.iColPrecision,
                    static_cast<SQLSMALLINT>(column.iColScale), GetRowValuePtr(stmt_, &column),
                    column.cbValueMax, &written_[k].length);
                if (bound != SQL_SUCCESS && bound != SQL_SUCCESS_WITH_INFO) {
                    rc = bound;
                    break;
                }
            }
            stmt_->StmtFlags = flags;
            stmt_->RowsetRow = rowsetRow;
            if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) rc = DoExecute(second);
        }
    }
    inner.TakeDiagnostics();
    return rc;
}

SQLRETURN SetPosition::Run() {
    // Rows of the rowset buffers exist up to the size of the rowset the last fetch filled
    // (an added row up to the rowset size the application has set for its new rows); irow 0
    // names all of them. The status array holds the fetched rows only.
    uint32_t fetched = std::max<uint32_t>(stmt_->FetchedRowsetSize, 1);
    uint32_t rowset = option_ == SQL_ADD
                          ? (stmt_->RowSetSize > 0 ? static_cast<uint32_t>(stmt_->RowSetSize) : 1)
                          : fetched;
    if (irow_ > rowset)
        return FailStmt(stmt_, ErrState::kS1107, "SQLSetPos: State=S1107, irow beyond the rowset");
    if (CheckColumns() != SQL_SUCCESS || BuildText() != SQL_SUCCESS) return SQL_ERROR;
    if (option_ != SQL_ADD && ReadCursorName() != SQL_SUCCESS) return SQL_ERROR;

    InnerStatement inner(stmt_);
    if (!inner.Allocate()) return SQL_ERROR;
    uint32_t first = irow_ == 0 ? 1 : static_cast<uint32_t>(irow_);
    uint32_t last = irow_ == 0 ? rowset : first;
    int16_t result = SQL_SUCCESS;
    for (uint32_t row = first; row <= last; ++row) {
        uint16_t* status = stmt_->rgfRowStatus && row <= stmt_->FetchedRowsetSize
                               ? &stmt_->rgfRowStatus[row - 1]
                               : nullptr;
        // A whole-rowset update or delete passes over rows the fetch did not fill and rows
        // already deleted.
        if (irow_ == 0 && option_ != SQL_ADD && status &&
            (*status == SQL_ROW_NOROW || *status == SQL_ROW_DELETED))
            continue;
        int16_t rc = WriteRow(inner, row);
        if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) {
            result = rc;
            break;
        }
        if (rc == SQL_SUCCESS_WITH_INFO) result = rc;
        if (status && option_ == SQL_UPDATE) *status = SQL_ROW_UPDATED;
        if (status && option_ == SQL_DELETE) *status = SQL_ROW_DELETED;
    }
    // The second statement's calls recorded their own numbers.
    LastAPI = SQL_API_SQLSETPOS;
    return result;
}

}  // namespace

bool AppendSqlName(std::string_view name, std::string* out) {
    if (name.empty()) return false;
    bool plain = IsPlainNameStart(name.front());
    for (char c : name) {
        auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F || b == kFieldEnd || b == kRequestEnd) return false;
        plain = plain && IsPlainNameChar(c);
    }
    if (plain) {
        out->append(name);
        return true;
    }
    out->push_back('"');
    for (char c : name) {
        if (c == '"') out->push_back('"');
        out->push_back(c);
    }
    out->push_back('"');
    return true;
}

SQLRETURN SetPos(StmtRecord* stmt, SQLSETPOSIROW irow, SQLUSMALLINT fOption, SQLUSMALLINT fLock) {
    if (stmt->lpdbc->ServerVersion < HostLevel::kScrollCursors)
        return FailStmt(stmt, ErrState::kS1C00, "SQLSetPos: State=S1C00, host level below 27");
    if (fOption > SQL_ADD)
        return FailStmt(stmt, ErrState::kS1009, "SQLSetPos: State=S1009, Invalid fOption");
    if (fLock != SQL_LOCK_NO_CHANGE)
        return FailStmt(stmt, ErrState::k42000, "SQLSetPos: State=42000, Unsupported Lock Type");
    if (OtherReplyPending(stmt, fOption))
        return FailStmt(stmt, ErrState::kS1010, "SQLSetPos: State=S1010, another reply is pending");
    // Sent as another row, it would position the host's cursor elsewhere.
    if (irow > static_cast<SQLSETPOSIROW>(INT32_MAX))
        return FailStmt(stmt, ErrState::kS1107, "SQLSetPos: State=S1107, irow beyond 32 bits");
    if (stmt->lpdbc->Session == 0)
        return FailStmt(stmt, ErrState::k08003, "SQLSetPos: State=08003, connection not open");
    // Without a plan (never executed, cancelled) there is no cursor to move.
    if (stmt->AccessPlan == 0)
        return FailStmt(stmt, ErrState::k24000, "SQLSetPos: State=24000, no open cursor");
    if (fOption == SQL_POSITION || fOption == SQL_REFRESH) {
        int16_t rc = PositionOnHost(
            stmt, irow, fOption == SQL_REFRESH ? kPositionRefresh : kPositionOnly, true);
        // SQLGetData reads the row the host's cursor now stands on.
        if ((rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) && irow != 0)
            PlaceRowsetRow(stmt, static_cast<uint32_t>(irow));
        return rc;
    }
    SetPosition operation(stmt, irow, fOption);
    return operation.Run();
}
