// A result fetched from replies of the input: the prepare reply says the columns and their
// SQL types, the fetch replies carry the rows in the text form (below level 26) or the counted
// form (from 26). Bound columns of every C type convert each row; the columns after them are
// read with SQLGetData in pieces. At the end of the result the output parameters are read
// (both of their reply forms). From level 27 the same statement runs again for a block fetch
// with SQLExtendedFetch, SQLSetPos positions, refreshes and writes a row back through a
// statement the driver builds from the host's column names, and a scroll asks for rows again.
// A further result is fetched where the host has one, and at the end the statement runs
// another text with the same columns still bound.
//
// Input: a byte choosing the host level (fuzz_session.cpp), a byte rotating which C type
// each column gets, a byte for how many columns are bound (bits 0-2), how large their buffers
// are (bits 3-4) and whether the statement is asynchronous (bit 6), then the reply records
// (scripted_netlib.h). The connect's own replies are canned.
#include "driver/c_types.h"
#include "fuzz/fuzz_session.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using fuzzsession::AfterCall;

constexpr SQLUSMALLINT kRowsetSize = 3;
constexpr int kFetchLimit = 6;            // rows fetched one by one
constexpr int kPieceLimit = 4;            // SQLGetData calls per column and row
constexpr SQLUSMALLINT kReadColumns = 6;  // columns read with SQLGetData after the bound ones
// Buffer sizes for the character and binary types: a cut at once, a short one, a roomy one.
constexpr SQLLEN kBufferSizes[] = {1, 5, 64};

SQLCHAR* Text(const char* text) { return reinterpret_cast<SQLCHAR*>(const_cast<char*>(text)); }

// Every C type of the table, and the default one.
std::vector<SQLSMALLINT> AllCTypes() {
    std::vector<SQLSMALLINT> types;
    for (const CTypeInfo& info : kCTypes) types.push_back(info.cType);
    types.push_back(SQL_C_DEFAULT);
    return types;
}

// Room for one element of `cType`: the type's own size, or `room` for the types whose buffer
// length the application gives. SQL_C_DEFAULT gets the largest fixed size.
SQLLEN ElementSize(SQLSMALLINT cType, SQLLEN room) {
    if (cType == SQL_C_DEFAULT) return std::max<SQLLEN>(room, sizeof(SQL_TIMESTAMP_STRUCT));
    const CTypeInfo* info = FindCType(cType);
    return info && info->size > 0 ? info->size : room;
}

struct Call {
    fuzzsession::Session& s;
    SQLHSTMT stmt;
    SQLRETURN operator()(SQLRETURN rc) const {
        AfterCall(rc, s.henv, s.hdbc, stmt);
        return rc;
    }
};

// A bound column: exactly as many bytes as a rowset of its elements needs, so a write past
// them is caught.
struct Bound {
    SQLSMALLINT cType;
    SQLLEN room;
    std::unique_ptr<unsigned char[]> buffer;
    std::unique_ptr<SQLLEN[]> lengths;  // on the heap: the driver keeps its address
};

struct Plan {
    std::vector<SQLSMALLINT> types = AllCTypes();
    uint8_t rotation = 0;
    SQLUSMALLINT boundColumns = 0;
    SQLLEN room = 64;

    SQLSMALLINT TypeOf(SQLUSMALLINT icol) const { return types[(icol + rotation) % types.size()]; }
};

std::vector<Bound> BindColumns(const Call& call, const Plan& plan, SQLUSMALLINT columns) {
    std::vector<Bound> bound;
    SQLUSMALLINT last = std::min(columns, plan.boundColumns);
    for (SQLUSMALLINT icol = 1; icol <= last; ++icol) {
        Bound b;
        b.cType = plan.TypeOf(icol);
        b.room = ElementSize(b.cType, plan.room);
        b.buffer = std::make_unique<unsigned char[]>(static_cast<size_t>(b.room) * kRowsetSize);
        b.lengths = std::make_unique<SQLLEN[]>(kRowsetSize);
        call(SQLBindCol(call.stmt, icol, b.cType, b.buffer.get(), b.room, b.lengths.get()));
        bound.push_back(std::move(b));
    }
    return bound;
}

// The columns after the bound ones, each read in pieces into a small buffer of its C type.
void ReadColumns(const Call& call, const Plan& plan, SQLUSMALLINT columns) {
    SQLUSMALLINT first = static_cast<SQLUSMALLINT>(std::min(columns, plan.boundColumns) + 1);
    SQLUSMALLINT last = std::min<SQLUSMALLINT>(columns, first + kReadColumns - 1);
    for (SQLUSMALLINT icol = first; icol <= last; ++icol) {
        SQLSMALLINT cType = plan.TypeOf(icol);
        SQLLEN room = ElementSize(cType, 5);
        auto buffer = std::make_unique<unsigned char[]>(static_cast<size_t>(room));
        for (int piece = 0; piece < kPieceLimit; ++piece) {
            SQLLEN length = 0;
            SQLRETURN rc = call(SQLGetData(call.stmt, icol, cType, buffer.get(), room, &length));
            if (rc != SQL_SUCCESS_WITH_INFO) break;
        }
    }
}

// Fetches one by one until the result ends (and its output parameters are read). A row whose
// conversion failed is gone all the same: the application goes on with the next.
void FetchRows(const Call& call, const Plan& plan, SQLUSMALLINT columns) {
    for (int i = 0; i < kFetchLimit; ++i) {
        SQLRETURN rc = call(SQLFetch(call.stmt));
        if (rc == SQL_NO_DATA_FOUND) break;
        if (SQL_SUCCEEDED(rc)) ReadColumns(call, plan, columns);
    }
}

// From level 27: a block fetch, positioning in the rowset, a write back, a scroll.
void Scroll(const Call& call, const Plan& plan, SQLUSMALLINT columns) {
    call(SQLFreeStmt(call.stmt, SQL_CLOSE));
    call(SQLSetStmtOption(call.stmt, SQL_ROWSET_SIZE, kRowsetSize));
    if (!SQL_SUCCEEDED(call(SQLExecute(call.stmt)))) return;
    SQLULEN fetched = 0;
    SQLUSMALLINT status[kRowsetSize] = {};
    if (call(SQLExtendedFetch(call.stmt, SQL_FETCH_NEXT, 0, &fetched, status)) == SQL_NO_DATA_FOUND)
        return;
    call(SQLSetPos(call.stmt, 2, SQL_POSITION, SQL_LOCK_NO_CHANGE));
    ReadColumns(call, plan, columns);
    call(SQLSetPos(call.stmt, 1, SQL_REFRESH, SQL_LOCK_NO_CHANGE));
    call(SQLSetPos(call.stmt, 1, SQL_UPDATE, SQL_LOCK_NO_CHANGE));
    call(SQLSetPos(call.stmt, 2, SQL_DELETE, SQL_LOCK_NO_CHANGE));
    call(SQLExtendedFetch(call.stmt, SQL_FETCH_ABSOLUTE, 5, &fetched, status));
    call(SQLExtendedFetch(call.stmt, SQL_FETCH_PRIOR, 0, &fetched, status));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsession::PrepareProcess();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsession::Choices choices(data, size);
    int16_t level = fuzzsession::LevelFromByte(choices.Next());
    Plan plan;
    plan.rotation = choices.Next();
    uint8_t shape = choices.Next();
    plan.boundColumns = shape & 0x07;
    plan.room = kBufferSizes[((shape >> 3) & 3) % 3];
    bool async = (shape & 0x40) != 0;
    fuzzsession::Session s(choices.Rest(), choices.RestSize());
    fuzzsession::QueueHandshake(level);
    if (!s.Connect()) return 0;
    SQLHSTMT stmt = s.NewStatement();
    if (!stmt) return 0;
    Call call{s, stmt};
    // Asynchronous: a fetch whose reply is not there yet (the input's "nothing yet") returns
    // SQL_STILL_EXECUTING, and the next call goes on with it.
    if (async) call(SQLSetStmtOption(stmt, SQL_ASYNC_ENABLE, SQL_ASYNC_ENABLE_ON));

    // Two output parameters, read once the result has ended: text, and a number that is sent
    // as well.
    char outText[16] = {};
    SQLLEN outTextLength = 0;
    SQLINTEGER outNumber = 7;
    SQLLEN outNumberLength = 0;
    call(SQLBindParameter(stmt, 1, SQL_PARAM_OUTPUT,
                          plan.TypeOf(0) == SQL_C_BINARY ? SQL_C_BINARY : SQL_C_CHAR, SQL_VARCHAR,
                          15, 0, outText, sizeof outText, &outTextLength));
    call(SQLBindParameter(stmt, 2, SQL_PARAM_INPUT_OUTPUT, SQL_C_LONG, SQL_INTEGER, 10, 0,
                          &outNumber, 0, &outNumberLength));
    if (!SQL_SUCCEEDED(call(SQLPrepare(stmt, Text("{call P(?, ?)}"), SQL_NTS)))) return 0;
    SQLSMALLINT counted = 0;
    call(SQLNumResultCols(stmt, &counted));
    auto columns = static_cast<SQLUSMALLINT>(std::max<SQLSMALLINT>(counted, 0));
    std::vector<Bound> bound = BindColumns(call, plan, columns);
    if (!SQL_SUCCEEDED(call(SQLExecute(stmt)))) return 0;
    FetchRows(call, plan, columns);
    // A further result of the same statement, fetched with the same bindings.
    if (call(SQLMoreResults(stmt)) == SQL_SUCCESS) FetchRows(call, plan, columns);
    if (level >= 27) Scroll(call, plan, columns);
    // The statement prepared again, its columns bound for the last result still bound: the
    // new description may have more or fewer columns, of other types.
    if (SQL_SUCCEEDED(call(SQLExecDirect(stmt, Text("SELECT * FROM T"), SQL_NTS)))) {
        call(SQLNumResultCols(stmt, &counted));
        FetchRows(call, plan, static_cast<SQLUSMALLINT>(std::max<SQLSMALLINT>(counted, 0)));
    }
    // The buffers go after the statement forgets them.
    call(SQLFreeStmt(stmt, SQL_UNBIND));
    return 0;
}
