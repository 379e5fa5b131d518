#include "driver/fetch.h"

#include "driver/common/trace.h"
#include "driver/convert.h"
#include "driver/diagnostics.h"
#include "driver/execute.h"
#include "driver/prepare.h"
#include "driver/row_format.h"
#include "driver/transport.h"
#include "driver/wire_text.h"
#include "protocol/host_protocol.h"

namespace {

// The limit the driver assumes when the host gave none.
constexpr uint32_t kDefaultMaxCols = 255;

COLUMN* Column(StmtRecord* stmt, uint16_t icol) { return &stmt->lpColumns[icol]; }

// Whether SQLFetch has a result to ask the host about. A statement not executed since it was
// allocated or prepared is out of sequence; an executed one whose plan a cancel released has
// no cursor left. Either way nothing is sent: the host knows no plan 0.
bool HasResultToFetch(StmtRecord* stmt) {
    // A statement outlives its connection's session; its result went with the session.
    if (stmt->lpdbc->Session == 0) {
        FailStmt(stmt, ErrState::k08003, "SQLFetch: State=08003, connection not open");
        return false;
    }
    if (stmt->StmtState < StmtState::kPrepared || stmt->PreparedOnly) {
        FailStmt(stmt, ErrState::kS1010, "SQLFetch: State=S1010, statement not executed");
        return false;
    }
    if (stmt->AccessPlan == 0) {
        FailStmt(stmt, ErrState::k24000, "SQLFetch: State=24000, no access plan");
        return false;
    }
    return true;
}

// A reply still arriving for this statement is a fetch's only when it goes to the row buffer:
// an SQLSetPos reply goes to the connection's buffer and is finished by SQLSetPos alone.
bool SetPosReplyPending(StmtRecord* stmt, const char* api) {
    if (!OwnReplyPendingInto(stmt, ReplyInto::Connection)) return false;
    FailStmt(stmt, ErrState::kS1010, "%s: State=S1010, a set-position reply is pending", api);
    return true;
}

// The row buffer is being refilled or its rows were given up: no column may read a value of
// it any more, and no partial read goes on.
void ForgetRows(StmtRecord* stmt) {
    stmt->RowsInBuf = 0;
    stmt->iRowsLeftInBuffer = 0;
    stmt->lpRowPos = nullptr;
    stmt->RowDataLength = 0;
    stmt->DataRemining = 0;
    stmt->LastAccessedCol = 0;
    stmt->RowsetRows = 0;
    for (uint16_t i = 0; stmt->lpColumns && i < stmt->ColumnArraySize; ++i)
        PlaceColumnValue(&stmt->lpColumns[i], nullptr);
}

int16_t Malformed(StmtRecord* stmt, const char* api, const char* what) {
    ForgetRows(stmt);
    return FailStmt(stmt, ErrState::k08S01, "%s: %s", api, what);
}

// Counts fetch calls for the detail trace; 0 is kept for "no row fetched since execution",
// which SQLGetData and the value reader rely on.
void CountFetch(StmtRecord* stmt) {
    if (++stmt->CurrentRow == 0) stmt->CurrentRow = 1;
}

// The host's warning on a reply that carried rows, kept over the conversions' own codes.
struct HostWarning {
    bool present = false;
    int32_t errState = 0;
    int32_t serverErr = 0;
};

// What became of one row: its conversions' result, or a malformed row.
struct RowOutcome {
    bool malformed = false;
    int16_t rc = SQL_SUCCESS;
};

// Places every value of the row under the reader (every column gets its lpColData, also those
// after a failed conversion) and steps past the row end. False for a row that does not lie
// whole in the received data.
bool PlaceRow(StmtRecord* stmt, RowReader* reader) {
    for (uint16_t icol = 1; icol <= stmt->ColumnCount; ++icol) {
        RowValue value;
        if (!reader->NextValue(&value)) return false;
        PlaceColumnValue(Column(stmt, icol), const_cast<unsigned char*>(value.start), value.bytes,
                         value.isNull);
    }
    return reader->EndRow();
}

// Places the row under the reader, then converts the bound columns. A malformed row has
// nothing of it converted.
RowOutcome ReadRow(StmtRecord* stmt, RowReader* reader) {
    RowOutcome outcome;
    if (!PlaceRow(stmt, reader)) {
        outcome.malformed = true;
        return outcome;
    }
    for (uint16_t icol = 1; icol <= stmt->ColumnCount; ++icol) {
        COLUMN* column = Column(stmt, icol);
        if (!column->rgbValue) continue;
        int16_t rc = ConvVelmToC(stmt, column, column->fCType);
        if (IsTraceDetail()) TraceMsg("Fetch: icol=%u converted, rc=%d", icol, rc);
        if (rc == SQL_ERROR) {
            outcome.rc = SQL_ERROR;
            return outcome;
        }
        if (rc == SQL_SUCCESS_WITH_INFO) outcome.rc = SQL_SUCCESS_WITH_INFO;
    }
    return outcome;
}

RowReader ReaderAtRowPos(StmtRecord* stmt) {
    size_t position = static_cast<size_t>(stmt->lpRowPos - stmt->lpRowBuf);
    return RowReader(stmt->lpRowBuf, stmt->RowDataLength, position,
                     RowFormOf(stmt->lpdbc->ServerVersion));
}

// The fetch reply in the row buffer has ended the result: the output parameters come now.
int16_t EndOfResult(StmtRecord* stmt, const char* api) {
    ForgetRows(stmt);
    if (IsTraceDetail()) TraceMsg("%s: end of result, fetching output parameters", api);
    return GetOutParams(stmt) == SQL_ERROR ? SQL_ERROR : SQL_NO_DATA_FOUND;
}

// Reads the start of a freshly received reply: *rows is the counted form's row count, or 1
// while the text form has a row. False for a malformed start.
bool StartReply(StmtRecord* stmt, int32_t* rows) {
    RowForm form = RowFormOf(stmt->lpdbc->ServerVersion);
    if (stmt->RowDataLength < kRowHeaderLength) return false;
    RowReader reader(stmt->lpRowBuf, stmt->RowDataLength, kRowHeaderLength, form);
    if (form == RowForm::Counted) {
        if (!reader.ReadRowCount(rows)) return false;
    } else {
        *rows = reader.AtReplyEnd() ? 0 : 1;
    }
    stmt->lpRowPos = stmt->lpRowBuf + reader.Position();
    return true;
}

// Before a reply lands in the row buffer: the rows and values of the last one are gone.
void AwaitReply(StmtRecord* stmt) {
    if (!stmt->RecvPending) ForgetRows(stmt);
}

void KeepHostWarning(StmtRecord* stmt, int16_t rc, HostWarning* warning) {
    if (rc != SQL_SUCCESS_WITH_INFO) return;
    warning->present = true;
    warning->errState = stmt->StmtErrState;
    warning->serverErr = stmt->StmtServerErr;
}

int16_t WithHostWarning(StmtRecord* stmt, int16_t rc, const HostWarning& warning) {
    if (!warning.present || rc == SQL_ERROR) return rc;
    stmt->StmtErrState = warning.errState;
    stmt->StmtServerErr = warning.serverErr;
    return SQL_SUCCESS_WITH_INFO;
}

}  // namespace

void ForgetResultRows(StmtRecord* stmt) {
    ForgetRows(stmt);
    stmt->CurrentRow = 0;
    stmt->RowBufGrown = 0;
}

bool PlaceRowsetRow(StmtRecord* stmt, uint32_t row) {
    if (row == 0 || row > stmt->RowsetRows || stmt->ColumnArraySize <= stmt->ColumnCount)
        return false;
    stmt->DataRemining = 0;
    stmt->LastAccessedCol = 0;
    RowReader reader(stmt->lpRowBuf, stmt->RowDataLength, stmt->RowsetStart,
                     RowFormOf(stmt->lpdbc->ServerVersion));
    // The rows were read whole by the block fetch.
    for (uint32_t r = 1; r <= row; ++r)
        if (!PlaceRow(stmt, &reader)) return false;
    return true;
}

uint32_t BindColumnLimit(const StmtRecord* stmt) {
    return stmt->MaxCols > 0 ? static_cast<uint32_t>(stmt->MaxCols) : kDefaultMaxCols;
}

int16_t BindCol(StmtRecord* stmt, SQLUSMALLINT icol, SQLSMALLINT fCType, SQLPOINTER rgbValue,
                SQLLEN cbValueMax, SQLLEN* pcbValue) {
    stmt->StmtErrState = 0;
    if (icol > BindColumnLimit(stmt))
        return FailStmt(stmt, ErrState::kS1002, "SQLBindCol: State=S1002, column above MaxCols");
    // A single column is never unbound here; that is SQL_UNBIND's job.
    if (!rgbValue)
        return FailStmt(stmt, ErrState::kS1009, "SQLBindCol: State=S1009, rgbValue is null");
    if (icol == 0) {
        if (fCType == SQL_C_BOOKMARK)
            return FailStmt(stmt, ErrState::kS1C00, "SQLBindCol: State=S1C00, bookmarks");
        return FailStmt(stmt, ErrState::kS1003, "SQLBindCol: State=S1003, column 0");
    }
    if (cbValueMax < 0)
        return FailStmt(stmt, ErrState::kS1090, "SQLBindCol: State=S1090, cbValueMax negative");
    if (GetColumnStorage(stmt, icol) != 0) return SQL_ERROR;
    COLUMN* column = Column(stmt, icol);
    column->iCol = icol;
    column->fCType = fCType;
    column->rgbValue = rgbValue;
    column->cbValueMax = cbValueMax;
    column->pcbValue = pcbValue;
    if (stmt->HiBoundCol < icol) stmt->HiBoundCol = icol;
    return SQL_SUCCESS;
}

int16_t Fetch(StmtRecord* stmt) {
    if (!HasResultToFetch(stmt) || SetPosReplyPending(stmt, "SQLFetch")) return SQL_ERROR;
    DbcRecord* dbc = stmt->lpdbc;
    stmt->DataRemining = 0;
    stmt->LastAccessedCol = 0;
    stmt->FetchedRowsetSize = 1;
    HostWarning warning;

    if (!stmt->RowsInBuf) {
        if (!stmt->RecvPending) {
            AwaitReply(stmt);
            RequestWriter body(dbc->lpSendBuf, dbc->SendBufSize);
            body.Number(stmt->AccessPlan);
            uint16_t function = RowFormOf(dbc->ServerVersion) == RowForm::Counted
                                    ? HostFn::kFetch
                                    : HostFn::kFetchText;
            if (SendStmtRequest(stmt, function, body.Length()) != SQL_SUCCESS) {
                if (TraceLevel >= 3) TraceMsg("SQLFetch: send failed, Function=0x%04X", function);
                return SQL_ERROR;
            }
        }
        int16_t rc = VelmAsyncReceiveFetch(stmt, ReplyInto::RowBuffer);
        if (rc == SQL_STILL_EXECUTING) return rc;
        stmt->RowDataLength = ReplyLength(dbc);
        if (rc == SQL_NO_DATA_FOUND) return EndOfResult(stmt, "SQLFetch");
        if (rc == SQL_ERROR) {
            ForgetRows(stmt);
            return rc;
        }
        // A warning reply still carries rows.
        KeepHostWarning(stmt, rc, &warning);
        int32_t rows = 0;
        if (!StartReply(stmt, &rows)) return Malformed(stmt, "SQLFetch", "malformed row count");
        if (rows == 0) {
            ForgetRows(stmt);
            if (IsTraceDetail()) TraceMsg("SQLFetch: reply without rows");
            return SQL_NO_DATA_FOUND;
        }
        stmt->iRowsLeftInBuffer = rows;
        stmt->RowsInBuf = 1;
        stmt->DataRemining = 0;
        stmt->LastAccessedCol = 0;
    }

    if (stmt->ColumnArraySize <= stmt->ColumnCount &&
        GetColumnStorage(stmt, stmt->ColumnCount) != 0)
        return SQL_ERROR;
    CountFetch(stmt);
    stmt->RowsetRows = 0;
    RowReader reader = ReaderAtRowPos(stmt);
    RowOutcome row = ReadRow(stmt, &reader);
    if (row.malformed) return Malformed(stmt, "SQLFetch", "malformed row");
    stmt->lpRowPos = stmt->lpRowBuf + reader.Position();
    if (RowFormOf(dbc->ServerVersion) == RowForm::Counted) {
        --stmt->iRowsLeftInBuffer;
        stmt->RowsInBuf = stmt->iRowsLeftInBuffer > 0 ? 1 : 0;
    } else {
        stmt->RowsInBuf = reader.AtReplyEnd() ? 0 : 1;
    }
    if (IsTraceDetail())
        TraceMsg("SQLFetch: CurrentRow=%d, RowsInBuf=%d, rows left=%d", stmt->CurrentRow,
                 stmt->RowsInBuf, stmt->iRowsLeftInBuffer);

    // A failed conversion consumes the row all the same; the statement's state stays.
    if (row.rc == SQL_ERROR) return SQL_ERROR;
    stmt->StmtState = StmtState::kFetched;
    return WithHostWarning(stmt, row.rc, warning);
}

int16_t GetData(StmtRecord* stmt, SQLUSMALLINT icol, SQLSMALLINT fCType, SQLPOINTER rgbValue,
                SQLLEN cbValueMax, SQLLEN* pcbValue) {
    stmt->StmtErrState = 0;
    if (icol <= stmt->HiBoundCol || icol > stmt->ColumnCount)
        return FailStmt(stmt, ErrState::kS1002, "SQLGetData: State=S1002, column not available");
    if (!rgbValue)
        return FailStmt(stmt, ErrState::kS1009, "SQLGetData: State=S1009, rgbValue is null");
    if (cbValueMax < 0)
        return FailStmt(stmt, ErrState::kS1090, "SQLGetData: State=S1090, cbValueMax negative");
    if (stmt->CurrentRow == 0 || icol >= stmt->ColumnArraySize || !Column(stmt, icol)->lpColData)
        return FailStmt(stmt, ErrState::k24000, "SQLGetData: State=24000, no current row");

    COLUMN* column = Column(stmt, icol);
    column->rgbValue = rgbValue;
    column->cbValueMax = cbValueMax;
    column->pcbValue = pcbValue;
    // Outside a block fetch's conversions the buffers are addressed as given.
    int32_t flags = stmt->StmtFlags;
    stmt->StmtFlags &= ~kRowsetAddressing;
    int16_t rc = ConvVelmToC(stmt, column, fCType);
    stmt->StmtFlags = flags;
    // Later fetches must leave the column alone.
    column->rgbValue = nullptr;
    return rc;
}

int16_t ExtendedFetch(StmtRecord* stmt, SQLUSMALLINT fFetchType, SQLLEN irow, SQLULEN* pcrow,
                      SQLUSMALLINT* rgfRowStatus) {
    DbcRecord* dbc = stmt->lpdbc;
    stmt->RowsetRow = 0;
    if (dbc->Session == 0)
        return FailStmt(stmt, ErrState::k08003,
                        "SQLExtendedFetch: State=08003, connection not open");
    if (dbc->ServerVersion < HostLevel::kScrollCursors)
        return FailStmt(stmt, ErrState::kS1C00, "SQLExtendedFetch: State=S1C00, host below 27");
    // The rowset addressing holds only while this call converts.
    struct AddressingScope {
        StmtRecord* stmt;
        explicit AddressingScope(StmtRecord* s) : stmt(s) { stmt->StmtFlags |= kRowsetAddressing; }
        ~AddressingScope() {
            stmt->StmtFlags &= ~kRowsetAddressing;
            stmt->RowsetRow = 0;
        }
    } addressing(stmt);
    if (stmt->StmtState < StmtState::kExecutedWithResult)
        return FailStmt(stmt, ErrState::k24000, "SQLExtendedFetch: State=24000, no result set");
    // A cancel released the plan and its result with it; the host knows no plan 0.
    if (stmt->AccessPlan == 0)
        return FailStmt(stmt, ErrState::k24000, "SQLExtendedFetch: State=24000, no access plan");
    if (SetPosReplyPending(stmt, "SQLExtendedFetch")) return SQL_ERROR;

    stmt->rgfRowStatus = rgfRowStatus;
    stmt->DataRemining = 0;
    stmt->LastAccessedCol = 0;
    if (pcrow) *pcrow = 0;
    const uint32_t rowsetSize = stmt->RowSetSize > 0 ? static_cast<uint32_t>(stmt->RowSetSize) : 1;
    stmt->FetchedRowsetSize = rowsetSize;
    HostWarning warning;

    if (!stmt->RowsInBuf) {
        // A reply asked for by a single-row fetch that returned SQL_STILL_EXECUTING is not a
        // rowset: its rows beyond the rowset stay for the next call.
        bool ownRequest = !stmt->RecvPending;
        if (ownRequest) {
            // The host's row number is a signed 32-bit field: a row beyond it would be asked
            // for as another row.
            if (irow < INT32_MIN || irow > INT32_MAX)
                return FailStmt(stmt, ErrState::kS1107,
                                "SQLExtendedFetch: State=S1107, irow beyond 32 bits");
            AwaitReply(stmt);
            RequestWriter body(dbc->lpSendBuf, dbc->SendBufSize);
            body.Number(stmt->AccessPlan)
                .Number(static_cast<int32_t>(fFetchType))
                .Number(static_cast<int32_t>(irow))
                .Byte(kRequestEnd);
            if (SendStmtRequest(stmt, HostFn::kExtendedFetch, body.Length()) != SQL_SUCCESS) {
                if (TraceLevel >= 3) TraceMsg("SQLExtendedFetch: send failed");
                return SQL_ERROR;
            }
        }
        int16_t rc = VelmAsyncReceive(stmt, ReplyInto::RowBuffer);
        stmt->RowDataLength = ReplyLength(dbc);
        if (rc == SQL_NO_DATA_FOUND) return EndOfResult(stmt, "SQLExtendedFetch");
        if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) {
            ForgetRows(stmt);
            return rc;
        }
        KeepHostWarning(stmt, rc, &warning);
        int32_t rows = 0;
        if (!StartReply(stmt, &rows))
            return Malformed(stmt, "SQLExtendedFetch", "malformed row count");
        if (rows == 0) {
            ForgetRows(stmt);
            stmt->StmtErrState = 0;
            return SQL_NO_DATA_FOUND;
        }
        if (ownRequest && static_cast<uint32_t>(rows) > rowsetSize)
            return Malformed(stmt, "SQLExtendedFetch", "more rows than the rowset");
        stmt->iRowsLeftInBuffer = rows;
        stmt->RowsInBuf = 1;
    }

    if (stmt->ColumnArraySize <= stmt->ColumnCount &&
        GetColumnStorage(stmt, stmt->ColumnCount) != 0)
        return SQL_ERROR;
    CountFetch(stmt);
    RowReader reader = ReaderAtRowPos(stmt);
    stmt->RowsetStart = static_cast<uint32_t>(reader.Position());
    stmt->RowsetRows = 0;
    uint32_t rows = static_cast<uint32_t>(stmt->iRowsLeftInBuffer);
    if (rows > rowsetSize) rows = rowsetSize;
    bool rowFailed = false;
    int32_t failState = 0;
    int16_t result = SQL_SUCCESS;
    for (uint32_t r = 0; r < rows; ++r) {
        stmt->RowsetRow = static_cast<uint16_t>(r);
        RowOutcome row = ReadRow(stmt, &reader);
        if (row.malformed) return Malformed(stmt, "SQLExtendedFetch", "malformed row");
        stmt->lpRowPos = stmt->lpRowBuf + reader.Position();
        --stmt->iRowsLeftInBuffer;
        if (pcrow) ++*pcrow;
        SQLUSMALLINT status = SQL_ROW_SUCCESS;
        if (row.rc == SQL_ERROR) {
            // The row is reported failed; the rest of the rowset is still read.
            status = SQL_ROW_ERROR;
            rowFailed = true;
            failState = stmt->StmtErrState;
            if (TraceLevel >= 3) TraceMsg("SQLExtendedFetch: row %u failed", r + 1);
        } else if (row.rc == SQL_SUCCESS_WITH_INFO && result == SQL_SUCCESS) {
            result = SQL_SUCCESS_WITH_INFO;
        }
        if (rgfRowStatus) rgfRowStatus[r] = status;
    }
    stmt->RowsInBuf = stmt->iRowsLeftInBuffer > 0 ? 1 : 0;
    // The conversions left every column on the last row; SQLGetData reads the first until
    // SQLSetPos positions on another.
    stmt->RowsetRows = rows;
    PlaceRowsetRow(stmt, 1);
    if (rgfRowStatus)
        for (uint32_t r = rows; r < rowsetSize; ++r) rgfRowStatus[r] = SQL_ROW_NOROW;
    if (IsTraceDetail())
        TraceMsg("SQLExtendedFetch: rows=%u, RowsInBuf=%d, rows left=%d", rows, stmt->RowsInBuf,
                 stmt->iRowsLeftInBuffer);
    stmt->StmtState = StmtState::kExtendedFetch;
    if (rowFailed) {
        stmt->StmtErrState = failState;
        return SQL_SUCCESS_WITH_INFO;
    }
    return WithHostWarning(stmt, result, warning);
}
