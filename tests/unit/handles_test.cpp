// Making and ending handles through the driver's entry points, without a host.
#include "driver/common/thread_block.h"
#include "driver/common/trace.h"
#include "driver/handle_alloc.h"
#include "driver/heap.h"
#include "tests/support/alloc_fault.h"
#include "tests/support/diagnostic.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sql.h>
#include <sqlext.h>

#include <string>
#include <vector>

using testsupport::ReadFile;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// Returns the SQLSTATE of the first diagnostic on whichever handle is given, and its message text
// when asked.
std::string FirstError(SQLHENV henv, SQLHDBC hdbc, SQLHSTMT hstmt, std::string* message = nullptr) {
    testsupport::Diagnostic d = testsupport::FirstDiagnostic(henv, hdbc, hstmt);
    if (message) *message = d.message;
    return d.state;
}

class HandlesTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(SQLAllocEnv(&henv), SQL_SUCCESS); }
    void TearDown() override {
        // Cleared first so that a fault left by a test cannot make the frees below fail.
        SetAllocFault(-1);
        for (SQLHDBC h : connections) {
            // A zero Session makes the connection count as closed; SQLFreeConnect refuses an open
            // one.
            static_cast<DbcRecord*>(h)->Session = 0;
            SQLFreeConnect(h);
        }
        // Succeeds only if every connection was freed above.
        EXPECT_EQ(SQLFreeEnv(henv), SQL_SUCCESS);
    }
    SQLHDBC Connect() {
        SQLHDBC hdbc = nullptr;
        EXPECT_EQ(SQLAllocConnect(henv, &hdbc), SQL_SUCCESS);
        // Remembered so that TearDown frees it; tests that free their own connections clear this
        // list.
        connections.push_back(hdbc);
        return hdbc;
    }
    // A connection that counts as open (statements are made only on one) with a made-up
    // session number: nothing here sends.
    SQLHDBC Opened() {
        SQLHDBC hdbc = Connect();
        // Any nonzero Session counts as open, and 7 is the number the refusal's log line must
        // name.
        static_cast<DbcRecord*>(hdbc)->Session = 7;
        return hdbc;
    }
    // The trace log of the test, from StartTrace on.
    void StartTrace(const std::string& settings = "") {
        // Extra settings are appended under the same section, after the log path.
        WriteFile(traceDir / "velmsql.ini",
                  "[QVLSQL32.DLL]\nLogFile=" + (traceDir / "velm.log") + "\n" + settings);
        // Slot first, then trace; StopTrace undoes them in reverse order.
        AllocThreadSlot(nullptr);
        CreateTrace();
    }
    std::string StopTrace() {
        // The trace is ended before reading, so its file holds every line.
        DeleteTrace();
        FreeThreadBlock();
        FreeThreadSlot();
        return ReadFile(traceDir / "velm.log");
    }
    EnvRecord* env() { return static_cast<EnvRecord*>(henv); }

    SQLHENV henv = nullptr;
    std::vector<SQLHDBC> connections;
    TempDir traceDir;
    ScopedEnv config{"VELMSQL_CONFIG_DIR", traceDir.path().string()};
};

TEST_F(HandlesTest, ConnectionsStayInAllocationOrder) {
    SQLHDBC a = Connect(), b = Connect(), c = Connect();
    // The environment keeps a doubly linked list: head a, tail c, and b between them.
    EXPECT_EQ(env()->lpDbcHead, a);
    EXPECT_EQ(env()->lpDbcTail, c);
    EXPECT_EQ(static_cast<DbcRecord*>(a)->lpNextDbc, b);
    EXPECT_EQ(static_cast<DbcRecord*>(c)->lpPrevDbc, b);

    // freeing the middle links its neighbours; freeing the head makes the next one the head
    ASSERT_EQ(SQLFreeConnect(b), SQL_SUCCESS);
    EXPECT_EQ(static_cast<DbcRecord*>(a)->lpNextDbc, c);
    EXPECT_EQ(static_cast<DbcRecord*>(c)->lpPrevDbc, a);
    ASSERT_EQ(SQLFreeConnect(a), SQL_SUCCESS);
    EXPECT_EQ(env()->lpDbcHead, c);
    EXPECT_EQ(static_cast<DbcRecord*>(c)->lpPrevDbc, nullptr);
    ASSERT_EQ(SQLFreeConnect(c), SQL_SUCCESS);
    EXPECT_EQ(env()->lpDbcHead, nullptr);
    EXPECT_EQ(env()->lpDbcTail, nullptr);
    // All three have been freed, so TearDown must not free them again.
    connections.clear();
}

TEST_F(HandlesTest, EnvironmentWithAConnectionLeftIsNotFreed) {
    SQLHDBC hdbc = Connect();
    EXPECT_EQ(SQLFreeEnv(henv), SQL_ERROR);
    std::string message;
    // The refusal is recorded on the environment as S1010.
    EXPECT_EQ(FirstError(henv, nullptr, nullptr, &message), "S1010");
    EXPECT_EQ(message, "[Tamsgrove][VelmSQL Driver] Function sequence error.");
    EXPECT_EQ(SQLFreeConnect(hdbc), SQL_SUCCESS);
    connections.clear();
}

TEST_F(HandlesTest, NullOutputHandleIsAnInvalidArgument) {
    EXPECT_EQ(SQLAllocConnect(henv, nullptr), SQL_ERROR);
    // With a null output pointer, S1009 is recorded on the environment that was asked.
    EXPECT_EQ(FirstError(henv, nullptr, nullptr), "S1009");
}

TEST_F(HandlesTest, NullHandlesAreInvalid) {
    // With no handle there is nowhere to put a diagnostic, so only the return code tells.
    EXPECT_EQ(SQLFreeEnv(nullptr), SQL_INVALID_HANDLE);
    EXPECT_EQ(SQLFreeConnect(nullptr), SQL_INVALID_HANDLE);
    EXPECT_EQ(SQLFreeStmt(nullptr, SQL_DROP), SQL_INVALID_HANDLE);
    SQLHDBC hdbc;
    EXPECT_EQ(SQLAllocConnect(nullptr, &hdbc), SQL_INVALID_HANDLE);
}

TEST_F(HandlesTest, ConnectedHandleIsNotFreedAndStaysUsable) {
    StartTrace();
    SQLHDBC hdbc = Opened();
    // The session is 7, so the free is refused with S1010 and the handle stays intact.
    EXPECT_EQ(SQLFreeConnect(hdbc), SQL_ERROR);
    std::string message;
    EXPECT_EQ(FirstError(nullptr, hdbc, nullptr, &message), "S1010");
    EXPECT_EQ(message, "[Tamsgrove][VelmSQL Driver] Function sequence error.");
    SQLHSTMT hstmt;
    // The connection still makes statements after the refused free.
    EXPECT_EQ(SQLAllocStmt(hdbc, &hstmt), SQL_SUCCESS);
    EXPECT_EQ(SQLFreeStmt(hstmt, SQL_DROP), SQL_SUCCESS);
    // Closed again so that TearDown can free it.
    static_cast<DbcRecord*>(hdbc)->Session = 0;
    EXPECT_NE(StopTrace().find(
                  "SQLFreeConnect: Unable to free connection handle, session 7 still active"),
              std::string::npos);
}

TEST_F(HandlesTest, StatementAllocationRefusalsNameWhatTheyStored) {
    StartTrace();
    SQLHDBC closed = Connect();
    // Set non-null to show that a refusal writes null back.
    SQLHSTMT hstmt = reinterpret_cast<SQLHSTMT>(1);
    EXPECT_EQ(SQLAllocStmt(closed, &hstmt), SQL_ERROR);
    EXPECT_EQ(hstmt, nullptr);
    EXPECT_EQ(static_cast<DbcRecord*>(closed)->lpStmtHead, nullptr);
    // A connection without a session refuses with 08003 and links no statement.
    EXPECT_EQ(FirstError(nullptr, closed, nullptr), "08003");
    SQLHDBC open = Opened();
    EXPECT_EQ(SQLAllocStmt(open, nullptr), SQL_ERROR);
    EXPECT_EQ(FirstError(nullptr, open, nullptr), "S1009");
    EXPECT_EQ(static_cast<DbcRecord*>(open)->lpStmtHead, nullptr);
    std::string log = StopTrace();
    EXPECT_NE(log.find("SQLAllocStmt: State=08003"), std::string::npos) << log;
    EXPECT_NE(log.find("SQLAllocStmt: State=S1009"), std::string::npos) << log;
    // Neither refusal is reported as out of memory.
    EXPECT_EQ(log.find("SQLAllocStmt: State=S1001"), std::string::npos) << log;
}

TEST_F(HandlesTest, FailedAllocationsLeaveNothingLinked) {
    // Fail each allocation of SQLAllocConnect in turn: the record, both control blocks and
    // the four buffers.
    for (int n = 0;; ++n) {
        // Makes allocation n fail, counting from 0; -1 turns injection off.
        SetAllocFault(n);
        SQLHDBC hdbc = reinterpret_cast<SQLHDBC>(1);
        SQLRETURN rc = SQLAllocConnect(henv, &hdbc);
        SetAllocFault(-1);
        if (rc == SQL_SUCCESS) {
            // Seven allocations must all pass before the call can succeed, so the first success
            // comes at n = 7 or later.
            EXPECT_GE(n, 7);
            EXPECT_EQ(SQLFreeConnect(hdbc), SQL_SUCCESS);
            break;
        }
        EXPECT_EQ(rc, SQL_ERROR) << n;
        EXPECT_EQ(hdbc, nullptr) << n;
        EXPECT_EQ(env()->lpDbcHead, nullptr) << n;
        EXPECT_EQ(env()->lpDbcTail, nullptr) << n;
        EXPECT_EQ(FirstError(henv, nullptr, nullptr), "S1001") << n;
        // Bounds the loop in case no success ever comes.
        ASSERT_LT(n, 20);
    }
    SQLHDBC hdbc = Opened();
    // Fails each of the statement's three allocations in turn.
    for (int n = 0; n < 3; ++n) {
        SetAllocFault(n);
        SQLHSTMT hstmt = reinterpret_cast<SQLHSTMT>(1);
        EXPECT_EQ(SQLAllocStmt(hdbc, &hstmt), SQL_ERROR);
        SetAllocFault(-1);
        EXPECT_EQ(hstmt, nullptr);
        EXPECT_EQ(static_cast<DbcRecord*>(hdbc)->lpStmtHead, nullptr);
        EXPECT_EQ(FirstError(nullptr, hdbc, nullptr), "S1001");
    }
    // out of memory for the environment itself
    SetAllocFault(0);
    SQLHENV other = reinterpret_cast<SQLHENV>(1);
    EXPECT_EQ(SQLAllocEnv(&other), SQL_ERROR);
    EXPECT_EQ(other, nullptr);
}

// Each allocation of SQLAllocEnv, SQLAllocConnect and SQLAllocStmt fails in turn: every failure
// is SQL_ERROR with a null handle (S1001 on the environment or connection that was asked), gives
// back every block it took, and the same call then makes a handle that works.
TEST_F(HandlesTest, EachFailedAllocationOfAHandleGivesBackWhatItTook) {
    SQLHDBC open = Opened();
    const struct {
        const char* call;
        int allocations;
        SQLRETURN (*alloc)(SQLHENV henv, SQLHDBC hdbc, SQLHANDLE* out);
        SQLRETURN (*release)(SQLHANDLE handle);
    } cases[] = {
        {"SQLAllocEnv", 1, [](SQLHENV, SQLHDBC, SQLHANDLE* out) { return SQLAllocEnv(out); },
         [](SQLHANDLE h) { return SQLFreeEnv(h); }},
        {"SQLAllocConnect", 7,
         [](SQLHENV henv, SQLHDBC, SQLHANDLE* out) { return SQLAllocConnect(henv, out); },
         [](SQLHANDLE h) { return SQLFreeConnect(h); }},
        {"SQLAllocStmt", 3,
         [](SQLHENV, SQLHDBC hdbc, SQLHANDLE* out) { return SQLAllocStmt(hdbc, out); },
         [](SQLHANDLE h) { return SQLFreeStmt(h, SQL_DROP); }},
    };
    // For each call, the heap's block count beforehand is the baseline that every failure and the
    // final free must return to.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        const long blocks = HeapBlocksInUse();
        SQLHANDLE made = nullptr;
        // The callback returns true at the first success; the number of failures must then equal
        // the call's allocation count of 1, 7 or 3.
        int failures = testsupport::EachAllocationFailing([&](int n) {
            // Reset to a non-null value each round, so a failure is seen to write null.
            made = reinterpret_cast<SQLHANDLE>(1);
            SQLRETURN rc = c.alloc(henv, open, &made);
            if (rc == SQL_SUCCESS) return true;
            EXPECT_EQ(rc, SQL_ERROR) << n;
            EXPECT_EQ(made, nullptr) << n;
            EXPECT_EQ(HeapBlocksInUse(), blocks) << n;
            if (std::string(c.call) == "SQLAllocConnect") {
                EXPECT_EQ(FirstError(henv, nullptr, nullptr), "S1001") << n;
                // The failed connection must not be linked: open stays both head and tail.
                EXPECT_EQ(env()->lpDbcHead, open) << n;
                EXPECT_EQ(env()->lpDbcTail, open) << n;
            } else if (std::string(c.call) == "SQLAllocStmt") {
                EXPECT_EQ(FirstError(nullptr, open, nullptr), "S1001") << n;
                EXPECT_EQ(static_cast<DbcRecord*>(open)->lpStmtHead, nullptr) << n;
            }
            return false;
        });
        EXPECT_EQ(failures, c.allocations);
        ASSERT_NE(made, nullptr);
        // The handle from the succeeding round must free cleanly and bring the block count back to
        // its baseline.
        EXPECT_EQ(c.release(made), SQL_SUCCESS);
        EXPECT_EQ(HeapBlocksInUse(), blocks);
    }
}

TEST_F(HandlesTest, StatementsGoToTheHeadAndCopyTheConnectionDefaults) {
    SQLHDBC hdbc = Opened();
    auto* dbc = static_cast<DbcRecord*>(hdbc);
    // Defaults set on the connection before allocating, to be copied into each new statement.
    dbc->QueryTimeout = 9;
    dbc->AsyncEnable = 1;
    dbc->MaxRows = 5;
    dbc->RowSetSize = 3;
    SQLHSTMT first, second;
    ASSERT_EQ(SQLAllocStmt(hdbc, &first), SQL_SUCCESS);
    ASSERT_EQ(SQLAllocStmt(hdbc, &second), SQL_SUCCESS);
    // The newest statement goes at the head and points on to the older one.
    EXPECT_EQ(dbc->lpStmtHead, second);
    EXPECT_EQ(static_cast<StmtRecord*>(second)->NextStmt, first);
    auto* stmt = static_cast<StmtRecord*>(second);
    EXPECT_EQ(stmt->QueryTimeout, 9);
    EXPECT_EQ(stmt->AsyncEnable, 1);
    EXPECT_EQ(stmt->MaxRows, 5);
    EXPECT_EQ(stmt->RowSetSize, 3);
    EXPECT_EQ(stmt->StmtState, StmtState::kAllocated);
    // the connection is freed with its statements still on it: they go with it
}

TEST(RequestBufferSize, FitsTheLongestCatalogRequest) {
    // Only the five length limits are set, and they change with each case.
    DbcRecord dbc;
    struct Case {
        int q, o, t, c, p;
        uint32_t size;
    };
    const Case cases[] = {
        {255, 255, 255, 255, 255, 1540},  // foreign keys: two qualified tables
        {255, 255, 32, 255, 255, 1094},
        {10, 10, 10, 500, 10, 580},  // a long column limit: the general rule
        {10, 10, 10, 10, 600, 638},  // a long procedure limit: procedure columns
        {0, 0, 0, 0, 0, 50},
    };
    for (const Case& c : cases) {
        dbc.MaxQualifierLen = c.q;
        dbc.MaxOwnerLen = c.o;
        dbc.MaxTableLen = c.t;
        dbc.MaxColumnLen = c.c;
        dbc.MaxProcedureLen = c.p;
        EXPECT_EQ(StmtRequestBufSize(&dbc), c.size);
    }
}

TEST_F(HandlesTest, UnbindAndResetParamsClearBindingsButKeepRecords) {
    SQLHDBC hdbc = Opened();
    SQLHSTMT hstmt;
    ASSERT_EQ(SQLAllocStmt(hdbc, &hstmt), SQL_SUCCESS);
    auto* stmt = static_cast<StmtRecord*>(hstmt);
    stmt->ColumnArraySize = 4;
    // Four entries are allocated; entries 1 to 3 are bound below and entry 0 is left as allocated.
    stmt->lpColumns = static_cast<COLUMN*>(GlobalAllocZero(4 * sizeof(COLUMN)));
    SQLLEN length = 0;
    char buffer[8];
    for (int i = 1; i <= 3; ++i) {
        stmt->lpColumns[i].fCType = SQL_C_CHAR;
        stmt->lpColumns[i].rgbValue = buffer;
        stmt->lpColumns[i].pcbValue = &length;
    }
    // The highest bound column, which unbinding must reset to 0.
    stmt->HiBoundCol = 3;
    PARAM* first = NewRecord<PARAM>();
    PARAM* second = NewRecord<PARAM>();
    // Two parameter records linked by hand, with the first as head and the second as tail.
    first->lpNextParam = second;
    stmt->lpParamHead = first;
    stmt->lpParamTail = second;
    for (PARAM* p : {first, second}) {
        p->ParamType = SQL_PARAM_INPUT;
        p->rgbValue = buffer;
        p->pcbValue = &length;
        p->Offset = 5;
    }

    // Unbinding clears each column's type, buffer and length pointer.
    EXPECT_EQ(SQLFreeStmt(hstmt, SQL_UNBIND), SQL_SUCCESS);
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(stmt->lpColumns[i].fCType, 0);
        EXPECT_EQ(stmt->lpColumns[i].rgbValue, nullptr);
        EXPECT_EQ(stmt->lpColumns[i].pcbValue, nullptr);
    }
    EXPECT_EQ(stmt->HiBoundCol, 0);

    // Resetting parameters keeps the records in the list but marks each one unbound, with no
    // buffer and a zero offset.
    EXPECT_EQ(SQLFreeStmt(hstmt, SQL_RESET_PARAMS), SQL_SUCCESS);
    EXPECT_EQ(stmt->lpParamHead, first);
    for (PARAM* p : {first, second}) {
        EXPECT_EQ(p->ParamType, kParamUnbound);
        EXPECT_EQ(p->rgbValue, nullptr);
        EXPECT_EQ(p->pcbValue, nullptr);
        EXPECT_EQ(p->Offset, 0u);
    }

    // Option 4 also succeeds and leaves the parameter list in place.
    EXPECT_EQ(SQLFreeStmt(hstmt, 4), SQL_SUCCESS);
    EXPECT_EQ(stmt->lpParamHead, first);
    // dropping without an access plan sends nothing and frees everything
    EXPECT_EQ(SQLFreeStmt(hstmt, SQL_DROP), SQL_SUCCESS);
    // Dropping unlinks the statement from its connection.
    EXPECT_EQ(static_cast<DbcRecord*>(hdbc)->lpStmtHead, nullptr);
}

// With the lock lines on, every entry point shows its clearing step's lock as one pair of
// lines, then each working lock it takes around its entry and exit lines, whichever locks the
// two steps share: the lines of each lock rule of the table, the same for every call.
TEST_F(HandlesTest, LockLinesShowTheClearingStepAndEachWorkingLock) {
    SQLHDBC hdbc = Opened();
    SQLHSTMT hstmt = nullptr;
    ASSERT_EQ(SQLAllocStmt(hdbc, &hstmt), SQL_SUCCESS);
    // The trace starts after the statement exists, so the allocation's lines are not in the first
    // log.
    StartTrace("TraceFlags=2\nLogLevel=4\n");
    SQLHDBC spare = nullptr;
    SQLSMALLINT count = 0;
    SQLINTEGER option = 0;
    char value[8];
    SQLLEN length = 0;
    // Each case holds the call, its output argument and the expected sequence of lock and exit
    // lines.
    const struct {
        const char* api;
        SQLRETURN (*call)(SQLHENV, SQLHDBC, SQLHSTMT, void*);
        void* out;
        const char* lines;  // E, L: a lock line taken, left; x: the exit line
    } cases[] = {
        {"SQLAllocConnect",  // the environment's
         [](SQLHENV e, SQLHDBC, SQLHSTMT, void* out) {
             // The spare connection made here is the one the last case frees.
             return SQLAllocConnect(e, static_cast<SQLHDBC*>(out));
         },
         &spare, "ELExL"},
        {"SQLGetConnectOption",  // the connection's
         [](SQLHENV, SQLHDBC c, SQLHSTMT, void* out) {
             return SQLGetConnectOption(c, SQL_ACCESS_MODE, out);
         },
         &option, "ELExL"},
        {"SQLFetch",  // a statement's connection's
         [](SQLHENV, SQLHDBC, SQLHSTMT s, void*) { return SQLFetch(s); }, nullptr, "ELExL"},
        {"SQLGetData",
         [](SQLHENV, SQLHDBC, SQLHSTMT s, void* out) {
             // Nothing has been executed; only the lock lines matter, not the result.
             return SQLGetData(s, 1, SQL_C_CHAR, out, 8, nullptr);
         },
         value, "ELExL"},
        {"SQLNumResultCols",  // the connection's, then the statement's
         [](SQLHENV, SQLHDBC, SQLHSTMT s, void* out) {
             return SQLNumResultCols(s, static_cast<SQLSMALLINT*>(out));
         },
         &count, "ELEExLL"},
        {"SQLGetStmtOption",  // the connection's, then the statement's
         [](SQLHENV, SQLHDBC, SQLHSTMT s, void* out) {
             return SQLGetStmtOption(s, SQL_MAX_LENGTH, out);
         },
         &length, "ELEExLL"},
        {"SQLFreeConnect",  // a connection's environment's, after the connection's clearing
         [](SQLHENV, SQLHDBC, SQLHSTMT, void* out) {
             // Frees the connection made by the first case.
             return SQLFreeConnect(*static_cast<SQLHDBC*>(out));
         },
         &spare, "ELExL"},
    };
    // A log of its own for each call: the trace clears its file when it starts.
    std::vector<std::string> logs;
    for (const auto& c : cases) {
        // Return codes are ignored; only the logged lines are compared.
        c.call(henv, hdbc, hstmt, c.out);
        // Each call's log is read before the trace restarts.
        logs.push_back(StopTrace());
        StartTrace("TraceFlags=2\nLogLevel=4\n");
    }
    // Dropped under the last restarted trace, whose log is not examined.
    EXPECT_EQ(SQLFreeStmt(hstmt, SQL_DROP), SQL_SUCCESS);
    StopTrace();
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string api = cases[i].api;
        std::string lines;
        size_t at = 0;
        // Walks the log one line at a time; a last line without a newline is skipped.
        for (size_t end; (end = logs[i].find('\n', at)) != std::string::npos; at = end + 1) {
            std::string line = logs[i].substr(at, end - at);
            // One line can add more than one letter if it holds several markers.
            if (line.find("CS_ENTER_(" + api + ")") != std::string::npos) lines += 'E';
            if (line.find("CS_LEAVE_(" + api + ")") != std::string::npos) lines += 'L';
            if (line.find(" " + api + " (") != std::string::npos) lines += 'x';
        }
        // "ELExL" is the clearing step's lock taken and left, then one working lock around the
        // exit line; "ELEExLL" nests a second working lock inside the first.
        EXPECT_EQ(lines, cases[i].lines) << api;
    }
}

}  // namespace
