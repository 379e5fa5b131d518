/*
 * Implements SQLNativeSql: it checks the arguments, sends the input text to the host in one
 * request and copies the host's translation back. The checks run in a fixed order (null input, bad
 * lengths, host level, no session), and each fails with its own state before anything is sent. The
 * reply is read up to its end marker byte. Its full length goes to pcbSqlStr and the text is
 * copied NUL-terminated. A translation that does not fit ends in 01004 with SQL_SUCCESS_WITH_INFO.
 */
#include "driver/native_sql.h"

#include "driver/common/thread_block.h"
#include "driver/common/trace.h"
#include "driver/diagnostics.h"
#include "driver/transport.h"
#include "driver/wire_text.h"
#include "protocol/host_protocol.h"

#include <sql.h>

#include <algorithm>
#include <climits>
#include <cstring>

SQLRETURN NativeSql(DbcRecord* dbc, const SQLCHAR* szSqlStrIn, SQLINTEGER cbSqlStrIn,
                    SQLCHAR* szSqlStr, SQLINTEGER cbSqlStrMax, SQLINTEGER* pcbSqlStr) {
    const char* chars = reinterpret_cast<const char*>(szSqlStrIn);
    // Only a non-negative length or SQL_NTS describes the input; any other negative value fails
    // below with S1090.
    bool validLength = cbSqlStrIn >= 0 || cbSqlStrIn == SQL_NTS;
    std::string_view text;
    if (chars && validLength)
        text = std::string_view(
            chars, cbSqlStrIn == SQL_NTS ? std::strlen(chars) : static_cast<size_t>(cbSqlStrIn));
    if (TraceTriggerFlag && chars && validLength) TraceStmtTrigger(text);
    if (TraceLevel >= 4)
        TraceEnter(
            "SQLNativeSql: hdbc=%p, szSqlStrIn=%s, cbSqlStrIn=%d, szSqlStr=%p, "
            "cbSqlStrMax=%d, pcbSqlStr=%p",
            static_cast<void*>(dbc), TraceStr(chars, cbSqlStrIn), static_cast<int>(cbSqlStrIn),
            static_cast<void*>(szSqlStr), static_cast<int>(cbSqlStrMax),
            static_cast<void*>(pcbSqlStr));
    if (!chars)
        return FailDbc(dbc, ErrState::kS1009,
                       "SQLNativeSql: SQL_ERROR: State=S1009, szSqlStrIn=NULL");
    // A negative buffer length would otherwise become a huge copy.
    if (!validLength || cbSqlStrMax < 0)
        return FailDbc(dbc, ErrState::kS1090,
                       "SQLNativeSql: SQL_ERROR: State=S1090, cbSqlStrIn=%d, cbSqlStrMax=%d",
                       static_cast<int>(cbSqlStrIn), static_cast<int>(cbSqlStrMax));
    // The state is set directly here rather than through FailDbc, and the return value is
    // SQL_ERROR.
    if (dbc->ServerVersion < HostLevel::kNativeSql) {
        dbc->DbcErrState = ErrState::kS1C00;
        if (TraceLevel >= 3) {
            TraceMsg("SQLNativeSql: SQL_ERROR: State=S1C00, Not Supported on pre-V14.2 server");
            TraceMsg("ServerVersion=%d, R14.2=%d", dbc->ServerVersion, HostLevel::kNativeSql);
        }
        return SQL_ERROR;
    }
    if (dbc->Session == 0)
        return FailDbc(dbc, ErrState::k08003,
                       "SQLNativeSql: SQL_ERROR: State=08003, no host session");
    // The raw input bytes go with their measured length; for SQL_NTS, strlen leaves the NUL out of
    // the count.
    if (SendDbcRequest(dbc, HostFn::kNativeSql, static_cast<uint32_t>(text.size()), szSqlStrIn) !=
        SQL_SUCCESS) {
        if (TraceLevel >= 3) TraceMsg("SQLNativeSql: send failed");
        return SQL_ERROR;
    }
    ExpectReply(dbc, HostFn::kNativeSql);
    int16_t rc = VelmSQLReceiveDbc(dbc);
    if (rc == SQL_ERROR) {
        if (TraceLevel >= 3) TraceMsg("SQLNativeSql: Receive Error=%d", rc);
        return SQL_ERROR;
    }
    // A code other than success, info or error passes through unchanged, and no reply is read.
    if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) return rc;

    ReplyReader reply(dbc->lpRecvBuf, ReplyLength(dbc));
    std::string_view native = reply.Until(std::string_view("\xFE", 1));
    if (pcbSqlStr) *pcbSqlStr = static_cast<SQLINTEGER>(std::min<size_t>(native.size(), INT_MAX));
    bool cut;
    if (szSqlStr && cbSqlStrMax > 0) {
        size_t room = static_cast<size_t>(cbSqlStrMax);
        // One byte of the buffer is kept for the NUL. With room 10 and a 10-byte translation, 9
        // bytes are copied and cut is true.
        size_t copied = std::min(native.size(), room - 1);
        std::memset(szSqlStr, 0, room);
        std::memcpy(szSqlStr, native.data(), copied);
        cut = native.size() >= room;
    } else {
        cut = !native.empty();  // nowhere to put it: the application learns only the length
    }
    if (IsTraceDetail()) {
        int32_t shown = static_cast<int32_t>(std::min<size_t>(native.size(), INT_MAX));
        TraceMsg("SQLNativeSql: szSqlStr=%s, pcbSqlStr=%d", TraceStr(native.data(), shown),
                 static_cast<int>(shown));
    }
    if (cut) {
        dbc->DbcErrState = ErrState::k01004;
        return SQL_SUCCESS_WITH_INFO;
    }
    return rc;
}
