// SQLTransact against the host emulator: the request's exact bytes, the checks made before
// anything is sent, and the host's answer passed on.
#include "driver/common/process_state.h"
#include "driver/diagnostics.h"
#include "driver/transactions.h"
#include "tests/support/hex.h"
#include "tests/support/connected_session.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using testsupport::Hex;

class TransactionsTest : public testsupport::ConnectedSession {
protected:
    TransactionsTest()
        : ConnectedSession(
              {.connectedState = false, .packetSizeUnset = false, .statement = false}) {}

    std::string State(SQLINTEGER* native = nullptr, std::string* message = nullptr) {
        testsupport::Diagnostic d = testsupport::FirstDiagnostic(nullptr, hdbc, nullptr);
        if (native) *native = d.native;
        if (message) *message = d.message;
        return d.state;
    }
};

TEST_F(TransactionsTest, CommitAndRollbackSendTheOperationCodeAlone) {
    // a statement with an access plan is left alone by either operation
    SQLHSTMT hstmt = nullptr;
    ASSERT_EQ(SQLAllocStmt(hdbc, &hstmt), SQL_SUCCESS);
    struct Case {
        SQLUSMALLINT fType;
        std::string body;
    };
    const Case cases[] = {{SQL_COMMIT, "0\xFE"}, {SQL_ROLLBACK, "1\xFE"}};
    for (const Case& c : cases) {
        host.Control("record clear");
        LastAPI = 0;
        // the emulator has no transaction open: nothing to end is no error
        EXPECT_EQ(SQLTransact(henv, hdbc, c.fType), SQL_SUCCESS) << c.fType;
        EXPECT_EQ(LastAPI, SQL_API_SQLTRANSACT);
        auto requests = host.Requests();
        ASSERT_EQ(requests.size(), 1u) << c.fType;
        EXPECT_EQ(requests[0].function, 0x8032);
        EXPECT_EQ(requests[0].flag, 1);
        EXPECT_EQ(requests[0].data, c.body);
    }
    SQLFreeStmt(hstmt, SQL_DROP);
}

TEST_F(TransactionsTest, RefusalsComeBeforeAnyRequestAndEnlistmentIsCheckedFirst) {
    struct Case {
        int32_t dtxState;
        SQLUSMALLINT fType;
        const char* state;
    };
    const Case cases[] = {
        {0, 2, "S1012"}, {0, 65535, "S1012"}, {1, SQL_COMMIT, "S1010"}, {3, SQL_ROLLBACK, "S1010"},
        {1, 2, "S1010"},  // enlisted wins over a bad operation code
    };
    for (const Case& c : cases) {
        dbc->DTxState = c.dtxState;
        EXPECT_EQ(SQLTransact(henv, hdbc, c.fType), SQL_ERROR) << c.dtxState << "/" << c.fType;
        EXPECT_EQ(State(), c.state) << c.dtxState << "/" << c.fType;
    }
    EXPECT_TRUE(host.Requests().empty());

    // once the enlistment has ended, commits go to the host again
    dbc->DTxState = 0;
    EXPECT_EQ(SQLTransact(henv, hdbc, SQL_COMMIT), SQL_SUCCESS);
    EXPECT_EQ(host.Requests().size(), 1u);
}

TEST_F(TransactionsTest, HostAnswerIsTheResult) {
    struct Case {
        std::string control;
        SQLRETURN rc;
        const char* state;
        SQLINTEGER native;
    };
    const std::string busy =
        Hex(std::string("1788\xFE"
                        "locked by another session\0",
                        31));
    const Case cases[] = {
        {"class=2 data=" + busy, SQL_ERROR, "40001", 1788},
        {"class=1 data=" + busy, SQL_SUCCESS_WITH_INFO, "40001", 1788},
        {"class=3", SQL_NO_DATA_FOUND, "none", 0},
    };
    for (const Case& c : cases) {
        host.Control("reply 8032 " + c.control);
        EXPECT_EQ(SQLTransact(henv, hdbc, SQL_ROLLBACK), c.rc) << c.control;
        SQLINTEGER native = 0;
        std::string message;
        EXPECT_EQ(State(&native, &message), c.state) << c.control;
        EXPECT_EQ(native, c.native) << c.control;
        if (c.native) {
            EXPECT_EQ(message, "[DS1]locked by another session") << c.control;
        }
    }
}

TEST_F(TransactionsTest, BrokenLinkIsACommunicationFailure) {
    host.Control("drop 8032");
    EXPECT_EQ(SQLTransact(henv, hdbc, SQL_COMMIT), SQL_ERROR);
    EXPECT_EQ(State(), "08S01");
    // and a send on the closed session stores the network status
    MqcDisconnect(dbc->Session);
    EXPECT_EQ(SQLTransact(henv, hdbc, SQL_COMMIT), SQL_ERROR);
    SQLINTEGER native = 0;
    EXPECT_EQ(State(&native), "08S01");
    EXPECT_EQ(native, WKZ_INVALID_SESSION);
    dbc->Session = 0;
}

TEST_F(TransactionsTest, EnvironmentAloneEndsNoWork) {
    EXPECT_EQ(SQLTransact(henv, SQL_NULL_HDBC, SQL_COMMIT), SQL_INVALID_HANDLE);
    EXPECT_EQ(SQLTransact(SQL_NULL_HENV, SQL_NULL_HDBC, SQL_ROLLBACK), SQL_INVALID_HANDLE);
    EXPECT_TRUE(host.Requests().empty());
    EXPECT_EQ(testsupport::FirstDiagnostic(henv, nullptr, nullptr).state, "none");
    // the environment argument is only traced: a connection is enough
    EXPECT_EQ(SQLTransact(SQL_NULL_HENV, hdbc, SQL_COMMIT), SQL_SUCCESS);
}

}  // namespace
