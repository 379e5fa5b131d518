// Connection options against the host emulator: the queue of options set before connecting and
// its replay, what an open connection keeps, sends and hands on to its statements, reading
// options back, and the packet-size exchange.
#include "driver/common/process_state.h"
#include "driver/connect_options.h"
#include "driver/diagnostics.h"
#include "tests/support/temp_dir.h"
#include "tests/support/hex.h"
#include "tests/support/connected_session.h"

#include <gtest/gtest.h>
#include <sqlext.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using testsupport::RecordedRequest;

namespace {

using testsupport::Hex;

// A host error reply's data: number, 0xFE, text, NUL.
std::string HostError(int number, const std::string& text) {
    return Hex(std::to_string(number) + "\xFE" + text + std::string(1, '\0'));
}

using testsupport::Functions;

class ConnectOptionsTest : public testsupport::ConnectedSession {
protected:
    ConnectOptionsTest()
        : ConnectedSession({.open = testsupport::OpenWith::kLater, .statement = false}) {}

    // What the connect does before it replays the queue: a session, the host's level, the
    // connected state and an unknown packet size.
    void Open(int16_t level = 27) { OpenByHand(level); }
    StmtRecord* NewStatement() {
        return static_cast<StmtRecord*>(ConnectedSession::NewStatement());
    }
    SQLRETURN Set(SQLUSMALLINT option, SQLULEN value) {
        return SQLSetConnectOption(hdbc, option, value);
    }
    SQLRETURN SetText(SQLUSMALLINT option, const char* text) {
        return Set(option, reinterpret_cast<SQLULEN>(text));
    }
};

TEST_F(ConnectOptionsTest, OnlyQueueableOptionsAreAcceptedBeforeConnecting) {
    struct Case {
        SQLUSMALLINT option;
        SQLRETURN rc;
    };
    const Case cases[] = {
        {SQL_AUTOCOMMIT, SQL_SUCCESS},
        {SQL_CURRENT_QUALIFIER, SQL_SUCCESS},
        {SQL_QUIET_MODE, SQL_SUCCESS},
        {SQL_USE_BOOKMARKS, SQL_SUCCESS},
        {SQL_KEYSET_SIZE, SQL_ERROR},
        {SQL_PACKET_SIZE, SQL_ERROR},
        {SQL_TRANSLATE_DLL, SQL_ERROR},
        {SQL_TRANSLATE_OPTION, SQL_ERROR},
        {SQL_ATTR_ENLIST_IN_DTC, SQL_ERROR},
        {SQL_ATTR_CONNECTION_DEAD, SQL_ERROR},
        {13, SQL_ERROR},
        {110, SQL_ERROR},
    };
    size_t queued = 0;
    for (const Case& c : cases) {
        SQLRETURN rc =
            c.option == SQL_CURRENT_QUALIFIER ? SetText(c.option, "Q") : Set(c.option, 1);
        EXPECT_EQ(rc, c.rc) << c.option;
        EXPECT_EQ(DbcState(), c.rc == SQL_SUCCESS ? "none" : "S1C00") << c.option;
        if (rc == SQL_SUCCESS) ++queued;
    }
    size_t length = 0;
    for (StackedOption* node = dbc->lpStackHead; node; node = node->lpNext) ++length;
    EXPECT_EQ(length, queued);
    // a null qualifier cannot be queued
    EXPECT_EQ(SetText(SQL_CURRENT_QUALIFIER, nullptr), SQL_ERROR);
    EXPECT_EQ(DbcState(), "S1009");
    // the queue, qualifier copy included, goes with the connection (TearDown; ASan checks it)
}

TEST_F(ConnectOptionsTest, ReplayAppliesTheQueueInOrderAndReportsARefusedOptionAsIM006) {
    char qualifier[8] = "QUAL";
    ASSERT_EQ(Set(SQL_QUERY_TIMEOUT, 5), SQL_SUCCESS);
    ASSERT_EQ(Set(SQL_TXN_ISOLATION, SQL_TXN_REPEATABLE_READ), SQL_SUCCESS);
    ASSERT_EQ(SetText(SQL_CURRENT_QUALIFIER, qualifier), SQL_SUCCESS);
    std::strcpy(qualifier, "XXXX");  // the queue holds its own copy
    ASSERT_EQ(Set(SQL_QUERY_TIMEOUT, 7), SQL_SUCCESS);
    ASSERT_EQ(Set(SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_ON), SQL_SUCCESS);
    EXPECT_EQ(dbc->QueryTimeout, 0);  // nothing applied yet

    Open();
    host.Control("reply 8034 class=2 data=" + HostError(1994, "no"));
    EXPECT_EQ(ApplyStackedOptions(dbc), 1);
    EXPECT_EQ(dbc->lpStackHead, nullptr);
    EXPECT_EQ(dbc->lpStackTail, nullptr);
    EXPECT_EQ(dbc->QueryTimeout, 7);  // queued twice: applied twice, the later value last
    EXPECT_EQ(dbc->TxnIsolation, 0);  // refused by the host: not kept
    EXPECT_EQ(dbc->AutoCommit, 1);
    ASSERT_NE(dbc->lpQualifier, nullptr);
    EXPECT_STREQ(dbc->lpQualifier, "QUAL");
    auto requests = host.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].function, 0x8034);
    EXPECT_EQ(requests[0].data,
              "108\xFE"
              "4\xFE");
    EXPECT_EQ(requests[1].data,
              "102\xFE"
              "1\xFE");
    EXPECT_EQ(DbcState(), "IM006");

    // a later replay of a queue that all goes through reports nothing
    dbc->DbcState = DbcState::kDisconnected;
    ASSERT_EQ(Set(SQL_MAX_ROWS, 9), SQL_SUCCESS);
    dbc->DbcState = DbcState::kConnected;
    EXPECT_EQ(ApplyStackedOptions(dbc), 0);
    EXPECT_EQ(dbc->MaxRows, 9);
    EXPECT_EQ(DbcState(), "none");
}

TEST_F(ConnectOptionsTest, HostOptionsSendTheirValueAsSigned32BitDecimal) {
    struct Case {
        SQLUSMALLINT option;
        SQLULEN value;
        std::string body;
    };
    const Case cases[] = {
        {SQL_ROWSET_SIZE, 20,
         "9\xFE"
         "20\xFE"},
        {SQL_CURSOR_TYPE, 4294967295u, "6\xFE-1\xFE"},
        {SQL_CONCURRENCY, SQL_CONCUR_LOCK,
         "7\xFE"
         "2\xFE"},
        {SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF,
         "102\xFE"
         "0\xFE"},
        {SQL_TXN_ISOLATION, SQL_TXN_READ_COMMITTED,
         "108\xFE"
         "2\xFE"},
    };
    Open();
    for (const Case& c : cases) {
        host.Control("record clear");
        EXPECT_EQ(Set(c.option, c.value), SQL_SUCCESS) << c.option;
        auto requests = host.Requests();
        ASSERT_EQ(requests.size(), 1u) << c.option;
        EXPECT_EQ(requests[0].function, 0x8034);
        EXPECT_EQ(requests[0].flag, 1);
        EXPECT_EQ(requests[0].data, c.body) << c.option;
    }
    EXPECT_EQ(dbc->RowSetSize, 20);
    EXPECT_EQ(dbc->AutoCommit, 0);
    EXPECT_EQ(dbc->TxnIsolation, 2);
}

TEST_F(ConnectOptionsTest, StatementOptionsGoOnToEveryStatementWhateverTheHostSaid) {
    Open();
    StmtRecord* first = NewStatement();
    StmtRecord* second = NewStatement();
    first->StmtErrState = ErrState::kS1000;  // an old diagnostic that the inner call clears

    EXPECT_EQ(Set(SQL_ROWSET_SIZE, 20), SQL_SUCCESS);
    EXPECT_EQ(dbc->RowSetSize, 20);
    EXPECT_EQ(first->RowSetSize, 20);
    EXPECT_EQ(second->RowSetSize, 20);
    auto requests = host.Requests();
    // the connection's request, then per statement a plan and its option
    EXPECT_EQ(Functions(requests), (std::vector<uint16_t>{0x8034, 0x8063, 0x8061, 0x8063, 0x8061}));
    EXPECT_EQ(requests[2].data, std::to_string(second->AccessPlan) +
                                    "\xFE"
                                    "9\xFE"
                                    "20\xFE\xFF");
    EXPECT_EQ(first->StmtErrState, 0);

    // a cursor type the host refuses: the reply's error, the old value kept, still passed on
    host.Control("record clear");
    dbc->CursorType = SQL_CURSOR_FORWARD_ONLY;
    host.Control("reply 8034 class=2 data=" + HostError(1994, "no"));
    EXPECT_EQ(Set(SQL_CURSOR_TYPE, SQL_CURSOR_STATIC), SQL_ERROR);
    EXPECT_EQ(dbc->CursorType, SQL_CURSOR_FORWARD_ONLY);
    EXPECT_EQ(Functions(host.Requests()), (std::vector<uint16_t>{0x8034, 0x8061, 0x8061}));

    // concurrency is not passed on
    host.Control("record clear");
    EXPECT_EQ(Set(SQL_CONCURRENCY, SQL_CONCUR_READ_ONLY), SQL_SUCCESS);
    EXPECT_EQ(Functions(host.Requests()), (std::vector<uint16_t>{0x8034}));

    // kept options too, and statements allocated later take the connection's defaults; the
    // option set on each statement is the last call that ran
    EXPECT_EQ(Set(SQL_QUERY_TIMEOUT, 30), SQL_SUCCESS);
    EXPECT_EQ(static_cast<int32_t>(LastAPI), SQL_API_SQLSETSTMTOPTION);
    EXPECT_EQ(first->QueryTimeout, 30);
    EXPECT_EQ(NewStatement()->QueryTimeout, 30);

    // a request that cannot be sent changes nothing anywhere
    MqcDisconnect(dbc->Session);
    EXPECT_EQ(Set(SQL_ROWSET_SIZE, 50), SQL_ERROR);
    EXPECT_EQ(DbcState(), "08S01");
    EXPECT_EQ(first->RowSetSize, 20);
    dbc->Session = 0;
}

TEST_F(ConnectOptionsTest, OptionsAnsweredWithoutTheHost) {
    struct Case {
        SQLUSMALLINT option;
        SQLULEN value;
        SQLRETURN rc;
        const char* state;
    };
    const Case cases[] = {
        {SQL_SIMULATE_CURSOR, SQL_SC_NON_UNIQUE, SQL_SUCCESS_WITH_INFO, "01S02"},
        {SQL_SIMULATE_CURSOR, SQL_SC_UNIQUE, SQL_SUCCESS, "none"},
        {SQL_TRANSLATE_DLL, 0, SQL_ERROR, "IM009"},
        {SQL_TRANSLATE_OPTION, 1, SQL_SUCCESS_WITH_INFO, "01S02"},
        {SQL_AUTOCOMMIT, 2, SQL_ERROR, "S1009"},
        {SQL_TXN_ISOLATION, SQL_TXN_SERIALIZABLE, SQL_ERROR, "S1C00"},
        {SQL_QUIET_MODE, 0, SQL_SUCCESS, "none"},
        {SQL_QUIET_MODE, 5, SQL_ERROR, "S1C00"},
        {SQL_KEYSET_SIZE, 0, SQL_ERROR, "S1C00"},
        {SQL_OPT_TRACE, 1, SQL_ERROR, "S1C00"},
        {SQL_ATTR_CONNECTION_DEAD, 0, SQL_ERROR, "S1C00"},
        {SQL_CURRENT_QUALIFIER, 0, SQL_ERROR, "S1009"},
        // defaults a statement could not keep
        {SQL_BIND_TYPE, SQLULEN{1} << 40, SQL_ERROR, "S1009"},
        {SQL_ROWSET_SIZE, 65536, SQL_ERROR, "S1107"},
    };
    Open();
    for (const Case& c : cases) {
        EXPECT_EQ(Set(c.option, c.value), c.rc) << c.option << "=" << c.value;
        EXPECT_EQ(DbcState(), c.state) << c.option << "=" << c.value;
    }
    EXPECT_EQ(dbc->SimulatedCursorState, SQL_SC_UNIQUE);
    EXPECT_EQ(dbc->BindType, 0);
    EXPECT_EQ(dbc->RowSetSize, 0);
    EXPECT_TRUE(host.Requests().empty());

    // autocommit and isolation: an enlisted connection refuses before any value check, an old
    // host refuses them at all
    dbc->DTxState = 1;
    EXPECT_EQ(Set(SQL_AUTOCOMMIT, 2), SQL_ERROR);
    EXPECT_EQ(DbcState(), "S1010");
    EXPECT_EQ(Set(SQL_TXN_ISOLATION, SQL_TXN_SERIALIZABLE), SQL_ERROR);
    EXPECT_EQ(DbcState(), "S1010");
    dbc->DTxState = 0;
    dbc->ServerVersion = 9;
    EXPECT_EQ(Set(SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_ON), SQL_ERROR);
    EXPECT_EQ(DbcState(), "S1C00");
    EXPECT_TRUE(host.Requests().empty());
}

TEST_F(ConnectOptionsTest, ReadingOptionsBack) {
    Open(22);
    SQLINTEGER value = -7;
    // statement options are read from statements
    EXPECT_EQ(SQLGetConnectOption(hdbc, SQL_ROWSET_SIZE, &value), SQL_ERROR);
    EXPECT_EQ(DbcState(), "S1C00");
    EXPECT_EQ(SQLGetConnectOption(hdbc, 1207, &value), SQL_SUCCESS);
    EXPECT_EQ(value, -7);  // nothing written
    EXPECT_EQ(SQLGetConnectOption(hdbc, SQL_ATTR_CONNECTION_DEAD, &value), SQL_SUCCESS);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(SQLGetConnectOption(hdbc, SQL_TRANSLATE_DLL, &value), SQL_SUCCESS);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(SQLGetConnectOption(hdbc, SQL_LOGIN_TIMEOUT, &value), SQL_SUCCESS);
    EXPECT_EQ(value, 60);

    char text[SQL_MAX_OPTION_STRING_LENGTH];
    std::memset(text, 'x', sizeof text);
    EXPECT_EQ(SQLGetConnectOption(hdbc, SQL_CURRENT_QUALIFIER, text), SQL_SUCCESS);
    EXPECT_STREQ(text, "");
    std::string longName(300, 'q');
    ASSERT_EQ(SetText(SQL_CURRENT_QUALIFIER, longName.c_str()), SQL_SUCCESS);
    EXPECT_EQ(SQLGetConnectOption(hdbc, SQL_CURRENT_QUALIFIER, text), SQL_SUCCESS);
    EXPECT_EQ(std::string(text), std::string(255, 'q'));

    // below level 23 the stored value, without a request
    ASSERT_EQ(Set(SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF), SQL_SUCCESS);
    host.Control("record clear");
    value = -7;
    EXPECT_EQ(SQLGetConnectOption(hdbc, SQL_AUTOCOMMIT, &value), SQL_SUCCESS);
    EXPECT_EQ(value, 0);
    EXPECT_TRUE(host.Requests().empty());

    // from level 23 the host's value; the stored one is not updated from it
    dbc->ServerVersion = 23;
    EXPECT_EQ(SQLGetConnectOption(hdbc, SQL_AUTOCOMMIT, &value), SQL_SUCCESS);
    EXPECT_EQ(value, 0);
    host.Answer(0x8033, " 1\xFE");
    EXPECT_EQ(SQLGetConnectOption(hdbc, SQL_AUTOCOMMIT, &value), SQL_SUCCESS);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(dbc->AutoCommit, 0);
    EXPECT_EQ(SQLGetConnectOption(hdbc, SQL_TXN_ISOLATION, &value), SQL_SUCCESS);
    EXPECT_EQ(value, SQL_TXN_SERIALIZABLE);  // the host's default
    auto requests = host.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].function, 0x8033);
    EXPECT_EQ(requests[0].data, "102\xFE");
    EXPECT_EQ(requests[2].data, "108\xFE");

    // a disconnected connection is dead
    dbc->DbcState = DbcState::kDisconnected;
    EXPECT_EQ(SQLGetConnectOption(hdbc, SQL_ATTR_CONNECTION_DEAD, &value), SQL_SUCCESS);
    EXPECT_EQ(value, 1);
}

TEST_F(ConnectOptionsTest, AutocommitOffKeepsAHostTransactionOpen) {
    Open(23);
    SQLINTEGER value = -1;
    EXPECT_EQ(SQLGetConnectOption(hdbc, SQL_AUTOCOMMIT, &value), SQL_SUCCESS);
    EXPECT_EQ(value, 1);  // a host session starts in autocommit
    EXPECT_EQ(Set(SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF), SQL_SUCCESS);
    EXPECT_EQ(Set(SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF), SQL_SUCCESS);  // BEGIN only once
    EXPECT_EQ(SQLGetConnectOption(hdbc, SQL_AUTOCOMMIT, &value), SQL_SUCCESS);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(Set(SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_ON), SQL_SUCCESS);
    EXPECT_EQ(SQLGetConnectOption(hdbc, SQL_AUTOCOMMIT, &value), SQL_SUCCESS);
    EXPECT_EQ(value, 1);
}

class PacketSizeTest : public ConnectOptionsTest {
protected:
    void SetUp() override {
        ConnectOptionsTest::SetUp();
        StartTrace();
    }
    // The three requests of one exchange, on the plan the first one made.
    void ExpectExchange(const std::vector<RecordedRequest>& requests, const std::string& offer) {
        ASSERT_EQ(Functions(requests), (std::vector<uint16_t>{0x8021, 0x8028, 0x802C}));
        EXPECT_EQ(requests[0].data, "4\xFE");
        std::string plan = requests[2].data.substr(0, requests[2].data.size() - 1);
        EXPECT_EQ(requests[1].data, plan + "\xFE\xFE" + offer);
        EXPECT_EQ(requests[2].data, plan + "\xFE");
    }
};

TEST_F(PacketSizeTest, AHostThatChangesTheSizeGives01S02AndItsSize) {
    SQLINTEGER value = -7;
    // before the first connect: 0, without a request; it cannot be queued
    EXPECT_EQ(SQLGetConnectOption(hdbc, SQL_PACKET_SIZE, &value), SQL_SUCCESS);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(Set(SQL_PACKET_SIZE, 4096), SQL_ERROR);
    EXPECT_EQ(DbcState(), "S1C00");

    Open();
    EXPECT_EQ(Set(SQL_PACKET_SIZE, 100000), SQL_SUCCESS_WITH_INFO);
    EXPECT_EQ(DbcState(), "01S02");
    ExpectExchange(host.Requests(), "100000");
    EXPECT_EQ(dbc->PacketSize, 32000);
    host.Control("record clear");
    EXPECT_EQ(SQLGetConnectOption(hdbc, SQL_PACKET_SIZE, &value), SQL_SUCCESS);
    EXPECT_EQ(value, 32000);
    EXPECT_TRUE(host.Requests().empty());  // known now: not asked again

    EXPECT_EQ(Set(SQL_PACKET_SIZE, 8192), SQL_SUCCESS);
    EXPECT_EQ(DbcState(), "none");
    EXPECT_EQ(dbc->PacketSize, 8192);
    EXPECT_NE(Log().find("QueryServerPacketSize: Value changed! Updating PacketSize value from "
                         "100000 to 32000"),
              std::string::npos);
}

TEST_F(PacketSizeTest, ReadingAnUnknownSizeAsksTheHostWithoutOffering) {
    Open();
    SQLINTEGER value = 0;
    EXPECT_EQ(SQLGetConnectOption(hdbc, SQL_PACKET_SIZE, &value), SQL_SUCCESS);
    EXPECT_EQ(value, 4096);
    ExpectExchange(host.Requests(), "");
    // the temporary plan is gone: the next one gets the same number
    host.Control("record clear");
    dbc->PacketSize = -1;
    EXPECT_EQ(SQLGetConnectOption(hdbc, SQL_PACKET_SIZE, &value), SQL_SUCCESS);
    auto again = host.Requests();
    ASSERT_EQ(again.size(), 3u);
    EXPECT_EQ(again[2].data, std::string("1\xFE"));
}

TEST_F(PacketSizeTest, AFailedExchangeIsReportedAndForgetsTheSize) {
    struct Case {
        const char* function;
        size_t requests;  // sent before the exchange gave up
    };
    // a refused plan ends the exchange; a refused SQL.SETBUF still releases the plan
    const Case cases[] = {{"8021", 1}, {"8028", 3}, {"802c", 3}};
    Open();
    for (const Case& c : cases) {
        host.Control("record clear");
        host.Control(std::string("reply ") + c.function +
                     " class=2 data=" + HostError(1994, "refused"));
        EXPECT_EQ(Set(SQL_PACKET_SIZE, 4096), SQL_ERROR) << c.function;
        testsupport::Diagnostic d = testsupport::FirstDiagnostic(nullptr, hdbc, nullptr);
        EXPECT_EQ(d.native, 1994) << c.function;
        EXPECT_EQ(d.message, "[DS1]refused") << c.function;
        EXPECT_EQ(dbc->PacketSize, -1) << c.function;
        EXPECT_EQ(host.Requests().size(), c.requests) << c.function;
    }
    // a SQL.SETBUF answer without its fields is a broken peer
    host.Control("reply 8028 class=0 data=0000");
    EXPECT_EQ(Set(SQL_PACKET_SIZE, 4096), SQL_ERROR);
    EXPECT_EQ(DbcState(), "08S01");
    EXPECT_EQ(dbc->PacketSize, -1);
}

}  // namespace
