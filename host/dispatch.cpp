/*
 * Routes each host request, by its 16-bit function code, to a handler in one constant table that
 * pairs each code with a description and a handler function. A compile-time check rejects two
 * entries with the same code, so the linear search in FindRequestHandler finds at most one match.
 * DispatchRequest sets the database's host level from the session before every request. It then
 * calls the handler with the request body, or answers "not supported" with the code in hex.
 * MalformedRequest builds the shared error reply that handlers return when a body does not parse.
 */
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
#include "host/xa_requests.h"
#include "host/download_requests.h"

#include <cstdio>
#include <string>

namespace velmhost {

namespace {

// Lookup does not depend on the order of entries, since each code appears once. Each handler named
// here must be declared by one of the headers included above.
constexpr RequestHandler kRequestHandlers[] = {
    {HostFn::kAllocStmt, "allocate statement", AllocStmt},
    {HostFn::kSetConnectOption, "set connection option", SetConnectOption},
    {HostFn::kGetConnectOption, "read connection option", GetConnectOption},
    {HostFn::kSetStmtOption, "set statement option", SetStmtOption},
    {HostFn::kGetStmtOption, "read statement option", GetStmtOption},
    {HostFn::kPrepareCatalog, "prepare catalog request", PrepareCatalog},
    {HostFn::kPacketSize, "packet size (SQL.SETBUF)", PacketSize},
    {HostFn::kSetCursorName, "set cursor name", SetCursorName},
    {HostFn::kGetCursorName, "read cursor name", GetCursorName},
    {HostFn::kDropPlan, "drop access plan", DropPlan},
    {HostFn::kClosePlan, "close or drop access plan", CloseOrDropPlan},
    {HostFn::kLogin, "login", Login},
    {HostFn::kLoginOld, "login, old form", LoginOld},
    {HostFn::kHostLogging, "host logging", HostLogging},
    {HostFn::kInfo, "driver information", GetInfo},
    {HostFn::kTransact, "commit or rollback", Transact},
    {HostFn::kPrepareOld, "prepare", PrepareOld},
    {HostFn::kPrepare, "prepare statement text", Prepare},
    {HostFn::kPrepareOnPlan, "prepare on an access plan", PrepareOnPlan},
    {HostFn::kExecute, "execute", Execute},
    {HostFn::kExecuteFirstRow, "execute, first array row", ExecuteFirstRow},
    {HostFn::kExecuteNextRow, "execute, later array row", ExecuteNextRow},
    {HostFn::kRowCount, "affected-row count", RowCount},
    {HostFn::kMoreResults, "more results", MoreResults},
    {HostFn::kNativeSql, "native SQL", NativeSql},
    {HostFn::kCancel, "cancel", Cancel},
    {HostFn::kParamText, "send parameter, old form", ParamText},
    {HostFn::kParam, "send parameter", Param},
    {HostFn::kOutParamText, "read output parameter, old form", OutParamText},
    {HostFn::kOutParam, "read output parameter", OutParam},
    {HostFn::kFetchText, "fetch, text rows", FetchText},
    {HostFn::kFetch, "fetch, counted rows", Fetch},
    {HostFn::kExtendedFetch, "block fetch", ExtendedFetch},
    {HostFn::kSetPos, "set position", SetPos},
    {HostFn::kXaOpen, "XA open", XaOpen},
    {HostFn::kXaClose, "XA close", XaClose},
    {HostFn::kXaStart, "XA start", XaStart},
    {HostFn::kXaEnd, "XA end", XaEnd},
    {HostFn::kXaPrepare, "XA prepare", XaPrepare},
    {HostFn::kXaCommit, "XA commit", XaCommit},
    {HostFn::kXaRollback, "XA rollback", XaRollback},
    {HostFn::kXaRecover, "XA recover", XaRecover},
    {HostFn::kXaLinkDown, "XA link down", XaLinkDown},
    {HostFn::kOfferedVersion, "offered driver version", OfferedVersion},
    {HostFn::kImageBlock, "driver image block", ImageBlock},
};

// Compares each pair of entries once, at compile time, so a duplicate costs nothing at run time.
constexpr bool UniqueFunctions() {
    for (size_t i = 0; i < std::size(kRequestHandlers); ++i)
        for (size_t j = i + 1; j < std::size(kRequestHandlers); ++j)
            if (kRequestHandlers[i].function == kRequestHandlers[j].function) return false;
    return true;
}
// A repeated code fails the build instead of leaving the later entry unreachable behind the first
// match.
static_assert(UniqueFunctions(), "one handler per function code");

std::string FunctionText(uint16_t function) {
    // Eight bytes hold "0x", at most four hex digits of a uint16_t and the terminator; for
    // example, 0x8037 gives "0x8037".
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", function);
    return text;
}

}  // namespace

// The pointer refers into the static table, so it stays valid for the program's life; an unknown
// code gives nullptr.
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
    // An unknown code such as 0x1234 gives "Request 0x1234 is not supported" with
    // kHostErrorNotSupported, after the host level has already been set.
    return ErrorReply(kHostErrorNotSupported,
                      "Request " + FunctionText(function) + " is not supported");
}

HostReply MalformedRequest(uint16_t function, std::string_view what) {
    // The function code is put in the message so the client can tell which request failed; `what`
    // usually names the layout that was expected.
    return ErrorReply(kHostErrorMalformedRequest,
                      "Request " + FunctionText(function) + " is malformed: " + std::string(what));
}

}  // namespace velmhost
