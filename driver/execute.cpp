#include "driver/execute.h"

#include "driver/api_guard.h"
#include "driver/common/process_state.h"
#include "driver/common/trace.h"
#include "driver/diagnostics.h"
#include "driver/fetch.h"
#include "driver/parameters.h"
#include "driver/prepare.h"
#include "driver/transport.h"
#include "driver/wire_text.h"
#include "protocol/host_protocol.h"

#include <sql.h>
#include <sqlext.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Whether the statement's parameter `param` takes part in its execution. From level 23 the
// host says how many markers the statement has, and only the parameters numbered 1 to that
// count are its own: a record bound for an earlier statement with more markers stays in the
// list and must not reach the host. Below 23 the driver's own marker count only says whether
// there are any.
bool TakesPart(const StmtRecord* stmt, const PARAM* param) {
    if (stmt->ParamCount == 0) return false;
    if (stmt->lpdbc->ServerVersion < HostLevel::kHostParamCount) return true;
    return param->ParamNbr >= 1 && param->ParamNbr <= stmt->ParamCount;
}

bool IsInput(const PARAM* param) {
    return param->ParamType == SQL_PARAM_INPUT || param->ParamType == SQL_PARAM_INPUT_OUTPUT;
}

bool IsOutput(const PARAM* param) {
    return param->ParamType == SQL_PARAM_OUTPUT || param->ParamType == SQL_PARAM_INPUT_OUTPUT;
}

// Row `row`'s length or indicator; SQL_NTS when the parameter has none.
SQLLEN RowLength(const PARAM* param, uint32_t row) {
    return param->pcbValue ? param->pcbValue[row - 1] : SQL_NTS;
}

bool IsDataAtExec(SQLLEN length) {
    return length == SQL_DATA_AT_EXEC || length <= SQL_LEN_DATA_AT_EXEC_OFFSET;
}

bool AwaitsData(const StmtRecord* stmt, const PARAM* param, uint32_t row) {
    return param && param->ParamType != kParamUnbound && TakesPart(stmt, param) && IsInput(param) &&
           param->pcbValue && IsDataAtExec(RowLength(param, row));
}

const void* RowValue(const PARAM* param, uint32_t row) {
    if (!param->rgbValue) return nullptr;
    return static_cast<const unsigned char*>(param->rgbValue) +
           static_cast<size_t>(row - 1) * static_cast<size_t>(ParamElementSize(param));
}

// The parameter-array settings stay until the application changes them, so they meet
// statements without markers too (a catalog function, a DDL statement): those run once, with
// the plain execute request, and leave pirow alone.
bool UsesParamArray(const StmtRecord* stmt) {
    return stmt->lpdbc->ServerVersion >= HostLevel::kParamArrays && stmt->ParamCount != 0;
}

uint32_t RowsToRun(const StmtRecord* stmt) {
    if (!UsesParamArray(stmt) || stmt->crow == 0) return 1;
    return stmt->crow;
}

// A row starts every value afresh: pieces sent for an earlier row or execution are the host's
// past, not a start for this one.
void StartRow(StmtRecord* stmt, uint32_t row) {
    if (stmt->pirow && UsesParamArray(stmt)) *stmt->pirow = row;
    for (PARAM* param = stmt->lpParamHead; param; param = param->lpNextParam) {
        param->Offset = 0;
        param->HexCarry = -1;
    }
}

struct WalkStop {
    PARAM* dataAtExec = nullptr;  // the parameter that stopped the walk for its data
    PARAM* lastSent = nullptr;    // the last parameter of the walk before it
};

// Sends row `row`'s input values from `from` to the end of the list or the first unbound
// parameter: 0, -1, or 99 at a parameter whose data comes at execution.
int16_t SendRowValues(StmtRecord* stmt, uint32_t row, PARAM* from, WalkStop* stop) {
    for (PARAM* param = from; param; param = param->lpNextParam) {
        if (!TakesPart(stmt, param)) continue;
        // SQL_RESET_PARAMS leaves unbound records behind; the bound set ends there.
        if (param->ParamType == kParamUnbound) break;
        if (AwaitsData(stmt, param, row)) {
            if (IsTraceDetail())
                TraceMsg("SQLExecute: Found data-at-exec param. DataLen=%ld",
                         static_cast<long>(RowLength(param, row)));
            stop->dataAtExec = param;
            return SQL_NEED_DATA;
        }
        stmt->CurParam = param;
        stop->lastSent = param;
        if (!IsInput(param)) {
            if (IsTraceDetail())
                TraceMsg("SQLExecute: ParamNbr=%u passed over, ParamType=%u", param->ParamNbr,
                         param->ParamType);
            continue;
        }
        if (SendParam(stmt, RowValue(param, row), RowLength(param, row)) != SQL_SUCCESS)
            return SQL_ERROR;
    }
    return SQL_SUCCESS;
}

// Warnings collect; an error or a need for data ends the call.
int16_t Worse(int16_t sofar, int16_t rc) {
    return rc == SQL_SUCCESS_WITH_INFO || sofar == SQL_SUCCESS_WITH_INFO ? SQL_SUCCESS_WITH_INFO
                                                                         : SQL_SUCCESS;
}

// After the last row: a statement without result columns has its output values now; one with
// them has them when its rows are used up.
int16_t FinishExecution(StmtRecord* stmt, int16_t sofar) {
    if (stmt->ColumnCount != 0) return sofar;
    int16_t rc = GetOutParams(stmt);
    return rc == SQL_ERROR ? rc : Worse(sofar, rc);
}

// Runs rows `row` to the last, each from its first parameter.
int16_t RunRows(StmtRecord* stmt, uint32_t row, int16_t sofar) {
    uint32_t rows = RowsToRun(stmt);
    for (; row <= rows; ++row) {
        StartRow(stmt, row);
        WalkStop stop;
        int16_t rc = SendRowValues(stmt, row, stmt->lpParamHead, &stop);
        if (rc == SQL_NEED_DATA) {
            // SQLParamData moves on from CurParam to the parameter that waits.
            stmt->CurParam = stop.lastSent;
            stmt->DataAtExecRow = row;
            return SQL_NEED_DATA;
        }
        if (rc == SQL_ERROR) return rc;
        rc = ExecuteStmt(stmt);
        if (rc == SQL_ERROR) {
            if (TraceLevel >= 3) TraceMsg("SQLExecute: row %u failed", row);
            return rc;
        }
        sofar = Worse(sofar, rc);
    }
    return FinishExecution(stmt, sofar);
}

// A statement whose plan is gone (cancelled) is prepared again from the text it kept. One
// whose last prepare failed has nothing to run, even where the host still holds the plan of
// the text before (from level 27 a re-prepare goes on the held plan and a refusal leaves it);
// neither has one that never had a text of its own, or whose text was a catalog request.
int16_t EnsurePlan(StmtRecord* stmt) {
    if (stmt->StmtState < StmtState::kPrepared) {
        if (TraceLevel >= 3) TraceMsg("SQLExecute: State=S1010, no statement prepared");
        return FailStmt(stmt, ErrState::kS1010);
    }
    if (stmt->AccessPlan != 0) return SQL_SUCCESS;
    const StmtBuffer& kept = stmt->SqlStr;
    if (!kept.data || stmt->SqlStrLength == 0 || stmt->SqlStrLength >= kept.size) {
        if (TraceLevel >= 3) TraceMsg("SQLExecute: State=S1010, no statement text to prepare");
        return FailStmt(stmt, ErrState::kS1010);
    }
    // DoPrepare copies the text into SqlStr, so it must not read from there.
    std::string text(reinterpret_cast<const char*>(kept.data), stmt->SqlStrLength);
    if (IsTraceDetail()) TraceMsg("SQLExecute: no access plan, preparing again");
    int16_t rc = DoPrepare(stmt, reinterpret_cast<const SQLCHAR*>(text.data()),
                           static_cast<SQLINTEGER>(text.size()));
    return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO ? rc : SQL_ERROR;
}

int16_t RefusePending(StmtRecord* stmt, const char* api) {
    if (TraceLevel >= 3) TraceMsg("%s: State=S1010, data at execution pending", api);
    return FailStmt(stmt, ErrState::kS1010);
}

int16_t ExecuteBody(StmtRecord* stmt, int16_t sofar) {
    // After a prepare, direct execution's or the re-prepare's, the execute body is the last
    // one that ran.
    LastAPI = SQL_API_SQLEXECUTE;
    stmt->CurParam = nullptr;
    return RunRows(stmt, 1, sofar);
}

}  // namespace

int16_t ExecuteStmt(StmtRecord* stmt) {
    DbcRecord* dbc = stmt->lpdbc;
    RequestWriter body(dbc->lpSendBuf, dbc->SendBufSize);
    body.Number(stmt->AccessPlan);
    uint16_t function = HostFn::kExecute;
    if (stmt->pirow && UsesParamArray(stmt))
        function = *stmt->pirow <= 1 ? HostFn::kExecuteFirstRow : HostFn::kExecuteNextRow;
    TripResult trip = StmtRoundTrip(stmt, function, body.Length(), ReplyInto::Connection,
                                    {.api = "ExecuteStmt",
                                     .accepted = ReplyAccepted::NotError,
                                     .sendNote = ", Function=0x%04X",
                                     .noteValue = function});
    if (trip.failed != TripStep::None) return SQL_ERROR;
    int16_t rc = trip.rc;
    // A warning is still an executed statement; "no data" says only that nothing changed.
    if (rc == SQL_NO_DATA_FOUND) rc = SQL_SUCCESS;
    ForgetResultRows(stmt);
    stmt->StmtState =
        stmt->ColumnCount != 0 ? StmtState::kExecutedWithResult : StmtState::kExecuted;
    stmt->PreparedOnly = false;
    return rc;
}

int16_t GetOutParams(StmtRecord* stmt) {
    int16_t result = SQL_SUCCESS;
    for (PARAM* param = stmt->lpParamHead; param; param = param->lpNextParam) {
        if (!TakesPart(stmt, param)) continue;
        if (param->ParamType == kParamUnbound) break;
        stmt->CurParam = param;
        if (!IsOutput(param)) continue;
        if (!param->rgbValue && !param->pcbValue) {
            if (IsTraceDetail())
                TraceMsg("GetOutParams: Discarding output: rgbValue=pcbValue=Null");
            continue;
        }
        int16_t rc = GetParam(stmt);
        if (rc == SQL_ERROR) return rc;
        result = Worse(result, rc);
    }
    return result;
}

int16_t DoExecute(StmtRecord* stmt) {
    if (stmt->DataAtExecRow != 0) return RefusePending(stmt, "SQLExecute");
    int16_t prepared = EnsurePlan(stmt);
    if (prepared == SQL_ERROR) return prepared;
    return ExecuteBody(stmt, prepared);
}

int16_t DoExecDirect(StmtRecord* stmt, const SQLCHAR* szSqlStr, SQLINTEGER cbSqlStr) {
    if (stmt->DataAtExecRow != 0) return RefusePending(stmt, "SQLExecDirect");
    int16_t prepared = DoPrepare(stmt, szSqlStr, cbSqlStr);
    // A prepare warning does not stop the statement: the application would see it and take
    // the statement as run.
    if (prepared != SQL_SUCCESS && prepared != SQL_SUCCESS_WITH_INFO) {
        if (TraceLevel >= 3) TraceMsg("SQLExecDirect: prepare returned %d", prepared);
        return prepared;
    }
    return ExecuteBody(stmt, prepared);
}

int16_t ParamData(StmtRecord* stmt, SQLPOINTER* prgbValue) {
    uint32_t row = stmt->DataAtExecRow;
    if (row == 0) return RefusePending(stmt, "SQLParamData");
    PARAM* current = stmt->CurParam;
    // Leaving a parameter whose pieces ended on an odd hexadecimal digit.
    if (AwaitsData(stmt, current, row) && FlushHexCarry(stmt) != SQL_SUCCESS) {
        stmt->DataAtExecRow = 0;
        return SQL_ERROR;
    }
    WalkStop stop;
    int16_t rc =
        SendRowValues(stmt, row, current ? current->lpNextParam : stmt->lpParamHead, &stop);
    if (rc == SQL_NEED_DATA) {
        stmt->CurParam = stop.dataAtExec;
        if (prgbValue) *prgbValue = const_cast<void*>(RowValue(stop.dataAtExec, row));
        return SQL_NEED_DATA;
    }
    stmt->DataAtExecRow = 0;
    if (rc == SQL_ERROR) return rc;
    rc = ExecuteStmt(stmt);
    if (rc == SQL_ERROR) return rc;
    return RunRows(stmt, row + 1, rc);
}

int16_t PutData(StmtRecord* stmt, const void* rgbValue, SQLLEN cbValue) {
    if (stmt->DataAtExecRow == 0 || !AwaitsData(stmt, stmt->CurParam, stmt->DataAtExecRow))
        return RefusePending(stmt, "SQLPutData");
    return SendParam(stmt, rgbValue, cbValue, ValuePart::Piece);
}

int16_t DoCancel(StmtRecord* stmt) {
    // The connection carries nothing else until a fetch reply still arriving is read.
    DiscardPendingReply(stmt);
    stmt->DataAtExecRow = 0;
    if (stmt->AccessPlan == 0) {
        stmt->CancelFlag = 1;
        return SQL_SUCCESS;
    }
    DbcRecord* dbc = stmt->lpdbc;
    RequestWriter body(dbc->lpSendBuf, dbc->SendBufSize);
    body.Number(stmt->AccessPlan);
    TripResult trip = StmtRoundTrip(stmt, HostFn::kCancel, body.Length(), ReplyInto::Connection,
                                    {.api = "SQLCancel"});
    if (trip.failed != TripStep::None) return SQL_ERROR;
    stmt->AccessPlan = 0;
    // Rows of the released plan must not be handed out after it.
    ForgetResultRows(stmt);
    if (IsTraceDetail()) TraceMsg("SQLCancel: AccessPlan released");
    return SQL_SUCCESS;
}

// The call's number and statement are written only here, under the connection's lock, and
// read by SQLCancel without it: each store is a release, the number before the statement, so
// that a reader that loads the number, the statement and the number again (each an acquire)
// and finds the number unchanged has seen that call's statement. No locked instruction runs
// per call: a sequentially consistent store or increment here cost more than a fetched value.
BusyStatement::BusyStatement(DbcRecord* dbc, StmtRecord* stmt) {
    if (!dbc || dbc->BusyStmt.load(std::memory_order_relaxed) != nullptr) return;
    dbc_ = dbc;
    dbc->BusyCall.store(dbc->BusyCall.load(std::memory_order_relaxed) + 1,
                        std::memory_order_release);
    dbc->BusyStmt.store(stmt, std::memory_order_release);
}

BusyStatement::~BusyStatement() {
    if (!dbc_) return;
    dbc_->BusyStmt.store(nullptr, std::memory_order_release);
    dbc_->CancelCall.store(0, std::memory_order_release);
}

int16_t RequestCancel(DbcRecord* dbc, uint64_t call) {
    // The call's receive looks for this between short waits; it sends the cancel request
    // itself, as the connection's buffers are its own until it returns.
    dbc->CancelCall.store(call);
    if (IsTraceDetail()) TraceMsg("SQLCancel: statement busy in another thread, asked to stop");
    return SQL_SUCCESS;
}

void CancelInterruptedCall(StmtRecord* stmt) {
    stmt->DataAtExecRow = 0;
    // A plan the host has not named yet (its prepare is what was awaited) cannot be cancelled;
    // the reply that would name it is dropped when the next request goes out.
    if (stmt->AccessPlan == 0) return;
    DbcRecord* dbc = stmt->lpdbc;
    // A body of its own: the call's request may still be in lpSendBuf.
    unsigned char body[16];
    RequestWriter writer(body, sizeof body);
    writer.Number(stmt->AccessPlan);
    bool confirmed = false;
    if (SendToHost(dbc, HostFn::kCancel, writer.Length(), body) == WKZ_OK) {
        ExpectReply(dbc, HostFn::kCancel);
        confirmed = AwaitCancelReply(dbc);
    }
    if (IsTraceDetail())
        TraceMsg("SQLCancel: AccessPlan %d given up during the call (%s)", stmt->AccessPlan,
                 confirmed ? "released" : "not confirmed");
    // Released, or released once the host gets to the request: either way the next execute
    // prepares again from the kept text rather than name a plan that may be gone.
    stmt->AccessPlan = 0;
    ForgetResultRows(stmt);
}
