// A statement's life whose every reply after the connect is the input's: statement options,
// the cursor name set and read, a prepare (its column descriptions and parameter count read by
// SQLNumResultCols, SQLDescribeCol, SQLColAttributes, SQLNumParams, SQLDescribeParam), input
// parameters of several C types with one sent at execution in pieces, the execute, the row
// count and further results, a parameter array, a direct execution, a cancel and the drop of
// the plan, with the diagnostics read after each failure.
//
// Input: one byte choosing the host level (fuzz_session.cpp), then the reply records
// (scripted_netlib.h). The connect's own replies are canned.
#include "fuzz/fuzz_session.h"

#include <cstring>

namespace {

using fuzzsession::AfterCall;

constexpr SQLUSMALLINT kDescribedColumns = 16;  // enough to meet every column path

SQLCHAR* Text(const char* text) { return reinterpret_cast<SQLCHAR*>(const_cast<char*>(text)); }

struct Call {
    fuzzsession::Session& s;
    SQLHSTMT stmt;
    SQLRETURN operator()(SQLRETURN rc) const {
        AfterCall(rc, s.henv, s.hdbc, stmt);
        return rc;
    }
};

void Options(const Call& call) {
    call(SQLSetStmtOption(call.stmt, SQL_MAX_ROWS, 100));
    call(SQLSetStmtOption(call.stmt, SQL_ROWSET_SIZE, 2));
    for (SQLUSMALLINT option : {SQL_MAX_ROWS, SQL_ROWSET_SIZE, SQL_CONCURRENCY, SQL_ROW_NUMBER}) {
        SQLULEN value = 0;
        call(SQLGetStmtOption(call.stmt, option, &value));
    }
}

void CursorName(const Call& call) {
    call(SQLSetCursorName(call.stmt, Text("FUZZCUR"), SQL_NTS));
    for (SQLSMALLINT room : {SQLSMALLINT{4}, SQLSMALLINT{64}}) {
        char name[64] = {};
        SQLSMALLINT length = 0;
        call(SQLGetCursorName(call.stmt, reinterpret_cast<SQLCHAR*>(name), room, &length));
    }
}

void Describe(const Call& call) {
    SQLSMALLINT columns = 0;
    call(SQLNumResultCols(call.stmt, &columns));
    SQLUSMALLINT last = columns > 0 ? static_cast<SQLUSMALLINT>(columns) : 0;
    if (last > kDescribedColumns) last = kDescribedColumns;
    for (SQLUSMALLINT icol = 1; icol <= last; ++icol) {
        char name[32];
        SQLSMALLINT nameLength = 0, sqlType = 0, scale = 0, nullable = 0;
        SQLULEN precision = 0;
        call(SQLDescribeCol(call.stmt, icol, reinterpret_cast<SQLCHAR*>(name),
                            icol % 2 ? SQLSMALLINT{sizeof name} : SQLSMALLINT{3}, &nameLength,
                            &sqlType, &precision, &scale, &nullable));
        for (SQLUSMALLINT field : {SQL_COLUMN_LABEL, SQL_COLUMN_DISPLAY_SIZE, SQL_COLUMN_TYPE_NAME,
                                   SQL_COLUMN_TABLE_NAME, SQL_COLUMN_OWNER_NAME,
                                   SQL_COLUMN_UPDATABLE, SQL_COLUMN_LENGTH}) {
            char text[64];
            SQLSMALLINT textLength = 0;
            SQLLEN number = 0;
            call(SQLColAttributes(call.stmt, icol, field, text, sizeof text, &textLength, &number));
        }
    }
    SQLSMALLINT params = 0;
    call(SQLNumParams(call.stmt, &params));
    for (SQLUSMALLINT ipar = 1; ipar <= 2; ++ipar) {
        SQLSMALLINT sqlType = 0, scale = 0, nullable = 0;
        SQLULEN precision = 0;
        call(SQLDescribeParam(call.stmt, ipar, &sqlType, &precision, &scale, &nullable));
    }
}

// Four parameters: text, a long, a double, and a text whose data comes at execution.
struct Parameters {
    char text[8] = "abc";
    SQLLEN textLength = SQL_NTS;
    SQLINTEGER number = -42;
    SQLLEN numberLength = 0;
    double real = 2.5;
    SQLLEN realLength = 0;
    SQLLEN atExec = SQL_LEN_DATA_AT_EXEC(6);
};

void BindParameters(const Call& call, Parameters& p) {
    call(SQLBindParameter(call.stmt, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 7, 0, p.text,
                          sizeof p.text, &p.textLength));
    call(SQLBindParameter(call.stmt, 2, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 10, 0, &p.number,
                          0, &p.numberLength));
    call(SQLBindParameter(call.stmt, 3, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 15, 0, &p.real,
                          0, &p.realLength));
    call(SQLBindParameter(call.stmt, 4, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_LONGVARCHAR, 100, 0,
                          reinterpret_cast<SQLPOINTER>(4), 0, &p.atExec));
}

// Execute, and hand over the data asked for at execution in two pieces.
void ExecuteWithData(const Call& call) {
    SQLRETURN rc = call(SQLExecute(call.stmt));
    for (int round = 0; rc == SQL_NEED_DATA && round < 3; ++round) {
        SQLPOINTER token = nullptr;
        rc = call(SQLParamData(call.stmt, &token));
        if (rc != SQL_NEED_DATA) break;
        call(SQLPutData(call.stmt, Text("abc"), 3));
        call(SQLPutData(call.stmt, Text("def"), 3));
        rc = call(SQLParamData(call.stmt, &token));
    }
}

void Results(const Call& call) {
    SQLLEN rows = 0;
    call(SQLRowCount(call.stmt, &rows));
    call(SQLMoreResults(call.stmt));
    call(SQLRowCount(call.stmt, &rows));
    call(SQLFreeStmt(call.stmt, SQL_CLOSE));
}

// Three rows of one parameter, executed row by row where the host takes arrays.
void ParameterArray(const Call& call) {
    call(SQLFreeStmt(call.stmt, SQL_RESET_PARAMS));
    if (!SQL_SUCCEEDED(call(SQLPrepare(call.stmt, Text("INSERT INTO T VALUES (?)"), SQL_NTS))))
        return;
    SQLINTEGER values[3] = {1, 2, 3};
    SQLLEN lengths[3] = {0, SQL_NULL_DATA, 0};
    SQLULEN processed = 0;
    call(SQLParamOptions(call.stmt, 3, &processed));
    call(SQLBindParameter(call.stmt, 1, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 10, 0, values, 0,
                          lengths));
    call(SQLExecute(call.stmt));
    call(SQLParamOptions(call.stmt, 1, &processed));
    call(SQLFreeStmt(call.stmt, SQL_RESET_PARAMS));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsession::PrepareProcess(fuzzsession::Tracing::kDetail);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsession::Choices choices(data, size);
    int16_t level = fuzzsession::LevelFromByte(choices.Next());
    fuzzsession::Session s(choices.Rest(), choices.RestSize());
    fuzzsession::QueueHandshake(level);
    if (!s.Connect()) return 0;
    SQLHSTMT stmt = s.NewStatement();
    if (!stmt) return 0;
    Call call{s, stmt};

    Options(call);
    CursorName(call);
    Parameters p;
    BindParameters(call, p);
    if (SQL_SUCCEEDED(call(SQLPrepare(stmt,
                                      Text("SELECT A, B FROM T WHERE C = ? AND D = ? AND E = ? "
                                           "AND F = ? FOR UPDATE OF A"),
                                      SQL_NTS)))) {
        Describe(call);
        ExecuteWithData(call);
        Results(call);
    }
    ParameterArray(call);
    call(SQLExecDirect(stmt, Text("UPDATE T SET A = 1"), SQL_NTS));
    SQLLEN rows = 0;
    call(SQLRowCount(stmt, &rows));
    call(SQLCancel(stmt));
    return 0;
}
