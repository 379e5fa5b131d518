// Connecting to the host emulator with SQLConnect, SQLDriverConnect and SQLBrowseConnect:
// the login handshake byte for byte, the host-level rules, refusals, and disconnecting.
#include "driver/common/process_state.h"
#include "driver/common/thread_block.h"
#include "driver/common/trace.h"
#include "driver/handles.h"
#include "driver/heap.h"
#include "platform/dialog.h"
#include "resources/driver_dialogs.h"
#include "tests/support/alloc_fault.h"
#include "tests/support/bounded_call.h"
#include "tests/support/hex.h"
#include "tests/support/diagnostic.h"
#include "tests/support/host_emulator.h"
#include "tests/support/odbc_env.h"
#include "tests/support/scripted_presenter.h"

#include <gtest/gtest.h>

#include <sql.h>
#include <sqlext.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using testsupport::Diagnostic;
using testsupport::FirstDiagnostic;
using testsupport::HostEmulator;
using testsupport::OdbcEnvironment;
using testsupport::WriteFile;

namespace {

using testsupport::Hex;

const std::string kLogin("O2.05.0500\xFE", 11);
const std::string kLoginOld("2.05.0500\xFE", 10);

// A host, a private ODBC configuration with the data source A, and a connection handle.
class ConnectTest : public ::testing::Test {
protected:
    explicit ConnectTest(std::vector<std::string> hostArgs = {})
        : host(Args(hostArgs)), odbc(host.port()) {
        WriteFile(odbc.Path("odbc.ini"),
                  "[A]\nDriver=VelmSQL Driver 64bit\nSystem=DEMO\nAccount=acc\nUID=bob\n");
    }
    void SetUp() override {
        ASSERT_EQ(SQLAllocEnv(&henv), SQL_SUCCESS);
        ASSERT_EQ(SQLAllocConnect(henv, &hdbc), SQL_SUCCESS);
        dbc = static_cast<DbcRecord*>(hdbc);
    }
    void TearDown() override {
        if (dbc->Session) SQLDisconnect(hdbc);
        SQLFreeConnect(hdbc);
        SQLFreeEnv(henv);
    }
    static std::vector<std::string> Args(std::vector<std::string> extra) {
        std::vector<std::string> args = {"--user", "bob:pw", "--record"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
    SQLRETURN ConnectA(const char* uid = "bob", const char* pwd = "pw") {
        return SQLConnect(hdbc, (SQLCHAR*)"A", SQL_NTS, (SQLCHAR*)uid, SQL_NTS, (SQLCHAR*)pwd,
                          SQL_NTS);
    }
    SQLRETURN DriverConnect(const std::string& in, std::string* out = nullptr,
                            SQLUSMALLINT completion = SQL_DRIVER_NOPROMPT) {
        SQLCHAR buffer[1024] = {};
        SQLSMALLINT length = 0;
        SQLRETURN rc = SQLDriverConnect(hdbc, nullptr, (SQLCHAR*)in.c_str(), SQL_NTS, buffer,
                                        sizeof buffer, &length, completion);
        if (out) *out = reinterpret_cast<char*>(buffer);
        return rc;
    }
    std::vector<uint16_t> Functions() {
        std::vector<uint16_t> out;
        for (const auto& r : host.Requests()) out.push_back(r.function);
        return out;
    }
    Diagnostic Error() { return FirstDiagnostic(nullptr, hdbc, nullptr); }

    HostEmulator host;
    OdbcEnvironment odbc;
    SQLHENV henv = nullptr;
    SQLHDBC hdbc = nullptr;
    DbcRecord* dbc = nullptr;
};

TEST_F(ConnectTest, LoginSendsTheHandshakeLoggingAndInformationRequestsInOrder) {
    ASSERT_EQ(ConnectA(), SQL_SUCCESS) << Error().message;
    EXPECT_EQ(dbc->DbcState, DbcState::kConnected);
    EXPECT_EQ(dbc->ServerVersion, 27);
    EXPECT_EQ(dbc->PacketSize, -1);
    EXPECT_STREQ(dbc->szDSN, "A");
    auto requests = host.Requests();
    ASSERT_GE(requests.size(), 9u);
    EXPECT_EQ(requests[0].function, 0x8029);
    EXPECT_EQ(requests[0].data, kLogin);
    EXPECT_EQ(requests[1].function, 0x8023);
    EXPECT_EQ(requests[1].data, std::string("\x00\xFE\xFE\xFE", 4));
    const char* infoTypes[] = {"1000\xFE", "100\xFE", "34\xFE", "32\xFE",
                               "35\xFE",   "30\xFE",  "33\xFE"};
    for (size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(requests[2 + i].function, 0x8030) << i;
        EXPECT_EQ(Hex(requests[2 + i].data), Hex(infoTypes[i])) << i;
    }
    EXPECT_EQ(Error().state, "none");  // a successful connect leaves nothing stored
    EXPECT_GE(dbc->MaxTableLen, 1);
    EXPECT_LE(dbc->MaxTableLen, 32767);
}

// Each allocation of SQLConnect and SQLDriverConnect fails in turn: every failure is S1001,
// leaves the connection closed with its heap as it was, and the same connect then opens it.
TEST_F(ConnectTest, EachFailedAllocationOfAConnectIsS1001AndLeavesItClosed) {
    const struct {
        const char* name;
        std::function<SQLRETURN()> connect;
    } calls[] = {
        {"SQLConnect", [&] { return ConnectA(); }},
        {"SQLDriverConnect", [&] { return DriverConnect("DSN=A;PWD=pw"); }},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.name);
        const long blocks = HeapBlocksInUse();
        int failures = testsupport::EachAllocationFailing([&](int n) {
            SQLRETURN rc = c.connect();
            if (SQL_SUCCEEDED(rc)) return true;
            EXPECT_EQ(rc, SQL_ERROR) << n;
            EXPECT_EQ(Error().state, "S1001") << n;
            EXPECT_EQ(dbc->Session, 0) << n;
            EXPECT_NE(dbc->DbcState, DbcState::kConnected) << n;
            EXPECT_EQ(HeapBlocksInUse(), blocks) << n;
            return false;
        });
        EXPECT_GE(failures, 1);
        EXPECT_EQ(dbc->DbcState, DbcState::kConnected);
        ASSERT_EQ(SQLDisconnect(hdbc), SQL_SUCCESS);
        EXPECT_EQ(HeapBlocksInUse(), blocks);
    }
}

// The data source's keys as the installer library hands them over from a hostile odbc.ini:
// every value lands cut in its 255-character slot, and a connect either opens with what it
// read or fails with a diagnostic, never reading past a slot (the sanitizer build checks).
// The keys it needs, found among junk, still open the connection.
TEST_F(ConnectTest, OddDataSourceValuesAreCutToTheirSlots) {
    const std::string driver = "Driver=VelmSQL Driver 64bit\n";
    const struct {
        const char* what;
        std::string section;
        bool opens;
    } cases[] = {
        {"a line of 1 MiB and binary bytes beside the keys",
         driver + "Description=" + std::string(1 << 20, 'd') +
             "\nSystem=DEMO\nJunk=\x01\x02\xFF\xFE\nAccount=acc\nUID=bob\n",
         true},
        {"a key repeated a thousand times",
         driver +
             [] {
                 std::string keys;
                 for (int i = 0; i < 1000; ++i) keys += "System=DEMO\n";
                 return keys;
             }() +
             "Account=acc\nUID=bob\n",
         true},
        {"values far longer than their slots",
         driver + "System=" + std::string(10000, 'S') + "\nAccount=" + std::string(300, 'a') +
             "\nUID=" + std::string(5000, 'u') + "\nPWD=" + std::string(5000, '\xC3') + "\n",
         false},
        {"binary bytes as the values", driver + "System=\x01\x7F\xFF\nAccount=\xFE\xFD\nUID=\x80\n",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(odbc.Path("odbc.ini"), "[Odd]\n" + c.section);
        SQLRETURN rc =
            SQLConnect(hdbc, (SQLCHAR*)"Odd", SQL_NTS, nullptr, 0, (SQLCHAR*)"pw", SQL_NTS);
        if (c.opens) {
            EXPECT_EQ(rc, SQL_SUCCESS) << Error().message;
        }
        // Whatever the library made of them: opened, or refused with a diagnostic.
        if (SQL_SUCCEEDED(rc)) {
            EXPECT_EQ(dbc->DbcState, DbcState::kConnected);
            EXPECT_EQ(SQLDisconnect(hdbc), SQL_SUCCESS);
        } else {
            EXPECT_EQ(rc, SQL_ERROR);
            EXPECT_NE(Error().state, "none");
            EXPECT_EQ(dbc->Session, 0);
        }
    }
}

TEST_F(ConnectTest, WrongPasswordIsRefusedByTheNetworkLibrary) {
    EXPECT_EQ(ConnectA("bob", "nope"), SQL_ERROR);
    Diagnostic d = Error();
    EXPECT_EQ(d.state, "08001");
    EXPECT_EQ(d.native, WKZ_LOGON_REJECTED);
    EXPECT_EQ(d.message.rfind("[Tamsgrove][WKZ] ", 0), 0u) << d.message;
    EXPECT_EQ(dbc->Session, 0);
}

TEST_F(ConnectTest, HostRefusalGives08004WithTheHostText) {
    std::string refusal =
        Hex(std::string("1750\xFE"
                        "Bad user",
                        13));
    host.Control("reply 8029 class=2 pos=1 data=" + refusal);
    host.Control("reply 8025 class=2 pos=1 data=" + refusal);
    EXPECT_EQ(ConnectA(), SQL_ERROR);
    Diagnostic d = Error();
    EXPECT_EQ(d.state, "08004");
    EXPECT_EQ(d.native, 1750);
    EXPECT_EQ(d.message, "[A]Bad user");
    EXPECT_EQ(dbc->Session, 0);
    EXPECT_EQ(dbc->DbcState, DbcState::kDisconnected);
    // the second attempt used the old form
    auto functions = Functions();
    ASSERT_EQ(functions.size(), 2u);
    EXPECT_EQ(functions[1], 0x8025);
}

TEST_F(ConnectTest, LoginReplyOfAnyOtherClassIsARefusalToo) {
    for (const char* replyClass : {"class=1 pos=1 data="
                                   "31373530FE78",
                                   "class=3"}) {
        host.Control(std::string("reply 8029 ") + replyClass + " times=2");
        host.Control(std::string("reply 8025 ") + replyClass);
        EXPECT_EQ(ConnectA(), SQL_ERROR) << replyClass;
        EXPECT_EQ(Error().state, "08004") << replyClass;
        host.Control("clear");
    }
}

// The login time-out of the connects whose host answers a request too late: room for the
// requests before that one on a busy machine under the sanitizers. The answer comes three
// seconds after it: a connect back a second before the answer gave up at the time-out rather
// than wait for it (two seconds to spare).
constexpr int kLoginTimeoutSeconds = 3;
constexpr int kLateMillis = kLoginTimeoutSeconds * 1000 + 3000;

TEST_F(ConnectTest, HostThatStopsAnsweringEndsTheConnectAfterTheLoginTimeout) {
    struct Case {
        const char* function;  // the request the host answers too late
        std::vector<uint16_t> sent;
    };
    const Case cases[] = {
        {"8029", {0x8029}},  // no second login form: the first was not refused
        {"8023", {0x8029, 0x8023, 0x8030}},
        {"8030", {0x8029, 0x8023, 0x8030}},
    };
    // set before connecting, for the connect
    ASSERT_EQ(SQLSetConnectOption(hdbc, SQL_LOGIN_TIMEOUT, kLoginTimeoutSeconds), SQL_SUCCESS);
    SQLINTEGER timeout = 0;
    EXPECT_EQ(SQLGetConnectOption(hdbc, SQL_LOGIN_TIMEOUT, &timeout), SQL_SUCCESS);
    EXPECT_EQ(timeout, kLoginTimeoutSeconds);
    for (const Case& c : cases) {
        host.Control("record clear");
        host.Control(std::string("late ") + c.function + " " + std::to_string(kLateMillis));
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(ConnectA(), SQL_ERROR) << c.function;
        auto waited = std::chrono::steady_clock::now() - start;
        // one login time-out for the whole connect, not one per request
        EXPECT_GE(waited, std::chrono::milliseconds(kLoginTimeoutSeconds * 1000 - 100))
            << c.function;
        EXPECT_LT(waited, std::chrono::milliseconds(kLateMillis - 1000)) << c.function;
        Diagnostic d = Error();
        EXPECT_EQ(d.state, "S1T00") << c.function;
        EXPECT_EQ(d.native, 0) << c.function;
        EXPECT_EQ(dbc->Session, 0) << c.function;
        // The host records a request when its session gets to it, and a session holding a late
        // answer gets to the requests behind it only afterwards: wait (bounded) until they are
        // in, so that no request of this case takes the next case's control.
        testsupport::Eventually([&] { return Functions().size() >= c.sent.size(); });
        EXPECT_EQ(Functions(), c.sent) << c.function;
        host.Control("clear");
    }
    // 0: no limit, the connect waits for the late answer
    ASSERT_EQ(SQLSetConnectOption(hdbc, SQL_LOGIN_TIMEOUT, 0), SQL_SUCCESS);
    host.Control("late 8029 1500");
    EXPECT_EQ(ConnectA(), SQL_SUCCESS) << Error().message;
}

// A host whose link breaks during the connect's later requests (or whose answer cannot be
// read as one) ends the connect with 08S01, as a time-out ends it with S1T00; a host that only
// refuses them (it does not know a limit, say) does not.
TEST_F(ConnectTest, LinkThatFailsAfterTheLoginEndsTheConnect) {
    struct Case {
        const char* control;
        SQLRETURN rc;
        const char* state;
    };
    auto check = [&](const Case& c, const char* mode) {
        host.Control(c.control);
        EXPECT_EQ(ConnectA(), c.rc) << mode << c.control;
        EXPECT_EQ(Error().state, c.state) << mode << c.control;
        EXPECT_EQ(dbc->Session != 0, c.rc == SQL_SUCCESS) << mode << c.control;
        host.Control("clear");
        if (dbc->Session) SQLDisconnect(hdbc);
    };
    const Case cases[] = {
        {"drop 8023", SQL_ERROR, "08S01"},  // the courtesy request's loss shows at the next
        {"drop 8030", SQL_ERROR, "08S01"},
        {"drop 8030 skip=3", SQL_ERROR, "08S01"},
        {"hangup 8030 skip=5", SQL_ERROR, "08S01"},
        {"reply 8030 class=9 skip=2", SQL_ERROR, "08S01"},
        {"reply 8030 class=2 pos=1 data=31373630FE78 skip=2", SQL_SUCCESS, "none"},
        {"reply 8023 class=9", SQL_SUCCESS, "none"},
    };
    for (const Case& c : cases) check(c, "");

    // An XA connect ends after the host-logging request: a link lost there ends it, while a
    // refusal or an unreadable answer leaves a connection that works and no stale diagnostic.
    XaConnection = 1;
    const Case xaCases[] = {
        {"drop 8023", SQL_ERROR, "08S01"},
        {"hangup 8023", SQL_SUCCESS, "none"},  // the answer came; the loss shows at the next call
        {"reply 8023 class=9", SQL_SUCCESS, "none"},
        {"reply 8023 class=2 pos=1 data=31373630FE78", SQL_SUCCESS, "none"},
    };
    for (const Case& c : xaCases) check(c, "XA ");
    XaConnection = 0;
}

// An XA connect sends only the login and the host-logging request; a host-logging answer
// that comes too late ends it as well, rather than leave S1T00 behind a connect that worked.
TEST_F(ConnectTest, XaConnectEndsWhenTheHostLoggingAnswerIsTooLate) {
    XaConnection = 1;
    ASSERT_EQ(SQLSetConnectOption(hdbc, SQL_LOGIN_TIMEOUT, kLoginTimeoutSeconds), SQL_SUCCESS);
    host.Control("record clear");
    host.Control("late 8023 " + std::to_string(kLateMillis));
    EXPECT_EQ(ConnectA(), SQL_ERROR);
    EXPECT_EQ(Error().state, "S1T00");
    EXPECT_EQ(dbc->Session, 0);
    // The host records a request when its session gets to it, a moment after it was sent.
    testsupport::Eventually([&] { return Functions().size() >= 2; });
    EXPECT_EQ(Functions(), (std::vector<uint16_t>{0x8029, 0x8023}));
    host.Control("clear");
    EXPECT_EQ(ConnectA(), SQL_SUCCESS) << Error().message;
    XaConnection = 0;
}

TEST_F(ConnectTest, SecondConnectOnAnOpenConnectionIs08002) {
    ASSERT_EQ(ConnectA(), SQL_SUCCESS);
    EXPECT_EQ(ConnectA(), SQL_ERROR);
    EXPECT_EQ(Error().state, "08002");
    EXPECT_NE(dbc->Session, 0);
}

TEST_F(ConnectTest, DisconnectThatFailsKeepsTheSession) {
    ASSERT_EQ(ConnectA(), SQL_SUCCESS);
    uint16_t session = dbc->Session;
    dbc->Session = 65000;  // not a session of the network library
    EXPECT_EQ(SQLDisconnect(hdbc), SQL_SUCCESS_WITH_INFO);
    Diagnostic d = Error();
    EXPECT_EQ(d.state, "01002");
    EXPECT_EQ(d.native, WKZ_INVALID_SESSION);
    EXPECT_EQ(dbc->Session, 65000);
    dbc->Session = session;
    EXPECT_EQ(SQLDisconnect(hdbc), SQL_SUCCESS);
    EXPECT_EQ(dbc->Session, 0);
    EXPECT_EQ(dbc->DbcState, DbcState::kDisconnected);
    // and the handle connects again
    EXPECT_EQ(ConnectA(), SQL_SUCCESS);
}

TEST_F(ConnectTest, DisconnectEndsAnAsynchronousFetchStillArriving) {
    ASSERT_EQ(ConnectA(), SQL_SUCCESS) << Error().message;
    SQLHSTMT hstmt;
    ASSERT_EQ(SQLAllocStmt(hdbc, &hstmt), SQL_SUCCESS);
    auto* stmt = static_cast<StmtRecord*>(hstmt);
    ASSERT_EQ(SQLExecDirect(hstmt, (SQLCHAR*)"SELECT 5", SQL_NTS), SQL_SUCCESS);
    stmt->AsyncEnable = 1;
    host.Control("split 8039 4 100");
    ASSERT_EQ(SQLFetch(hstmt), SQL_STILL_EXECUTING);
    ASSERT_EQ(dbc->lpPendingStmt, stmt);

    ASSERT_EQ(SQLDisconnect(hdbc), SQL_SUCCESS);
    EXPECT_EQ(dbc->lpPendingStmt, nullptr);
    EXPECT_EQ(stmt->RecvPending, 0);
    // the handle connects again, and the statement runs on the new session
    ASSERT_EQ(ConnectA(), SQL_SUCCESS) << Error().message;
    stmt->AsyncEnable = 0;
    ASSERT_EQ(SQLExecDirect(hstmt, (SQLCHAR*)"SELECT 6", SQL_NTS), SQL_SUCCESS)
        << FirstDiagnostic(nullptr, nullptr, hstmt).state;
    SQLINTEGER value = 0;
    ASSERT_EQ(SQLFetch(hstmt), SQL_SUCCESS) << FirstDiagnostic(nullptr, nullptr, hstmt).state;
    ASSERT_EQ(SQLGetData(hstmt, 1, SQL_C_SLONG, &value, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(value, 6);
    EXPECT_EQ(SQLFreeStmt(hstmt, SQL_DROP), SQL_SUCCESS);
}

// The driver manager refuses statement calls after SQLDisconnect itself; an application that
// loads the driver directly reaches the driver with them.
TEST_F(ConnectTest, StatementsOfADisconnectedConnectionKeepNoRowsAndNoPlan) {
    ASSERT_EQ(ConnectA(), SQL_SUCCESS) << Error().message;
    SQLHSTMT old;
    ASSERT_EQ(SQLAllocStmt(hdbc, &old), SQL_SUCCESS);
    ASSERT_EQ(SQLExecDirect(old, (SQLCHAR*)"SELECT 1 UNION ALL SELECT 2", SQL_NTS), SQL_SUCCESS);
    SQLINTEGER value = 0;
    ASSERT_EQ(SQLBindCol(old, 1, SQL_C_SLONG, &value, 0, nullptr), SQL_SUCCESS);
    ASSERT_EQ(SQLFetch(old), SQL_SUCCESS);
    ASSERT_EQ(static_cast<StmtRecord*>(old)->RowsInBuf, 1);  // the second row is buffered

    ASSERT_EQ(SQLDisconnect(hdbc), SQL_SUCCESS);
    EXPECT_EQ(SQLFetch(old), SQL_ERROR);
    EXPECT_EQ(FirstDiagnostic(nullptr, nullptr, old).state, "08003");
    EXPECT_EQ(value, 1);
    // every call that would ask the host about the result says the same
    SQLULEN rows = 0;
    SQLUSMALLINT status[1] = {};
    SQLLEN count = 0;
    EXPECT_EQ(SQLExtendedFetch(old, SQL_FETCH_NEXT, 0, &rows, status), SQL_ERROR);
    EXPECT_EQ(FirstDiagnostic(nullptr, nullptr, old).state, "08003");
    EXPECT_EQ(SQLSetPos(old, 1, SQL_POSITION, SQL_LOCK_NO_CHANGE), SQL_ERROR);
    EXPECT_EQ(FirstDiagnostic(nullptr, nullptr, old).state, "08003");
    EXPECT_EQ(SQLRowCount(old, &count), SQL_ERROR);
    EXPECT_EQ(FirstDiagnostic(nullptr, nullptr, old).state, "08003");
    SQLINTEGER read = 0;
    EXPECT_EQ(SQLGetData(old, 1, SQL_C_SLONG, &read, 0, nullptr), SQL_ERROR);
    SQLHSTMT none = nullptr;
    EXPECT_EQ(SQLAllocStmt(hdbc, &none), SQL_ERROR);
    EXPECT_EQ(Error().state, "08003");

    // On the next session the plan numbers start again: the old statement's number now
    // belongs to another statement, which dropping the old one must leave alone.
    ASSERT_EQ(ConnectA(), SQL_SUCCESS) << Error().message;
    SQLHSTMT fresh;
    ASSERT_EQ(SQLAllocStmt(hdbc, &fresh), SQL_SUCCESS);
    ASSERT_EQ(SQLExecDirect(fresh, (SQLCHAR*)"SELECT 7", SQL_NTS), SQL_SUCCESS);
    host.Control("record clear");
    EXPECT_EQ(SQLFreeStmt(old, SQL_DROP), SQL_SUCCESS);
    EXPECT_TRUE(host.Requests().empty());
    ASSERT_EQ(SQLFetch(fresh), SQL_SUCCESS) << FirstDiagnostic(nullptr, nullptr, fresh).state;
    ASSERT_EQ(SQLGetData(fresh, 1, SQL_C_SLONG, &read, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(read, 7);
    EXPECT_EQ(SQLFreeStmt(fresh, SQL_DROP), SQL_SUCCESS);
}

TEST_F(ConnectTest, ConcurrentConnectsReadTheirOwnDataSources) {
    constexpr int kThreads = 8;
    std::string ini;
    for (int i = 0; i < kThreads; ++i)
        ini += "[D" + std::to_string(i) + "]\nSystem=DEMO\nAccount=acc" + std::to_string(i) +
               "\nUID=bob\nLogfile=log" + std::to_string(i) + "\n";
    WriteFile(odbc.Path("odbc.ini"), ini);
    std::vector<std::string> wrong[kThreads];
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            std::string dsn = "D" + std::to_string(i);
            std::string expected = "DSN=" + dsn + ";System=DEMO;Account=acc" + std::to_string(i) +
                                   ";UID=bob;PWD=pw;Logfile=log" + std::to_string(i) + ";";
            SQLHDBC own = nullptr;
            if (SQLAllocConnect(henv, &own) != SQL_SUCCESS) {
                wrong[i].push_back("no connection handle");
                return;
            }
            for (int round = 0; round < 15; ++round) {
                SQLCHAR out[1024] = {};
                SQLSMALLINT length = 0;
                std::string in = "DSN=" + dsn + ";PWD=pw";
                SQLRETURN rc = SQLDriverConnect(own, nullptr, (SQLCHAR*)in.c_str(), SQL_NTS, out,
                                                sizeof out, &length, SQL_DRIVER_NOPROMPT);
                if (rc != SQL_SUCCESS || reinterpret_cast<char*>(out) != expected)
                    wrong[i].push_back(std::to_string(rc) + " " + reinterpret_cast<char*>(out));
                if (SQL_SUCCEEDED(rc)) SQLDisconnect(own);
            }
            SQLFreeConnect(own);
        });
    }
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) EXPECT_TRUE(wrong[i].empty()) << i << ": " << wrong[i][0];
}

TEST_F(ConnectTest, DriverConnectCompletesTheStringWithoutDescription) {
    std::string out;
    ASSERT_EQ(DriverConnect("DSN=A;PWD=pw;AccPswd=apw;Description=x", &out), SQL_SUCCESS)
        << Error().message;
    EXPECT_EQ(out, "DSN=A;System=DEMO;Account=acc;AccPswd=apw;UID=bob;PWD=pw;");
    EXPECT_STREQ(dbc->szConnString, out.c_str());
    ASSERT_EQ(SQLDisconnect(hdbc), SQL_SUCCESS);
    EXPECT_STREQ(dbc->szConnString, "");
}

TEST_F(ConnectTest, DriverConnectWithADriverReadsNoDataSource) {
    std::string out;
    EXPECT_EQ(DriverConnect("DRIVER={x};System=DEMO;UID=bob;PWD=pw;Account=acc;AccPswd=apw", &out),
              SQL_SUCCESS)
        << Error().message;
    EXPECT_EQ(out, "DRIVER={x};System=DEMO;Account=acc;AccPswd=apw;UID=bob;PWD=pw;");
}

TEST_F(ConnectTest, AccountThatDiffersFromTheDataSourceIsRefused) {
    EXPECT_EQ(DriverConnect("DSN=A;Account=other"), SQL_ERROR);
    EXPECT_EQ(Error().state, "S1000");
    EXPECT_TRUE(host.Requests().empty());
}

TEST_F(ConnectTest, NegativeLengthOtherThanNtsIsRefused) {
    EXPECT_EQ(SQLConnect(hdbc, (SQLCHAR*)"A", -7, nullptr, 0, nullptr, 0), SQL_ERROR);
    EXPECT_EQ(Error().state, "S1090");
    SQLSMALLINT length;
    EXPECT_EQ(SQLDriverConnect(hdbc, nullptr, (SQLCHAR*)"DSN=A", -5, nullptr, 0, &length,
                               SQL_DRIVER_NOPROMPT),
              SQL_ERROR);
    EXPECT_EQ(Error().state, "S1090");
}

TEST_F(ConnectTest, ExplicitLengthReadsOnlyThatManyBytes) {
    // "AX" with length 1 names the data source A
    EXPECT_EQ(SQLConnect(hdbc, (SQLCHAR*)"AX", 1, (SQLCHAR*)"bob", 3, (SQLCHAR*)"pwXYZ", 2),
              SQL_SUCCESS)
        << Error().message;
}

struct LevelCase {
    int level;
    const char* serverVer;
    bool accepted;
    int minimum;                   // in the refusal text
    std::vector<uint16_t> logins;  // the login requests sent
};

class ConnectLevelTest : public ::testing::TestWithParam<LevelCase> {};

TEST_P(ConnectLevelTest, HostLevelAgainstTheMinimum) {
    const LevelCase& c = GetParam();
    HostEmulator host({"--user", "bob:pw", "--record", "--level", std::to_string(c.level)});
    OdbcEnvironment odbc(host.port());
    WriteFile(odbc.Path("odbc.ini"),
              std::string("[A]\nSystem=DEMO\nUID=bob\nServerVer=") + c.serverVer + "\n");
    SQLHENV henv;
    SQLHDBC hdbc;
    ASSERT_EQ(SQLAllocEnv(&henv), SQL_SUCCESS);
    ASSERT_EQ(SQLAllocConnect(henv, &hdbc), SQL_SUCCESS);
    SQLRETURN rc = SQLConnect(hdbc, (SQLCHAR*)"A", SQL_NTS, nullptr, 0, (SQLCHAR*)"pw", SQL_NTS);
    EXPECT_EQ(rc, c.accepted ? SQL_SUCCESS : SQL_ERROR);
    std::vector<uint16_t> logins;
    for (const auto& r : host.Requests())
        if (r.function == 0x8029 || r.function == 0x8025) logins.push_back(r.function);
    EXPECT_EQ(logins, c.logins);
    if (!c.accepted) {
        Diagnostic d = FirstDiagnostic(nullptr, hdbc, nullptr);
        EXPECT_EQ(d.state, "08001");
        EXPECT_EQ(d.native, 1);
        EXPECT_EQ(d.message,
                  "[A] The server is below minimum revision level of " + std::to_string(c.minimum));
    } else {
        SQLDisconnect(hdbc);
    }
    SQLFreeConnect(hdbc);
    SQLFreeEnv(henv);
}

INSTANTIATE_TEST_SUITE_P(Levels, ConnectLevelTest,
                         ::testing::Values(LevelCase{10, "", false, 11, {0x8029, 0x8025}},
                                           LevelCase{9, "", true, 0, {0x8029}},
                                           LevelCase{7, "", true, 0, {0x8029}},
                                           LevelCase{6, "", false, 7, {0x8029, 0x8025}},
                                           LevelCase{11, "", true, 0, {0x8029}},
                                           LevelCase{27, "", true, 0, {0x8029}},
                                           LevelCase{22, "23", false, 23, {0x8029, 0x8029}},
                                           LevelCase{25, "23", true, 0, {0x8029}},
                                           LevelCase{15, "20", false, 20, {0x8029, 0x8025}}));

// The limits the connect asks of the host, as each answer form leaves them on the connection.
TEST(HostLimitsTest, EachAnswerFormSetsTheLimitsAsTheHostMeantThem) {
    struct Case {
        std::vector<std::string> info;  // --info answers of the host
        int32_t maxCols, maxTableLen, maxColumnLen;
    };
    const Case cases[] = {
        // a text answer writes nothing: the usual 255
        {{"100=S12", "35=S12", "30=S300"}, 255, 255, 255},
        {{"100=S", "35=S"}, 255, 255, 128},
        // 16 bits of "-1" are 65535 columns; a name limit beyond 32767 is the usual 255
        {{"100=I-1", "35=I-1", "30=I0"}, 65535, 255, 255},
        {{"100=I300", "35=I18", "30=L64"}, 300, 18, 64},
        {{"100=L-1", "35=M20"}, 255, 32, 128},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--user", "bob:pw"};
        for (const std::string& answer : c.info) {
            args.push_back("--info");
            args.push_back(answer);
        }
        SCOPED_TRACE(c.info[0]);
        HostEmulator host(args);
        OdbcEnvironment odbc(host.port());
        WriteFile(odbc.Path("odbc.ini"), "[A]\nSystem=DEMO\nUID=bob\n");
        SQLHENV henv;
        SQLHDBC hdbc;
        ASSERT_EQ(SQLAllocEnv(&henv), SQL_SUCCESS);
        ASSERT_EQ(SQLAllocConnect(henv, &hdbc), SQL_SUCCESS);
        auto* dbc = static_cast<DbcRecord*>(hdbc);
        EXPECT_EQ(SQLConnect(hdbc, (SQLCHAR*)"A", SQL_NTS, nullptr, 0, (SQLCHAR*)"pw", SQL_NTS),
                  SQL_SUCCESS)
            << FirstDiagnostic(nullptr, hdbc, nullptr).message;
        EXPECT_EQ(dbc->MaxCols, c.maxCols);
        EXPECT_EQ(dbc->MaxTableLen, c.maxTableLen);
        EXPECT_EQ(dbc->MaxColumnLen, c.maxColumnLen);
        EXPECT_EQ(dbc->MaxQualifierLen, 255);  // the emulator answers I0
        EXPECT_EQ(FirstDiagnostic(nullptr, hdbc, nullptr).state, "none");
        SQLDisconnect(hdbc);
        SQLFreeConnect(hdbc);
        SQLFreeEnv(henv);
    }
}

class TextLimitsTest : public ConnectTest {
protected:
    TextLimitsTest() : ConnectTest({"--info", "100=S12", "--info", "35=S12"}) {}
};

TEST_F(TextLimitsTest, TextAnswersLeaveTheUsualLimitsInForce) {
    ASSERT_EQ(ConnectA(), SQL_SUCCESS) << Error().message;
    SQLHSTMT hstmt;
    ASSERT_EQ(SQLAllocStmt(hdbc, &hstmt), SQL_SUCCESS);
    char buffer[8];
    SQLLEN length = 0;
    EXPECT_EQ(SQLBindCol(hstmt, 300, SQL_C_CHAR, buffer, sizeof buffer, &length), SQL_ERROR);
    EXPECT_EQ(FirstDiagnostic(nullptr, nullptr, hstmt).state, "S1002");
    EXPECT_EQ(SQLBindCol(hstmt, 255, SQL_C_CHAR, buffer, sizeof buffer, &length), SQL_SUCCESS);

    host.Control("record clear");
    std::string table(300, 't');
    EXPECT_EQ(
        SQLColumns(hstmt, nullptr, 0, nullptr, 0, (SQLCHAR*)table.c_str(), SQL_NTS, nullptr, 0),
        SQL_ERROR);
    EXPECT_EQ(FirstDiagnostic(nullptr, nullptr, hstmt).state, "S1090");
    EXPECT_TRUE(host.Requests().empty());
    EXPECT_EQ(SQLFreeStmt(hstmt, SQL_DROP), SQL_SUCCESS);
}

class OldHostTest : public ConnectTest {
protected:
    OldHostTest() : ConnectTest({"--old-host", "--level", "9"}) {}
};

TEST_F(OldHostTest, RefusedNewFormIsFollowedByTheOldForm) {
    ASSERT_EQ(ConnectA(), SQL_SUCCESS) << Error().message;
    auto requests = host.Requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0].function, 0x8029);
    EXPECT_EQ(requests[1].function, 0x8025);
    EXPECT_EQ(requests[1].data, kLoginOld);
    EXPECT_EQ(dbc->ServerVersion, 9);
}

class HostLoggingTest : public ConnectTest {};

TEST_F(HostLoggingTest, LoggingRequestCarriesTheOptionByteFileAndItem) {
    WriteFile(odbc.Path("odbc.ini"),
              "[A]\nSystem=DEMO\nAccount=acc\nUID=bob\nLogfile=host.log\n"
              "Logitem=ITEM\nLogoption=3\n");
    struct Case {
        int hostLogging;
        std::string body;
    };
    const Case cases[] = {{1, std::string("\x03\xFEhost.log\xFEITEM\xFE", 16)},
                          {0, std::string("\x00\xFEhost.log\xFEITEM\xFE", 16)}};
    for (const Case& c : cases) {
        WriteFile(odbc.Path("velmsql.ini"),
                  "[Options]\nHostLogging=" + std::to_string(c.hostLogging) + "\n");
        host.Control("record clear");
        ASSERT_EQ(DriverConnect("DSN=A;PWD=pw;AccPswd=apw"), SQL_SUCCESS) << Error().message;
        auto requests = host.Requests();
        ASSERT_GE(requests.size(), 2u);
        EXPECT_EQ(requests[1].function, 0x8023);
        EXPECT_EQ(Hex(requests[1].data), Hex(c.body)) << c.hostLogging;
        SQLDisconnect(hdbc);
    }
}

TEST_F(ConnectTest, CompletionModeDecidesWhetherTheDialogIsShown) {
    struct Case {
        SQLUSMALLINT completion;
        std::string in;  // System, Account and UID all known unless noted
        bool shown;
    };
    const std::string known = "DRIVER={x};System=DEMO;UID=bob;PWD=pw;Account=acc";
    const Case cases[] = {
        {SQL_DRIVER_NOPROMPT, "DRIVER={x};System=DEMO;UID=bob;PWD=pw", false},  // no Account
        {SQL_DRIVER_PROMPT, known, true},
        {SQL_DRIVER_COMPLETE, known, false},
        {SQL_DRIVER_COMPLETE, "DRIVER={x};System=DEMO;UID=bob;PWD=pw", true},
        {SQL_DRIVER_COMPLETE_REQUIRED, "DRIVER={x};System=DEMO;Account=acc;PWD=pw", true},
    };
    for (const Case& c : cases) {
        auto presenter = std::make_shared<testsupport::ScriptedPresenter>();
        platform::ScopedPresenter on(presenter);
        // the user fills what is missing and presses OK
        presenter->Script(IDD_CONNECT, {testsupport::script::Type(IDC_ACCOUNT, "acc"),
                                        testsupport::script::Type(IDC_UID, "bob"),
                                        testsupport::script::Click(IDOK)});
        std::string out;
        SQLRETURN rc = DriverConnect(c.in, &out, c.completion);
        EXPECT_EQ(presenter->Shown().size(), c.shown ? 1u : 0u) << c.in << " / " << c.completion;
        // without a dialog nothing asks for the missing account, and the host needs none
        EXPECT_EQ(rc, SQL_SUCCESS) << c.in << " / " << c.completion << ": " << Error().message;
        SQLDisconnect(hdbc);
    }
}

TEST_F(ConnectTest, CancelledOrMissingDialogIsAGeneralError) {
    {
        auto presenter = std::make_shared<testsupport::ScriptedPresenter>();
        platform::ScopedPresenter on(presenter);
        presenter->Script(IDD_CONNECT, {testsupport::script::Click(IDCANCEL)});
        EXPECT_EQ(DriverConnect("DSN=A", nullptr, SQL_DRIVER_PROMPT), SQL_ERROR);
        EXPECT_EQ(Error().state, "S1000");
    }
    // no presenter: the dialog cannot be shown
    EXPECT_EQ(DriverConnect("DSN=A", nullptr, SQL_DRIVER_PROMPT), SQL_ERROR);
    EXPECT_EQ(Error().state, "S1000");
    EXPECT_TRUE(host.Requests().empty());
}

// The host's own logon form puts a password after a comma of the user id or the account. A
// host that knows demo and acct only by those passwords, and the data source B whose stored
// account carries one; the trace log at the detail level, read after every connect path.
class ConnectTraceTest : public ConnectTest {
protected:
    ConnectTraceTest() : ConnectTest({"--user", "demo:secret", "--account", "acct:secret2"}) {
        WriteFile(odbc.Path("odbc.ini"),
                  "[B]\nDriver=VelmSQL Driver 64bit\nSystem=DEMO\nAccount=acct,secret2\n");
    }
    void SetUp() override {
        ConnectTest::SetUp();
        AllocThreadSlot(nullptr);
        CreateTrace();
    }
    void TearDown() override {
        ConnectTest::TearDown();
        DeleteTrace();
        FreeThreadBlock();
        FreeThreadSlot();
    }
};

// The names before the commas stay readable in every line; what the driver sends to the host,
// and the completed string it gives back, keep the passwords (the host accepts the logons).
TEST_F(ConnectTraceTest, NoLineShowsThePasswordOfAUserIdOrAnAccount) {
    struct Case {
        const char* name;
        std::function<SQLRETURN()> connect;
        std::vector<std::string> lines;
    };
    std::string completed;
    const Case cases[] = {
        {"SQLConnect",
         [&] {
             return SQLConnect(hdbc, (SQLCHAR*)"B", SQL_NTS, (SQLCHAR*)"demo,secret", SQL_NTS,
                               nullptr, 0);
         },
         {"szUID=demo,********, cbUID=-3",
          "DoConnect: System=DEMO, User=demo,********, Account=acct,********, Server=SQLSRVR"}},
        {"SQLConnectWithALength",
         [&] {
             return SQLConnect(hdbc, (SQLCHAR*)"B", SQL_NTS, (SQLCHAR*)"demo,secretXYZ", 11,
                               nullptr, 0);
         },
         {"szUID=demo,********, cbUID=11"}},
        {"SQLDriverConnect",
         [&] { return DriverConnect("DSN=B;UID=demo,secret;Account=acct,secret2", &completed); },
         {"szConnStrIn=DSN=B;UID=demo,********;Account=acct,********,",
          "GenConnectString: DSN=B;System=DEMO;Account=acct,********;UID=demo,********;"}},
        {"ConnectDialog",
         [&] {
             // The dialog refuses a comma in the user id: the user gives the password apart.
             auto presenter = std::make_shared<testsupport::ScriptedPresenter>();
             platform::ScopedPresenter on(presenter);
             presenter->Script(IDD_CONNECT, {testsupport::script::Type(IDC_UID, "demo"),
                                             testsupport::script::Type(IDC_PWD, "secret"),
                                             testsupport::script::Click(IDOK)});
             return DriverConnect("DSN=B;UID=demo,secret", nullptr, SQL_DRIVER_PROMPT);
         },
         {"FDriverConnectProc: DSN='B' System='DEMO' Account='acct,********' "
          "UID='demo,********'",
          "FDriverConnectProc: OK System='DEMO' Account='acct,********' UID='demo'"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.connect(), SQL_SUCCESS) << c.name << ": " << Error().message;
        SQLDisconnect(hdbc);
    }
    EXPECT_EQ(completed, "DSN=B;System=DEMO;Account=acct,secret2;UID=demo,secret;");
    // Browsing shows what it was given in its answer, which is traced too.
    SQLCHAR out[1024];
    SQLSMALLINT length = 0;
    ASSERT_EQ(SQLBrowseConnect(hdbc, (SQLCHAR*)"DSN=B", SQL_NTS, out, sizeof out, &length),
              SQL_NEED_DATA);
    ASSERT_EQ(SQLBrowseConnect(hdbc, (SQLCHAR*)"UID=demo,secret;Account=acct,secret2", SQL_NTS, out,
                               sizeof out, &length),
              SQL_NEED_DATA);

    std::string log = testsupport::ReadFile(odbc.LogFile());
    for (const Case& c : cases)
        for (const std::string& line : c.lines)
            EXPECT_NE(log.find(line), std::string::npos) << c.name << ": " << line;
    for (const char* line : {"szConnStrIn=UID=demo,********;Account=acct,********,",
                             "UID:User ID=demo,********;", "Account:Account Name=acct,********;"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    EXPECT_EQ(log.find("secret"), std::string::npos) << log;
}

class BrowseConnectTest : public ConnectTest {
protected:
    void SetUp() override {
        ConnectTest::SetUp();
        WriteFile(odbc.Path("WINWKZ.INI"),
                  "[SYSC]\nHost=127.0.0.1\nPort=" + std::to_string(host.port()) +
                      "\nDbase=c\n[SYSB]\nHost=127.0.0.1\nPort=1\n[SYSA]\nHost=127.0.0.1\nPort=" +
                      std::to_string(host.port()) + "\nDbase=a\n");
    }
    SQLRETURN Browse(const std::string& in, std::string* out, SQLSMALLINT max = 1024,
                     SQLSMALLINT* length = nullptr) {
        SQLCHAR buffer[2048] = {};
        SQLSMALLINT n = 0;
        SQLRETURN rc = SQLBrowseConnect(hdbc, (SQLCHAR*)in.c_str(), SQL_NTS, buffer, max, &n);
        *out = reinterpret_cast<char*>(buffer);
        if (length) *length = n;
        return rc;
    }
};

TEST_F(BrowseConnectTest, LeadsThroughTheAttributesToAConnection) {
    std::string out;
    ASSERT_EQ(Browse("DSN=A;UID=u", &out), SQL_NEED_DATA);
    EXPECT_EQ(out,
              "System:PCWKZ System Name={SYSA,SYSC};UID:User ID=?;PWD:User Password=?;"
              "Account:Account Name=?;AccPswd:Account Password=?");
    ASSERT_EQ(Browse("uid=bob;Account=acc", &out), SQL_NEED_DATA);
    EXPECT_EQ(out,
              "System:PCWKZ System Name={SYSA,SYSC};UID:User ID=bob;PWD:User Password=;"
              "Account:Account Name=acc;AccPswd:Account Password=");
    ASSERT_EQ(Browse("System={SYSA,SYSC};UID=?", &out), SQL_NEED_DATA);
    EXPECT_EQ(out.rfind("System:PCWKZ System Name={SYSA,SYSC};UID:User ID=?;", 0), 0u) << out;
    EXPECT_EQ(Browse("System=SYSA;UID=bob;PWD=pw;AccPswd=apw", &out), SQL_SUCCESS)
        << Error().message;
    EXPECT_EQ(out, "DSN=A;System=SYSA;Account=acc;AccPswd=apw;UID=bob;PWD=pw;");
    EXPECT_NE(dbc->Session, 0);
    EXPECT_EQ(Browse("DSN=x", &out), SQL_ERROR);
    EXPECT_EQ(Error().state, "08002");
}

TEST_F(BrowseConnectTest, RefusalsAndTheOutputBuffer) {
    std::string out;
    EXPECT_EQ(Browse("UID=u", &out), SQL_ERROR);  // before DSN or DRIVER
    EXPECT_EQ(Error().state, "01S00");
    ASSERT_EQ(Browse("DRIVER={VelmSQL}", &out), SQL_NEED_DATA);
    EXPECT_EQ(Browse("DSN=y", &out), SQL_ERROR);
    EXPECT_EQ(Error().state, "01S00");
    EXPECT_EQ(Browse("UID =u", &out), SQL_ERROR);
    EXPECT_EQ(Error().state, "01S00");
    SQLSMALLINT length = 0;
    EXPECT_EQ(Browse("", &out, 10, &length), SQL_ERROR);
    EXPECT_EQ(Error().state, "01004");
    EXPECT_EQ(out, "System:PC");
    EXPECT_GT(length, 10);
    EXPECT_EQ(Browse("", &out, 0), SQL_ERROR);
    EXPECT_EQ(Error().state, "01004");
}

// A key without '=' has an empty value: the data source as much as an attribute.
TEST_F(BrowseConnectTest, AKeyWithoutAValueIsTakenAsEmpty) {
    std::string out;
    ASSERT_EQ(Browse("DSN", &out), SQL_NEED_DATA);
    EXPECT_EQ(out.rfind("System:PCWKZ System Name={SYSA,SYSC};UID:User ID=?;", 0), 0u) << out;
    ASSERT_EQ(Browse("DSN=A", &out), SQL_NEED_DATA);
    ASSERT_EQ(Browse("UID=bob", &out), SQL_NEED_DATA);
    ASSERT_EQ(Browse("UID", &out), SQL_NEED_DATA);
    EXPECT_NE(out.find(";UID:User ID=?;"), std::string::npos) << out;  // bob is gone
}

TEST_F(BrowseConnectTest, NoSystemWithADatabaseOffersAnEmptyList) {
    WriteFile(odbc.Path("WINWKZ.INI"), "[SYSB]\nHost=127.0.0.1\nPort=1\n");
    std::string out;
    ASSERT_EQ(Browse("DSN=x", &out), SQL_NEED_DATA);
    EXPECT_EQ(out.rfind("System:PCWKZ System Name={};", 0), 0u) << out;
}

}  // namespace
