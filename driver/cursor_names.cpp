#include "driver/cursor_names.h"

#include "driver/common/thread_block.h"
#include "driver/common/trace.h"
#include "driver/diagnostics.h"
#include "driver/handle_alloc.h"
#include "driver/transport.h"
#include "driver/wire_text.h"

#include <sql.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace {

// The host's error number for a cursor name another plan of the session already has.
constexpr int32_t kHostErrDuplicateCursor = 1957;

// Cursor-name requests report a lost link as their own send failure; the network status
// stays beside it as the native number.
void ReportLostLink(StmtRecord* stmt) {
    if (stmt->StmtErrState == ErrState::k08S01) stmt->StmtErrState = ErrState::kR1001;
}

}  // namespace

SQLRETURN SetCursorName(StmtRecord* stmt, const SQLCHAR* szCursor, SQLSMALLINT cbCursor) {
    DbcRecord* dbc = stmt->lpdbc;
    if (stmt->StmtState >= StmtState::kExecuted)
        return FailStmt(stmt, ErrState::k24000, "SQLSetCursorName: statement already executed");
    if (cbCursor < 0 && cbCursor != SQL_NTS) return FailStmt(stmt, ErrState::kS1090);
    if (!szCursor) return FailStmt(stmt, ErrState::kS1009);
    const char* chars = reinterpret_cast<const char*>(szCursor);
    // Measuring one byte past the longest name is enough to refuse a longer one.
    size_t length =
        cbCursor == SQL_NTS ? strnlen(chars, kMaxCursorName + 1) : static_cast<size_t>(cbCursor);
    if (length > static_cast<size_t>(kMaxCursorName))
        return FailStmt(stmt, ErrState::k34000, "SQLSetCursorName: name longer than %d",
                        kMaxCursorName);
    std::string_view name(chars, length);
    // The name travels as a field closed by 0xFE in a request closed by 0xFF: either byte in
    // it would end the name early and make the rest another field.
    if (name.find_first_of(std::string_view("\xFE\xFF", 2)) != std::string_view::npos)
        return FailStmt(stmt, ErrState::k34000, "SQLSetCursorName: name holds a field end");

    if (stmt->AccessPlan == 0) {
        int16_t rc = ServerAllocStmt(stmt);
        if (rc == SQL_ERROR) return rc;
    }
    RequestWriter body(dbc->lpSendBuf, dbc->SendBufSize);
    body.Number(stmt->AccessPlan).Field(name).Byte(kRequestEnd);
    // The statement's row buffer may hold rows still to be fetched: the answer goes to the
    // connection's buffer.
    TripResult trip = StmtRoundTrip(stmt, HostFn::kSetCursorName, body.Length(),
                                    ReplyInto::Connection, {.api = "SQLSetCursorName"});
    if (trip.failed == TripStep::Send) {
        ReportLostLink(stmt);
        return SQL_ERROR;
    }
    if (trip.failed == TripStep::Receive) {
        // The host's number and text stay beside the code for SQLError; a cancel keeps S1008.
        if (stmt->StmtErrState != ErrState::kS1008)
            stmt->StmtErrState = stmt->StmtServerErr == kHostErrDuplicateCursor ? ErrState::k3C000
                                                                                : ErrState::kR1002;
        return SQL_ERROR;
    }
    std::memcpy(stmt->szCursorName, name.data(), name.size());
    stmt->szCursorName[name.size()] = '\0';
    return SQL_SUCCESS;
}

SQLRETURN GetCursorName(StmtRecord* stmt, SQLCHAR* szCursor, SQLSMALLINT cbCursorMax,
                        SQLSMALLINT* pcbCursor) {
    DbcRecord* dbc = stmt->lpdbc;
    // A negative length is a buffer with no room: the name is asked for all the same.
    if (cbCursorMax < 0) cbCursorMax = 0;
    if (stmt->AccessPlan == 0) {
        int16_t rc = ServerAllocStmt(stmt);
        if (rc == SQL_ERROR) return rc;
    }
    RequestWriter body(dbc->lpSendBuf, dbc->SendBufSize);
    body.Number(stmt->AccessPlan).Byte(kRequestEnd);
    if (SendStmtRequest(stmt, HostFn::kGetCursorName, body.Length()) != SQL_SUCCESS) {
        ReportLostLink(stmt);
        if (TraceLevel >= 3) TraceMsg("SQLGetCursorName: send failed");
        return SQL_ERROR;
    }
    ExpectReply(dbc, HostFn::kGetCursorName);
    // The reply is a connection-level one, but the call is the statement's: the host's number
    // and text, or the network status, stay beside the statement's code.
    StmtDiagnosticsFromDbc onStatement(stmt);
    int16_t rc = VelmSQLReceiveDbc(dbc);
    onStatement.Take();
    // Bytes 0 and 1 are not the name; the name runs to the first 0xFE or the end.
    ReplyReader reply(dbc->lpRecvBuf, ReplyLength(dbc));
    if (rc != SQL_SUCCESS || !reply.Seek(2)) {
        // A cancel from another thread ended the connection's wait: it is this call's.
        if (stmt->StmtErrState != ErrState::kS1008) stmt->StmtErrState = ErrState::kR1002;
        if (TraceLevel >= 3) TraceMsg("SQLGetCursorName: Receive Error=%d", rc);
        return SQL_ERROR;
    }
    std::string_view name = reply.Until(std::string_view("\xFE", 1));

    SQLRETURN result = SQL_SUCCESS;
    if (szCursor && cbCursorMax > 0) {
        size_t copied = std::min(name.size(), static_cast<size_t>(cbCursorMax - 1));
        std::memcpy(szCursor, name.data(), copied);
        szCursor[copied] = '\0';
    }
    if (szCursor && name.size() >= static_cast<size_t>(cbCursorMax)) {
        stmt->StmtErrState = ErrState::k01004;
        result = SQL_SUCCESS_WITH_INFO;
    }
    if (pcbCursor) *pcbCursor = static_cast<SQLSMALLINT>(std::min<size_t>(name.size(), INT16_MAX));
    if (TraceLevel >= 4)
        TraceMsg("SQLGetCursorName: szCursor=%s, pcbCursor=%d",
                 TraceStr(name.data(), static_cast<int32_t>(name.size())),
                 static_cast<int>(name.size()));
    return result;
}
