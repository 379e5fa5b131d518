#include "host/requests.h"

#include "host/login_requests.h"
#include "host/statement_requests.h"
#include "host/option_requests.h"
#include "host/cursor_requests.h"
#include "host/info_requests.h"
#include "host/transaction_requests.h"
#include "host/sql_requests.h"
#include "host/param_requests.h"
#include "host/fetch_requests.h"
#include "host/catalog_requests.h"

#include <cstdio>
#include <string>

namespace velmhost {

namespace {

constexpr RequestHandler kRequestHandlers[] = {
    {kFnAllocateStatement, "allocate statement", AllocateStatement},
    {kFnSetConnectOption, "set connection option", SetConnectOption},
    {kFnGetConnectOption, "read connection option", GetConnectOption},
    {kFnSetStmtOption, "set statement option", SetStmtOption},
    {kFnGetStmtOption, "read statement option", GetStmtOption},
    {kFnPrepareCatalog, "prepare catalog request", PrepareCatalog},
    {kFnSetBuffer, "packet size (SQL.SETBUF)", SetBuffer},
    {kFnSetCursorName, "set cursor name", SetCursorName},
    {kFnGetCursorName, "read cursor name", GetCursorName},
    {kFnDropPlan, "drop access plan", DropPlan},
    {kFnClosePlan, "close or drop access plan", CloseOrDropPlan},
    {kFnLogin, "login", Login},
    {kFnLoginOld, "login, old form", LoginOld},
    {kFnHostLogging, "host logging", HostLogging},
    {kFnInfo, "driver information", GetInfo},
    {kFnTransact, "commit or rollback", Transact},
    {kFnPrepare, "prepare", Prepare},
    {kFnPrepareText, "prepare statement text", PrepareText},
    {kFnPrepareOnPlan, "prepare on an access plan", PrepareOnPlan},
    {kFnExecute, "execute", Execute},
    {kFnExecuteFirstRow, "execute, first array row", ExecuteFirstRow},
    {kFnExecuteNextRow, "execute, later array row", ExecuteNextRow},
    {kFnRowCount, "affected-row count", RowCount},
    {kFnMoreResults, "more results", MoreResults},
    {kFnNativeSql, "native SQL", NativeSql},
    {kFnCancel, "cancel", Cancel},
    {kFnSetParamOld, "send parameter, old form", SetParamOld},
    {kFnSetParam, "send parameter", SetParam},
    {kFnGetParamOld, "read output parameter, old form", GetParamOld},
    {kFnGetParam, "read output parameter", GetParam},
    {kFnFetchText, "fetch, text rows", FetchText},
    {kFnFetchCounted, "fetch, counted rows", FetchCounted},
    {kFnBlockFetch, "block fetch", BlockFetch},
    {kFnSetPosition, "set position", SetPosition},
};

constexpr bool UniqueFunctions() {
    for (size_t i = 0; i < std::size(kRequestHandlers); ++i)
        for (size_t j = i + 1; j < std::size(kRequestHandlers); ++j)
            if (kRequestHandlers[i].function == kRequestHandlers[j].function) return false;
    return true;
}
static_assert(UniqueFunctions(), "one handler per function code");

std::string FunctionText(uint16_t function) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", function);
    return text;
}

}  // namespace

const RequestHandler* FindRequestHandler(uint16_t function) {
    for (const RequestHandler& handler : kRequestHandlers)
        if (handler.function == function) return &handler;
    return nullptr;
}

HostReply DispatchRequest(SessionContext& session, uint16_t function, Bytes body) {
    // The catalog views answer for the session's level, which is known only after the
    // database was opened; any request may run SQL over them.
    session.db.SetHostLevel(session.level);
    if (const RequestHandler* handler = FindRequestHandler(function))
        return handler->handle(session, body);
    return ErrorReply(kHostErrorNotSupported,
                      "Request " + FunctionText(function) + " is not supported");
}

HostReply MalformedRequest(uint16_t function, std::string_view what) {
    return ErrorReply(kHostErrorMalformedRequest,
                      "Request " + FunctionText(function) + " is malformed: " + std::string(what));
}

}  // namespace velmhost
