// The driver used from several threads at once, against the host emulator: a connection per
// thread on one environment, several statements of one connection, one statement shared by
// two threads, SQLCancel from another thread, connections made and ended in threads, and the
// trace log written by all of them. Each case checks the values it gets back, not only that
// nothing crashed; the ThreadSanitizer build runs the same cases to find the races behind them.
#include "driver/handles.h"
#include "tests/support/bounded_call.h"
#include "tests/support/connected_session.h"
#include "tests/support/thread_work.h"

#include <gtest/gtest.h>
#include <sqlext.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testsupport::ConnectionWork;
using testsupport::InsertRows;
using testsupport::Number;
using testsupport::OnThreads;
using testsupport::RowText;
using testsupport::RunSql;
using testsupport::SelectRows;
using testsupport::State;
using testsupport::Text;
using testsupport::ThreadConnection;

// Opened by the driver's own SQLConnect. Each session of the host has a private database.
class ConcurrencyTest : public testsupport::ConnectedSession {
protected:
    ConcurrencyTest()
        : ConnectedSession({.hostArgs = {"--user", "u:p"},
                            .open = testsupport::OpenWith::kDriver,
                            .dsn = nullptr}) {}

    // Table T with the rows 1 to `rows`.
    void FillTable(int rows) {
        ASSERT_TRUE(RunSql(hstmt, "CREATE TABLE T (K INTEGER, S VARCHAR(20))"));
        ASSERT_TRUE(InsertRows(hstmt, 1, rows));
    }

    std::vector<std::string> Sessions() { return host.Control("sessions"); }
};

TEST_F(ConcurrencyTest, EachThreadWorksOnAConnectionOfItsOwn) {
    OnThreads(8, [&](int thread) { ConnectionWork(henv, thread, 3); });
}

TEST_F(ConcurrencyTest, StatementsOfOneConnectionOnThreadsOfTheirOwn) {
    ASSERT_NO_FATAL_FAILURE(FillTable(40));
    OnThreads(4, [&](int thread) {
        SQLHSTMT own = nullptr;
        ASSERT_EQ(SQLAllocStmt(hdbc, &own), SQL_SUCCESS);
        // Each its own slice of T, executed several times over one prepare.
        SelectRows(own, thread * 10 + 1, thread * 10 + 10, 4);
        EXPECT_EQ(Number(own, "SELECT COUNT(*) FROM T WHERE K > " + std::to_string(thread * 10)),
                  40 - thread * 10);
        EXPECT_EQ(SQLFreeStmt(own, SQL_DROP), SQL_SUCCESS);
    });
    EXPECT_EQ(Number(hstmt, "SELECT COUNT(*) FROM T"), 40);
}

// Connection-level calls on one thread beside the statements of the same connection on
// others: an option set on the connection reaches every statement (each under its own lock,
// taken inside the connection's), statements come and go on the connection's list, and the
// statements' rows stay whole.
TEST_F(ConcurrencyTest, ConnectionCallsBesideItsStatementsOnOtherThreads) {
    ASSERT_NO_FATAL_FAILURE(FillTable(30));
    std::atomic<bool> done{false};
    std::atomic<int> finished{0};
    OnThreads(4, [&](int thread) {
        if (thread == 0) {
            for (SQLUINTEGER limit = 1000; !done.load(); ++limit) {
                EXPECT_EQ(SQLSetConnectOption(hdbc, SQL_MAX_LENGTH, limit), SQL_SUCCESS);
                char name[64] = {};
                SQLSMALLINT length = 0;
                EXPECT_EQ(SQLGetInfo(hdbc, SQL_DRIVER_NAME, name, sizeof name, &length),
                          SQL_SUCCESS);
                EXPECT_GT(length, 0);
                // A new statement takes the connection's value.
                SQLHSTMT passing = nullptr;
                EXPECT_EQ(SQLAllocStmt(hdbc, &passing), SQL_SUCCESS);
                SQLULEN read = 0;
                EXPECT_EQ(SQLGetStmtOption(passing, SQL_MAX_LENGTH, &read), SQL_SUCCESS);
                EXPECT_EQ(read, limit);
                EXPECT_EQ(SQLFreeStmt(passing, SQL_DROP), SQL_SUCCESS);
            }
            return;
        }
        SQLHSTMT own = nullptr;
        EXPECT_EQ(SQLAllocStmt(hdbc, &own), SQL_SUCCESS);
        for (int round = 0; round < 5 && own; ++round) {
            SelectRows(own, thread * 10 - 9, thread * 10, 2);
            SQLULEN limit = 0;
            EXPECT_EQ(SQLGetStmtOption(own, SQL_MAX_LENGTH, &limit), SQL_SUCCESS);
            EXPECT_TRUE(limit == 0 || limit >= 1000) << limit;
        }
        if (own) {
            EXPECT_EQ(SQLFreeStmt(own, SQL_DROP), SQL_SUCCESS);
        }
        // The last of the statement threads ends the connection's.
        if (++finished == 3) done = true;
    });
}

// Two threads on one statement: the connection's lock serialises their calls, so each call
// sees the statement as the other left it. A call may be refused for the state it finds
// (24000 or S1010: the other thread closed the cursor or ran past its end), but every value
// handed out is a whole row of the table.
TEST_F(ConcurrencyTest, OneStatementFromTwoThreadsGivesWholeRowsOrRefusals) {
    ASSERT_NO_FATAL_FAILURE(FillTable(20));
    const std::set<std::string> refusals = {"24000", "S1010", "none"};
    std::atomic<int> rows{0};
    OnThreads(2, [&](int thread) {
        std::string sql = "SELECT K || ':' || S FROM T WHERE K BETWEEN " +
                          std::to_string(thread * 10 + 1) + " AND " +
                          std::to_string(thread * 10 + 10);
        // True when the call did its work.
        auto allowed = [&](SQLRETURN rc, const char* call) {
            if (rc == SQL_SUCCESS || rc == SQL_NO_DATA_FOUND) return true;
            // The state may be the other thread's by now, or cleared by its next call.
            std::string state = State(hstmt);
            EXPECT_TRUE(rc == SQL_ERROR && refusals.count(state))
                << call << " " << rc << " " << state;
            return false;
        };
        for (int i = 0; i < 30; ++i) {
            allowed(SQLExecDirect(hstmt, Text(sql), SQL_NTS), "SQLExecDirect");
            SQLSMALLINT columns = -1;
            EXPECT_EQ(SQLNumResultCols(hstmt, &columns), SQL_SUCCESS);
            EXPECT_TRUE(columns == 0 || columns == 1) << columns;
            for (int row = 0; row < 3; ++row) {
                SQLRETURN rc = SQLFetch(hstmt);
                allowed(rc, "SQLFetch");
                if (rc != SQL_SUCCESS) break;
                char value[41] = {};
                SQLLEN length = 0;
                rc = SQLGetData(hstmt, 1, SQL_C_CHAR, value, sizeof value, &length);
                // The other thread may have read this value, moved on or closed the cursor.
                allowed(rc, "SQLGetData");
                if (rc != SQL_SUCCESS) continue;
                std::string text(value);
                size_t colon = text.find(':');
                ASSERT_NE(colon, std::string::npos) << text;
                int key = std::stoi(text.substr(0, colon));
                EXPECT_TRUE(key >= 1 && key <= 20) << text;
                EXPECT_EQ(text.substr(colon + 1), RowText(key)) << text;
                EXPECT_EQ(length, static_cast<SQLLEN>(text.size()));
                ++rows;
            }
            allowed(SQLFreeStmt(hstmt, SQL_CLOSE), "SQLFreeStmt");
        }
    });
    EXPECT_GT(rows.load(), 0);
    // The statement is whole afterwards.
    EXPECT_EQ(Number(hstmt, "SELECT COUNT(*) FROM T"), 20);
}

// SQLCancel from another thread reaches a call that waits for the host while other
// connections go on working: the waiting call gives up with S1008, the cancel returns at once,
// and the connection carries the next statement. The host either never answers the execute,
// or answers it late, after the cancel was sent: three seconds after it came, room for every
// thread to be held and cancelled on a busy machine under the sanitizers, and within the five
// seconds the driver then waits for the cancel's own reply.
TEST_F(ConcurrencyTest, CancelFromAnotherThreadStopsOnlyTheWaitingCall) {
    constexpr int kPairs = 3;
    constexpr auto kHeld = 3000ms;
    host.Control("record on");
    for (const std::string& control :
         {std::string("noreply 8027"), "delay 8027 " + std::to_string(kHeld.count())}) {
        SCOPED_TRACE(control);
        host.Control("record clear");
        // The first kPairs executes of any session are held back; the bystanders start only
        // once the host holds all of them, so that none of theirs is held instead.
        host.Control(std::string(control) + " times=" + std::to_string(kPairs));
        std::atomic<bool> held{false};
        OnThreads(kPairs * 2 + 1, [&](int thread) {
            if (thread == kPairs * 2) {
                auto executes = [&] {
                    auto functions = testsupport::Functions(host.Requests());
                    return std::count(functions.begin(), functions.end(), 0x8027);
                };
                testsupport::Eventually([&] { return executes() >= kPairs; });
                EXPECT_EQ(executes(), kPairs) << "the host does not hold every execute";
                held = true;
                return;
            }
            if (thread >= kPairs) {
                // A bystander on a connection of its own.
                while (!held.load()) std::this_thread::sleep_for(1ms);
                ConnectionWork(henv, thread, 1);
                return;
            }
            ThreadConnection connection(henv);
            if (!connection.ok()) return;
            SQLRETURN rc = SQL_SUCCESS;
            std::thread caller(
                [&] { rc = SQLExecDirect(connection.hstmt, Text("SELECT 42"), SQL_NTS); });
            // The call holds its connection and waits for the reply.
            while (!held.load()) std::this_thread::sleep_for(1ms);
            auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(SQLCancel(connection.hstmt), SQL_SUCCESS);
            // A cancel that waited for the call would wait out the rest of the delay.
            EXPECT_LT(std::chrono::steady_clock::now() - start, kHeld / 2);
            caller.join();
            EXPECT_EQ(rc, SQL_ERROR);
            EXPECT_EQ(State(connection.hstmt), "S1008");
            EXPECT_EQ(Number(connection.hstmt, "SELECT " + std::to_string(thread + 7)), thread + 7);
        });
        host.Control("clear");
    }
    host.Control("record off");
}

// A thread cancels a statement over and over while another thread runs queries on it. Each
// query either gives its own value or ends with a cancel (S1008) or with a refusal of a cursor
// the cancel closed; none gives a wrong value, and the statement works afterwards. A cancel
// that finds the statement idle is a call of its own on it and clears its diagnostics, so the
// failure's state may be gone by the time the thread asks.
TEST_F(ConcurrencyTest, CancelsRacingTheCallsOfAStatement) {
    std::atomic<bool> done{false};
    const std::set<std::string> stopped = {"S1008", "24000", "S1010", "none"};
    std::thread canceller([&] {
        while (!done.load()) {
            EXPECT_EQ(SQLCancel(hstmt), SQL_SUCCESS);
            std::this_thread::sleep_for(1ms);
        }
    });
    for (int i = 0; i < 60; ++i) {
        SQLINTEGER value = -1;
        std::string sql = "SELECT " + std::to_string(i);
        SQLRETURN rc = SQLExecDirect(hstmt, Text(sql), SQL_NTS);
        if (rc == SQL_SUCCESS) rc = SQLFetch(hstmt);
        if (rc == SQL_SUCCESS) rc = SQLGetData(hstmt, 1, SQL_C_SLONG, &value, 0, nullptr);
        if (rc == SQL_SUCCESS) {
            EXPECT_EQ(value, i);
        } else {
            std::string state = State(hstmt);
            EXPECT_TRUE(rc == SQL_ERROR && stopped.count(state))
                << sql << " " << rc << " " << state;
        }
        SQLFreeStmt(hstmt, SQL_CLOSE);
    }
    done = true;
    canceller.join();
    EXPECT_EQ(Number(hstmt, "SELECT 99"), 99);
}

// Connections made and ended in threads, on the one environment whose list they join and
// leave; each does a query on its way. At the end the host has no session but the fixture's.
TEST_F(ConcurrencyTest, ConnectAndDisconnectInThreads) {
    OnThreads(6, [&](int thread) {
        for (int i = 0; i < 6; ++i) {
            ThreadConnection connection(henv);
            if (!connection.ok()) return;
            int value = thread * 100 + i;
            EXPECT_EQ(Number(connection.hstmt, "SELECT " + std::to_string(value)), value);
        }
    });
    host.ControlReaches("sessions", "1", testsupport::kHangBound);
    EXPECT_EQ(Sessions(), std::vector<std::string>{"1"});
    auto* env = static_cast<EnvRecord*>(henv);
    EXPECT_EQ(env->lpDbcHead, dbc);
    EXPECT_EQ(env->lpDbcTail, dbc);
}

// The trace log on, with its file kept open and the lock lines, while threads work on
// connections of their own: every line is whole, with its stamp, and every call the threads
// made has its entry line, and each thread's lock lines pair up.
// A whole trace line: ">hh:mm:ss Pnnnn Tnnnn " (at least four digits each), the indentation
// and the text; the thread's number and the text.
bool Stamped(const std::string& line, std::string& thread, std::string& text) {
    auto digits = [&](size_t at, size_t least) {
        size_t end = at;
        while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end]))) ++end;
        return end - at >= least ? end : std::string::npos;
    };
    if (line.size() < 10 || line[0] != '>' || line[3] != ':' || line[6] != ':' ||
        digits(1, 2) != 3 || digits(4, 2) != 6 || digits(7, 2) != 9 || line.compare(9, 2, " P"))
        return false;
    size_t at = digits(11, 4);
    if (at == std::string::npos || line.compare(at, 2, " T")) return false;
    size_t end = digits(at + 2, 4);
    if (end == std::string::npos || end >= line.size() || line[end] != ' ') return false;
    thread = line.substr(at + 2, end - at - 2);
    size_t first = line.find_first_not_of(' ', end);
    text = first == std::string::npos ? "" : line.substr(first);
    return true;
}

class ConcurrencyTraceTest : public ConcurrencyTest {
protected:
    void SetUp() override {
        testsupport::WriteFile(odbc.Path("velmsql.ini"),
                               "[QVLSQL32.DLL]\nLogFile=" + odbc.LogFile() +
                                   "\nLogLevel=5\nTraceFlags=3\n\n[Options]\nClearLogFile=1\n"
                                   "LogFileSize=100000\n");
        ConcurrencyTest::SetUp();
        StartTrace();
    }
};

TEST_F(ConcurrencyTraceTest, EveryThreadsCallsAreWholeLinesInTheLog) {
    constexpr int kThreads = 4, kRounds = 2;
    OnThreads(kThreads, [&](int thread) { ConnectionWork(henv, thread, kRounds); });
    std::map<std::string, int> locks;  // per thread: CS_ENTER_ lines less CS_LEAVE_ lines
    int executes = 0, directs = 0, prepares = 0, connects = 0, dumpRows = 0;
    std::istringstream in(Log());
    std::string line;
    while (std::getline(in, line)) {
        std::string thread, text;
        if (!Stamped(line, thread, text)) {
            // A blank line opens the start line and each hex dump, whose rows have no stamp;
            // nothing else stands alone.
            if (line.empty()) continue;
            if (line.find(" -----") != std::string::npos) {
                ++dumpRows;
                continue;
            }
            ADD_FAILURE() << "not a whole line: " << line;
            continue;
        }
        if (text.rfind("CS_ENTER_(", 0) == 0) ++locks[thread];
        if (text.rfind("CS_LEAVE_(", 0) == 0) --locks[thread];
        if (text.rfind("SQLExecute: hstmt=", 0) == 0) ++executes;
        if (text.rfind("SQLExecDirect: hstmt=", 0) == 0) ++directs;
        if (text.rfind("SQLPrepare: hstmt=", 0) == 0) ++prepares;
        if (text.rfind("SQLConnect: hdbc=", 0) == 0) ++connects;
    }
    EXPECT_GT(dumpRows, 0);
    for (const auto& [thread, open] : locks) EXPECT_EQ(open, 0) << "thread " << thread;
    EXPECT_GE(locks.size(), static_cast<size_t>(kThreads));
    // Per thread and round: a prepared insert run five times and a prepared select run twice;
    // the table's creation and the count are direct executions, which prepare too.
    EXPECT_EQ(executes, kThreads * kRounds * 7);
    EXPECT_EQ(directs, kThreads * 2);
    EXPECT_EQ(prepares, kThreads * (kRounds * 2 + 2));
    EXPECT_EQ(connects, kThreads);
}

// Calls that send nothing (SQLNumResultCols, SQLNumParams, SQLParamOptions) from one thread
// while another executes and fetches on the same statement: they read and set fields that
// the execute works with, so they wait for the connection like every other call, and see
// the statement as one call or the other left it.
TEST_F(ConcurrencyTest, CallsThatSendNothingWaitForTheRunningCall) {
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load()) {
            SQLSMALLINT count = -1;
            SQLRETURN rc = SQLNumResultCols(hstmt, &count);
            // Before the first prepare the statement has no result to count.
            if (rc == SQL_SUCCESS) {
                EXPECT_TRUE(count >= 0 && count <= 2) << count;
            } else {
                EXPECT_EQ(rc, SQL_ERROR);
            }
            count = -1;
            if (SQLNumParams(hstmt, &count) == SQL_SUCCESS) {
                EXPECT_EQ(count, 0);
            }
            EXPECT_EQ(SQLParamOptions(hstmt, 1, nullptr), SQL_SUCCESS);
        }
    });
    for (int i = 0; i < 200; ++i) {
        std::string sql = "SELECT " + std::to_string(i) + (i % 2 ? ", 2" : "");
        EXPECT_EQ(Number(hstmt, sql), i);
    }
    done = true;
    reader.join();
}

}  // namespace
