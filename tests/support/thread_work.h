// The work that the thread tests give each thread: ODBC calls only, so that the same work runs
// against the driver's core linked in (driver/concurrency_test) and through the driver
// manager (driver/driver_load_test). Table T (K INTEGER, S VARCHAR(20)) holds row K with the
// text RowText(K). Failures are reported where they happen, with gtest's thread-safe EXPECTs.
#pragma once

#include "tests/support/diagnostic.h"
#include "tests/support/sql_text.h"

#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// The first diagnostic's state of a statement, "none" when there is none.
inline std::string State(SQLHSTMT hstmt) { return FirstDiagnostic(nullptr, nullptr, hstmt).state; }

// Runs body(0) to body(count - 1) on threads of their own, started together, and waits for
// all of them.
template <typename Body>
void OnThreads(int count, Body body) {
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < count; ++t) {
        threads.emplace_back([&, t] {
            ++ready;
            while (ready.load() < count) std::this_thread::yield();
            body(t);
        });
    }
    for (std::thread& thread : threads) thread.join();
}

// A connection of the calling thread's own on a shared environment, opened by SQLConnect to the
// data source VelmDemo as u/p, with one statement.
class ThreadConnection {
public:
    explicit ThreadConnection(SQLHENV henv) {
        if (SQLAllocConnect(henv, &hdbc) != SQL_SUCCESS) return;
        SQLRETURN rc =
            SQLConnect(hdbc, Text("VelmDemo"), SQL_NTS, Text("u"), SQL_NTS, Text("p"), SQL_NTS);
        connected_ = SQL_SUCCEEDED(rc);
        EXPECT_TRUE(connected_) << FirstDiagnostic(nullptr, hdbc, nullptr).message;
        if (connected_) {
            EXPECT_EQ(SQLAllocStmt(hdbc, &hstmt), SQL_SUCCESS);
        }
    }
    ~ThreadConnection() {
        if (hstmt) {
            EXPECT_EQ(SQLFreeStmt(hstmt, SQL_DROP), SQL_SUCCESS);
        }
        if (connected_) {
            EXPECT_EQ(SQLDisconnect(hdbc), SQL_SUCCESS);
        }
        if (hdbc) {
            EXPECT_EQ(SQLFreeConnect(hdbc), SQL_SUCCESS);
        }
    }
    ThreadConnection(const ThreadConnection&) = delete;
    ThreadConnection& operator=(const ThreadConnection&) = delete;

    bool ok() const { return hstmt != nullptr; }

    SQLHDBC hdbc = nullptr;
    SQLHSTMT hstmt = nullptr;

private:
    bool connected_ = false;
};

// The text of row `key` of T.
inline std::string RowText(int key) { return "row" + std::to_string(key); }

// Runs `sql` on hstmt and closes it again; false (with the failure reported) when it fails.
inline bool RunSql(SQLHSTMT hstmt, const std::string& sql) {
    SQLRETURN rc = SQLExecDirect(hstmt, Text(sql), SQL_NTS);
    EXPECT_EQ(rc, SQL_SUCCESS) << sql << " " << State(hstmt);
    SQLFreeStmt(hstmt, SQL_CLOSE);
    return rc == SQL_SUCCESS;
}

// Inserts rows first..last of table T (K INTEGER, S VARCHAR(20)) through a prepared statement
// with two parameters.
inline bool InsertRows(SQLHSTMT hstmt, int first, int last) {
    SQLINTEGER key = 0;
    char text[21] = {};
    SQLLEN textLength = SQL_NTS;
    EXPECT_EQ(SQLPrepare(hstmt, Text("INSERT INTO T VALUES (?, ?)"), SQL_NTS), SQL_SUCCESS)
        << State(hstmt);
    EXPECT_EQ(SQLBindParameter(hstmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &key, 0,
                               nullptr),
              SQL_SUCCESS);
    EXPECT_EQ(SQLBindParameter(hstmt, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 20, 0, text,
                               sizeof text, &textLength),
              SQL_SUCCESS);
    bool ok = true;
    for (key = first; key <= last && ok; ++key) {
        std::snprintf(text, sizeof text, "%s", RowText(key).c_str());
        SQLRETURN rc = SQLExecute(hstmt);
        EXPECT_EQ(rc, SQL_SUCCESS) << key << " " << State(hstmt);
        ok = rc == SQL_SUCCESS;
    }
    SQLFreeStmt(hstmt, SQL_RESET_PARAMS);
    return ok;
}

// Selects rows first..last of T with a prepared statement and two parameters, K into a bound
// column and S by SQLGetData, and checks each row and the count; `times` executes of the one
// prepare. False when anything was not as expected.
inline bool SelectRows(SQLHSTMT hstmt, int first, int last, int times) {
    SQLINTEGER low = first, high = last, key = 0;
    SQLLEN keyLength = 0;
    EXPECT_EQ(
        SQLPrepare(hstmt, Text("SELECT K, S FROM T WHERE K BETWEEN ? AND ? ORDER BY K"), SQL_NTS),
        SQL_SUCCESS)
        << State(hstmt);
    for (SQLINTEGER* value : {&low, &high})
        EXPECT_EQ(
            SQLBindParameter(hstmt, static_cast<SQLUSMALLINT>(value == &low ? 1 : 2),
                             SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, value, 0, nullptr),
            SQL_SUCCESS);
    EXPECT_EQ(SQLBindCol(hstmt, 1, SQL_C_SLONG, &key, 0, &keyLength), SQL_SUCCESS);
    bool ok = !::testing::Test::HasFailure();
    for (int run = 0; run < times && ok; ++run) {
        SQLRETURN rc = SQLExecute(hstmt);
        EXPECT_EQ(rc, SQL_SUCCESS) << State(hstmt);
        int expected = first;
        while (rc == SQL_SUCCESS && (rc = SQLFetch(hstmt)) == SQL_SUCCESS) {
            char text[21] = {};
            SQLLEN length = 0;
            EXPECT_EQ(SQLGetData(hstmt, 2, SQL_C_CHAR, text, sizeof text, &length), SQL_SUCCESS)
                << State(hstmt);
            EXPECT_EQ(key, expected);
            EXPECT_EQ(text, RowText(key));
            ok = ok && key == expected && text == RowText(key);
            ++expected;
        }
        EXPECT_EQ(rc, SQL_NO_DATA_FOUND) << State(hstmt);
        EXPECT_EQ(expected, last + 1) << "rows " << first << " to " << last;
        ok = ok && rc == SQL_NO_DATA_FOUND && expected == last + 1;
        SQLFreeStmt(hstmt, SQL_CLOSE);
    }
    SQLFreeStmt(hstmt, SQL_UNBIND);
    SQLFreeStmt(hstmt, SQL_RESET_PARAMS);
    return ok;
}

// One integer from a one-row query; -1 when the query or its row failed.
inline SQLINTEGER Number(SQLHSTMT hstmt, const std::string& sql) {
    SQLINTEGER value = -1;
    SQLRETURN rc = SQLExecDirect(hstmt, Text(sql), SQL_NTS);
    if (rc == SQL_SUCCESS) rc = SQLFetch(hstmt);
    if (rc == SQL_SUCCESS) rc = SQLGetData(hstmt, 1, SQL_C_SLONG, &value, 0, nullptr);
    EXPECT_EQ(rc, SQL_SUCCESS) << sql << " " << State(hstmt);
    SQLFreeStmt(hstmt, SQL_CLOSE);
    return value;
}

// The work of one thread on a connection of its own: a table of its own (each session has a
// private database), filled and read back in rounds.
inline void ConnectionWork(SQLHENV henv, int thread, int rounds) {
    ThreadConnection connection(henv);
    if (!connection.ok()) return;
    if (!RunSql(connection.hstmt, "CREATE TABLE T (K INTEGER, S VARCHAR(20))")) return;
    for (int round = 0; round < rounds; ++round) {
        int first = thread * 1000 + round * 10 + 1;
        if (!InsertRows(connection.hstmt, first, first + 4)) return;
        if (!SelectRows(connection.hstmt, first, first + 4, 2)) return;
    }
    EXPECT_EQ(Number(connection.hstmt, "SELECT COUNT(*) FROM T"), rounds * 5);
}

}  // namespace testsupport
