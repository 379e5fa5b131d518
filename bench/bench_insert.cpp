// What one execution of a prepared INSERT with four parameters costs, host round trips
// included: each SQLExecute sends the four values (one request each) and the execute request,
// and waits for each reply, as the host's protocol wants. The values change from one
// execution to the next, as an application loading rows would change them.
//
// The host works in its own process, so the wall clock shows the whole round trip, and the
// CPU time (and an instruction count under callgrind) the client's part alone.
#include "bench/bench_connection.h"
#include "tests/support/host_emulator.h"
#include "tests/support/odbc_env.h"

#include <benchmark/benchmark.h>
#include <sql.h>
#include <sqlext.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

SQLCHAR* Text(const char* text) { return reinterpret_cast<SQLCHAR*>(const_cast<char*>(text)); }

// One row's values, bound once; the loop changes them in place.
struct Row {
    SQLINTEGER id = 0;
    char name[21] = {};
    double amount = 0;
    TIMESTAMP_STRUCT stamp = {2024, 1, 1, 8, 0, 0, 0};
    SQLLEN nameLength = SQL_NTS;
};

void PreparedInsert(benchmark::State& state, int level) {
    testsupport::HostEmulator host({"--user", "u:p"});
    testsupport::OdbcEnvironment odbc(host.port());
    BenchConnection connection(level);
    if (!connection.open()) return state.SkipWithError("cannot open a session to velmhost");
    SQLHSTMT hstmt = nullptr;
    SQLAllocStmt(connection.hdbc(), &hstmt);
    if (SQLExecDirect(hstmt,
                      Text("CREATE TABLE BINS (A INTEGER, B VARCHAR(20), C DOUBLE, D TIMESTAMP)"),
                      SQL_NTS) != SQL_SUCCESS ||
        SQLPrepare(hstmt, Text("INSERT INTO BINS VALUES (?, ?, ?, ?)"), SQL_NTS) != SQL_SUCCESS)
        return state.SkipWithError("CREATE TABLE or SQLPrepare failed");
    Row row;
    bool bound = SQLBindParameter(hstmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 10, 0,
                                  &row.id, 0, nullptr) == SQL_SUCCESS &&
                 SQLBindParameter(hstmt, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 20, 0,
                                  row.name, sizeof row.name, &row.nameLength) == SQL_SUCCESS &&
                 SQLBindParameter(hstmt, 3, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 15, 0,
                                  &row.amount, 0, nullptr) == SQL_SUCCESS &&
                 SQLBindParameter(hstmt, 4, SQL_PARAM_INPUT, SQL_C_TIMESTAMP, SQL_TIMESTAMP, 19, 0,
                                  &row.stamp, 0, nullptr) == SQL_SUCCESS;
    if (!bound) return state.SkipWithError("SQLBindParameter failed");
    int64_t executed = 0;
    for (auto _ : state) {
        ++row.id;
        std::snprintf(row.name, sizeof row.name, "name %d", static_cast<int>(row.id));
        row.amount = row.id * 0.25;
        row.stamp.minute = static_cast<SQLUSMALLINT>(row.id % 60);
        if (SQLExecute(hstmt) != SQL_SUCCESS) {
            state.SkipWithError("SQLExecute failed");
            break;
        }
        ++executed;
    }
    state.SetItemsProcessed(executed);
    SQLFreeStmt(hstmt, SQL_DROP);
}

}  // namespace

// Wall time: the host's part of each round trip is in another process.
BENCHMARK_CAPTURE(PreparedInsert, counted27, 27)->UseRealTime();
BENCHMARK_CAPTURE(PreparedInsert, text25, 25)->UseRealTime();

BENCHMARK_MAIN();
