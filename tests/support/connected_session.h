// A gtest fixture base for tests of the driver's internals against the host emulator: the
// emulator, a private ODBC configuration pointing at it, an environment and a connection, a
// session opened by hand with the network library (or through the driver's own connect), and
// a statement. Opening by hand skips the login handshake, so the fixture sets what a finished
// connect would have left on the connection: the host level, the connected state and an
// unknown packet size.
//
// Plus the small helpers these tests share: request functions, the first diagnostic's state,
// the trace log.
#pragma once

#include "driver/common/thread_block.h"
#include "driver/common/trace.h"
#include "driver/handles.h"
#include "netlib/winwkz.h"
#include "tests/support/diagnostic.h"
#include "tests/support/host_emulator.h"
#include "tests/support/odbc_env.h"
#include "tests/support/sql_text.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// The function codes of the requests, in order.
inline std::vector<uint16_t> Functions(const std::vector<RecordedRequest>& requests) {
    std::vector<uint16_t> out;
    for (const RecordedRequest& r : requests) out.push_back(r.function);
    return out;
}

enum class OpenWith {
    kHand,    // MqcConnect to DEMO, then the connection's fields set as a connect leaves them
    kDriver,  // SQLConnect to the data source VelmDemo as u/p
    kLater,   // nothing opened: the test calls OpenByHand itself
};

struct SessionSetup {
    std::vector<std::string> hostArgs = {"--user", "u:p", "--record"};
    OpenWith open = OpenWith::kHand;
    int16_t level = 27;           // the host level set by hand
    bool connectedState = true;   // DbcState 3; false leaves the allocated state
    bool packetSizeUnset = true;  // PacketSize -1: no packet-size step after each prepare
    const char* dsn = "DS1";      // nullptr leaves the data source name empty
    bool statement = true;        // allocate hstmt
};

// The handles and helpers are public: a test may build a second fixture of its own to run one
// case at another level.
class ConnectedSession : public ::testing::Test {
public:
    explicit ConnectedSession(SessionSetup setup = {})
        : host(setup.hostArgs), odbc(host.port()), setup_(std::move(setup)) {}

    void SetUp() override {
        ASSERT_EQ(SQLAllocEnv(&henv), SQL_SUCCESS);
        ASSERT_EQ(SQLAllocConnect(henv, &hdbc), SQL_SUCCESS);
        dbc = static_cast<DbcRecord*>(hdbc);
        if (setup_.dsn) std::strcpy(dbc->szDSN, setup_.dsn);
        if (setup_.open == OpenWith::kHand) {
            ASSERT_NO_FATAL_FAILURE(OpenByHand(setup_.level));
        } else if (setup_.open == OpenWith::kDriver) {
            ASSERT_TRUE(SQL_SUCCEEDED(SQLConnect(hdbc, Text("VelmDemo"), SQL_NTS, Text("u"),
                                                 SQL_NTS, Text("p"), SQL_NTS)))
                << FirstDiagnostic(nullptr, hdbc, nullptr).message;
            connectedByDriver_ = true;
        }
        // A statement copies the connection's limits when it is allocated.
        ConfigureConnection();
        if (setup_.statement) {
            ASSERT_EQ(SQLAllocStmt(hdbc, &hstmt), SQL_SUCCESS);
            stmt = static_cast<StmtRecord*>(hstmt);
        }
        if (setup_.open == OpenWith::kHand) host.Control("record clear");
    }

    void TearDown() override {
        StopTrace();
        for (SQLHSTMT h : statements) SQLFreeStmt(h, SQL_DROP);
        if (hstmt) {
            if (madeUpPlan) stmt->AccessPlan = 0;  // made-up plans are not the host's to drop
            SQLFreeStmt(hstmt, SQL_DROP);
        }
        if (dbc) {
            if (connectedByDriver_) {
                SQLDisconnect(hdbc);
            } else {
                if (dbc->Session) MqcDisconnect(dbc->Session);
                dbc->Session = 0;
                dbc->DbcState = DbcState::kDisconnected;  // so the handle can be freed
            }
            EXPECT_EQ(SQLFreeConnect(hdbc), SQL_SUCCESS);
        }
        if (henv) SQLFreeEnv(henv);
    }

    // Called after the session is open and before the statement is allocated: the place for
    // host limits a real connect would have learnt.
    virtual void ConfigureConnection() {}

    // What a connect leaves after the handshake, without the handshake. Opened later by the
    // test, the record is forgotten here; opened in SetUp, once the statement is allocated.
    void OpenByHand(int16_t level) {
        ASSERT_EQ(MqcConnect(&dbc->Session, "DEMO", "u,p", "", "SQLSRVR"), 0);
        dbc->ServerVersion = level;
        if (setup_.connectedState) dbc->DbcState = DbcState::kConnected;
        if (setup_.packetSizeUnset) dbc->PacketSize = -1;
        if (setup_.open == OpenWith::kLater) host.Control("record clear");
    }

    // Another statement on the connection, dropped at the end.
    SQLHSTMT NewStatement() {
        SQLHSTMT h = nullptr;
        EXPECT_EQ(SQLAllocStmt(hdbc, &h), SQL_SUCCESS);
        statements.push_back(h);
        return h;
    }

    // The trace log from here to the end of the test, written where velmsql.ini says.
    void StartTrace() {
        AllocThreadSlot(nullptr);
        CreateTrace();
        tracing_ = true;
    }
    std::string Log() { return ReadFile(odbc.LogFile()); }

    // The first diagnostic of the statement; states are "none" when there is none.
    Diagnostic Diag() { return FirstDiagnostic(nullptr, nullptr, hstmt); }
    std::string StmtState() { return Diag().state; }
    std::string DbcState() { return FirstDiagnostic(nullptr, hdbc, nullptr).state; }

    SQLRETURN Direct(const std::string& sql) { return SQLExecDirect(hstmt, Text(sql), SQL_NTS); }
    // Direct execution where anything but plain success ends the test.
    void Run(const std::string& sql) {
        ASSERT_EQ(Direct(sql), SQL_SUCCESS) << sql << " " << StmtState();
    }

    // The recorded requests, and the record forgotten.
    std::vector<RecordedRequest> Take() {
        auto requests = host.Requests();
        host.Control("record clear");
        return requests;
    }

    HostEmulator host;
    OdbcEnvironment odbc;
    SQLHENV henv = nullptr;
    SQLHDBC hdbc = nullptr;
    SQLHSTMT hstmt = nullptr;
    DbcRecord* dbc = nullptr;
    StmtRecord* stmt = nullptr;
    std::vector<SQLHSTMT> statements;
    bool madeUpPlan = false;  // hstmt holds a plan the test made up: not dropped at the host

private:
    void StopTrace() {
        if (!tracing_) return;
        DeleteTrace();
        FreeThreadBlock();
        FreeThreadSlot();
        tracing_ = false;
    }

    SessionSetup setup_;
    bool connectedByDriver_ = false;
    bool tracing_ = false;
};

}  // namespace testsupport
