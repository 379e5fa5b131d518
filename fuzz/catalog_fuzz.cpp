// The catalog functions with replies of the input: each one's request (a catalog request from
// level 23, SQL over the catalog views below it, the views among the tables below 10), its
// prepare and execute replies, and a few of its rows fetched and read as text. The input's
// choice byte picks which function runs first, so each has its turn at the start of a reply
// sequence.
//
// Input: a byte choosing the host level (fuzz_session.cpp), a byte choosing the first
// catalog function, then the reply records (scripted_netlib.h). The connect's own replies are
// canned.
#include "fuzz/fuzz_session.h"

#include <cstddef>

namespace {

using fuzzsession::AfterCall;

constexpr int kFetchLimit = 3;
constexpr SQLUSMALLINT kReadColumns = 5;

SQLCHAR* Text(const char* text) { return reinterpret_cast<SQLCHAR*>(const_cast<char*>(text)); }

using CatalogCall = SQLRETURN (*)(SQLHSTMT);

// Patterns with the characters a host's view query must quote or escape.
const CatalogCall kCalls[] = {
    [](SQLHSTMT h) {
        return SQLTables(h, nullptr, 0, Text("O%"), SQL_NTS, Text("T_B'L"), SQL_NTS,
                         Text("'TABLE','VIEW'"), SQL_NTS);
    },
    [](SQLHSTMT h) {
        return SQLColumns(h, nullptr, 0, Text("OWNER"), SQL_NTS, Text("T%"), SQL_NTS, Text("C_"),
                          SQL_NTS);
    },
    [](SQLHSTMT h) {
        return SQLStatistics(h, nullptr, 0, Text("OWNER"), SQL_NTS, Text("T"), SQL_NTS,
                             SQL_INDEX_ALL, SQL_QUICK);
    },
    [](SQLHSTMT h) {
        return SQLSpecialColumns(h, SQL_BEST_ROWID, nullptr, 0, Text("OWNER"), SQL_NTS, Text("T"),
                                 SQL_NTS, SQL_SCOPE_SESSION, SQL_NULLABLE);
    },
    [](SQLHSTMT h) {
        return SQLPrimaryKeys(h, nullptr, 0, Text("OWNER"), SQL_NTS, Text("T"), SQL_NTS);
    },
    [](SQLHSTMT h) {
        return SQLForeignKeys(h, nullptr, 0, Text("OWNER"), SQL_NTS, Text("P"), SQL_NTS, nullptr, 0,
                              Text("OWNER"), SQL_NTS, Text("F"), SQL_NTS);
    },
    [](SQLHSTMT h) {
        return SQLProcedures(h, nullptr, 0, Text("OWNER"), SQL_NTS, Text("P%"), SQL_NTS);
    },
    [](SQLHSTMT h) {
        return SQLProcedureColumns(h, nullptr, 0, Text("OWNER"), SQL_NTS, Text("P"), SQL_NTS,
                                   Text("%"), SQL_NTS);
    },
    [](SQLHSTMT h) {
        return SQLTablePrivileges(h, nullptr, 0, Text("OWNER"), SQL_NTS, Text("T%"), SQL_NTS);
    },
    [](SQLHSTMT h) {
        return SQLColumnPrivileges(h, nullptr, 0, Text("OWNER"), SQL_NTS, Text("T"), SQL_NTS,
                                   Text("%"), SQL_NTS);
    },
    [](SQLHSTMT h) { return SQLGetTypeInfo(h, SQL_ALL_TYPES); },
    [](SQLHSTMT h) { return SQLGetTypeInfo(h, SQL_VARCHAR); },
};
constexpr size_t kCallCount = sizeof kCalls / sizeof *kCalls;

void ReadResult(fuzzsession::Session& s, SQLHSTMT stmt) {
    SQLSMALLINT columns = 0;
    AfterCall(SQLNumResultCols(stmt, &columns), s.henv, s.hdbc, stmt);
    for (int row = 0; row < kFetchLimit; ++row) {
        SQLRETURN rc = SQLFetch(stmt);
        AfterCall(rc, s.henv, s.hdbc, stmt);
        if (!SQL_SUCCEEDED(rc)) break;
        for (SQLUSMALLINT icol = 1; icol <= kReadColumns && icol <= columns; ++icol) {
            char value[24];
            SQLLEN length = 0;
            // Numbers as numbers where the catalog's columns are numbers.
            if (icol == 5) {
                SQLSMALLINT number = 0;
                AfterCall(SQLGetData(stmt, icol, SQL_C_SHORT, &number, 0, &length), s.henv, s.hdbc,
                          stmt);
            } else {
                AfterCall(SQLGetData(stmt, icol, SQL_C_CHAR, value, sizeof value, &length), s.henv,
                          s.hdbc, stmt);
            }
        }
    }
    AfterCall(SQLFreeStmt(stmt, SQL_CLOSE), s.henv, s.hdbc, stmt);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsession::PrepareProcess(fuzzsession::Tracing::kDetail);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsession::Choices choices(data, size);
    int16_t level = fuzzsession::LevelFromByte(choices.Next());
    size_t first = choices.Next() % kCallCount;
    fuzzsession::Session s(choices.Rest(), choices.RestSize());
    fuzzsession::QueueHandshake(level);
    if (!s.Connect()) return 0;
    SQLHSTMT stmt = s.NewStatement();
    if (!stmt) return 0;
    // Every function in turn from the chosen one; once the script has run out, the rest fail
    // at their send.
    for (size_t i = 0; i < kCallCount; ++i) {
        SQLRETURN rc = kCalls[(first + i) % kCallCount](stmt);
        AfterCall(rc, s.henv, s.hdbc, stmt);
        if (SQL_SUCCEEDED(rc)) ReadResult(s, stmt);
    }
    return 0;
}
