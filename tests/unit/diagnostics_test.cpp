// SQLError: the diagnostic table, the host-error map, the three kinds of stored numbers and
// the order in which handles are reported.
#include "driver/diagnostics.h"
#include "driver/handle_alloc.h"
#include "driver/heap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Counts the rows before the zero-code terminator and checks the first and last states. It then
// looks up a spread of states by name and checks their codes. Last, it checks that no two rows
// share a code.
TEST(DiagnosticTable, HasItsRowsInOrderWithCodesDerivedFromTheirStates) {
    // The table ends with a row whose code is 0. So rows counts only the real entries, and with 86
    // of them index 85 is the last real row.
    size_t rows = 0;
    while (ErrStateTable[rows].code != 0) ++rows;
    EXPECT_EQ(rows, 86u);
    EXPECT_STREQ(ErrStateTable[0].state, "01000");
    EXPECT_STREQ(ErrStateTable[85].state, "R1006");
    struct Case {
        const char* state;
        uint32_t code;
    };
    for (Case c :
         {Case{"01S00", 1900}, Case{"08S01", 8901}, Case{"S1T00", 11900}, Case{"R1006", 20006},
          Case{"3C000", 39000}, Case{"IM004", 9004}, Case{"S0022", 10022}, Case{"S1C00", 11300},
          Case{"S1DE0", 11450}, Case{"S1110", 11110}, Case{"22003", 22003}, Case{"70100", 70100}}) {
        // Linear search by state string that stops at the terminator. A missing state leaves
        // e->code at 0, and the ASSERT reports that before any code comparison runs.
        const ErrStateEntry* e = ErrStateTable;
        while (e->code && std::strcmp(e->state, c.state) != 0) ++e;
        ASSERT_NE(e->code, 0u) << c.state;
        EXPECT_EQ(e->code, c.code) << c.state;
    }
    // every code is unique, so a lookup by code finds its own row
    for (size_t i = 0; i < rows; ++i)
        for (size_t j = i + 1; j < rows; ++j)
            EXPECT_NE(ErrStateTable[i].code, ErrStateTable[j].code);
}

// GetDriverErrMsg writes the five-character state and a message made of the vendor and component
// tags followed by the state's text. For a number not in the table, as 12345 shows, the state
// buffer keeps its old contents and the message is only the tags.
TEST(DiagnosticTable, DriverMessagesCarryTheVendorAndComponentTags) {
    char message[kMaxErrorMessage];
    // Six bytes hold five state characters and the terminator. The x's make a state that was never
    // written visible.
    char state[6] = "xxxxx";
    GetDriverErrMsg(ErrState::kS1010, message, state);
    EXPECT_STREQ(state, "S1010");
    EXPECT_STREQ(message, "[Tamsgrove][VelmSQL Driver] Function sequence error.");
    GetDriverErrMsg(ErrState::kS1105, message, state);
    EXPECT_STREQ(message, "[Tamsgrove][VelmSQL Driver] Invalid parameter type");
    std::strcpy(state, "keep!");
    GetDriverErrMsg(12345, message, state);
    EXPECT_STREQ(state, "keep!");
    EXPECT_STREQ(message, "[Tamsgrove][VelmSQL Driver] ");
}

// GetErrState takes a host number and a reply class. A number with a nonzero map entry gives its
// own state. Numbers just outside the map, like 1699 and 1851, and numbers inside it without an
// entry, like 1700 and 1850, fall back to S1000 for class 2 and 01000 for class 1.
TEST(HostErrorMap, MapsItsRangeAndFallsBackByReplyClass) {
    struct Case {
        int32_t host;
        int16_t replyClass;
        int32_t code;
    };
    const Case cases[] = {
        {1702, 2, ErrState::k23000}, {1765, 2, ErrState::kS1009}, {1724, 1, ErrState::k37000},
        {1822, 2, ErrState::k22005}, {1850, 2, ErrState::kS1000}, {1850, 1, ErrState::k01000},
        {1699, 2, ErrState::kS1000}, {1851, 2, ErrState::kS1000}, {1700, 1, ErrState::k01000},
        {0, 2, ErrState::kS1000},
    };
    for (const Case& c : cases) EXPECT_EQ(GetErrState(c.host, c.replyClass), c.code) << c.host;
    int mapped = 0;
    // A zero entry means the number has no state of its own and takes the reply-class fallback. So
    // this counts the numbers that map directly.
    for (int32_t code : HostErrStateMap) mapped += code != 0;
    EXPECT_EQ(mapped, 39);
}

// The checks bracket two named ranges, 1 to 23 and 40 to 72. They probe both edges of each, the
// gap between them, and values below and above.
TEST(ApiNames, NameEveryOdbc2NumberAndNothingElse) {
    EXPECT_STREQ(ApiName(1), "SQLAllocConnect");
    EXPECT_STREQ(ApiName(23), "SQLTransact");
    EXPECT_STREQ(ApiName(24), "Invalid API");
    EXPECT_STREQ(ApiName(39), "Invalid API");
    EXPECT_STREQ(ApiName(40), "SQLColumns");
    EXPECT_STREQ(ApiName(72), "SQLBindParameter");
    EXPECT_STREQ(ApiName(0), "Invalid API");
    EXPECT_STREQ(ApiName(73), "Invalid API");
    EXPECT_STREQ(ApiName(-1), "Invalid API");
}

// A connection and a statement made by the allocation routines, without a session.
class SqlErrorTest : public ::testing::Test {
protected:
    // Builds the environment, connection and statement through the driver's allocation routines.
    // The DSN DS1 set here is the [DS1] prefix that host messages carry in the tests below.
    void SetUp() override {
        ASSERT_EQ(AllocEnv(&henv), SQL_SUCCESS);
        env = static_cast<EnvRecord*>(henv);
        ASSERT_EQ(AllocConnect(env, &hdbc), SQL_SUCCESS);
        dbc = static_cast<DbcRecord*>(hdbc);
        std::strcpy(dbc->szDSN, "DS1");
        // A statement is made only on an open connection; this one never sends anything.
        dbc->Session = 1;
        ASSERT_EQ(AllocStmt(dbc, &hstmt), SQL_SUCCESS);
        dbc->Session = 0;
        stmt = static_cast<StmtRecord*>(hstmt);
    }
    // Frees in reverse order of allocation: statement, then connection, then environment.
    void TearDown() override {
        FreeStmt(stmt, SQL_DROP);
        FreeConnect(dbc);
        FreeEnv(env);
    }

    // A received error reply: status area and data as the host sent them, for a statement
    // (by default the fixture's).
    void HostReply(unsigned char replyClass, unsigned char position, const std::string& data,
                   StmtRecord* target = nullptr) {
        // Whichever statement is named, the text is parsed from the connection's receive buffer,
        // because Received writes there for every statement.
        if (!target) target = stmt;
        Received(replyClass, position, data);
        // Parsing comes first because it sets StmtServerErr, which the next line maps with the
        // reply class into the statement's error state.
        GetServerErrMsgStmt(target, dbc->lpRecvBuf, static_cast<uint32_t>(data.size()));
        target->StmtErrState = GetErrState(target->StmtServerErr, replyClass);
    }
    // The same for a connection request.
    void DbcHostReply(unsigned char replyClass, const std::string& data) {
        // Connection replies always put the number at position 1. Unlike the statement path, the
        // data length reaches the parser through the receive control block rather than as an
        // argument.
        Received(replyClass, 1, data);
        dbc->lpRecvMCB->DataLength = static_cast<uint32_t>(data.size());
        GetServerErrMsgDbc(dbc);
        dbc->DbcErrState = GetErrState(dbc->DbcServerErr, replyClass);
    }
    // Writes the reply class at byte 0 and the number's position at byte 2 of the qualifier
    // buffer, then copies the data and NUL-terminates it. Embedded NULs are copied too, which is
    // how the NUL cases below reach the parser.
    void Received(unsigned char replyClass, unsigned char position, const std::string& data) {
        dbc->lpQualBuf[0] = replyClass;
        dbc->lpQualBuf[2] = position;
        std::memcpy(dbc->lpRecvBuf, data.data(), data.size());
        dbc->lpRecvBuf[data.size()] = 0;
    }

    // Everything one ErrorCore call returns: code, state, native number, message and the message's
    // full length.
    struct Report {
        SQLRETURN rc;
        std::string state;
        SQLINTEGER native;
        std::string message;
        SQLSMALLINT length;
    };
    // Passing false leaves out the statement or the connection, so the call reads only what
    // remains: the connection and environment, or the environment alone.
    Report Error(SQLSMALLINT max = 512, bool withStmt = true, bool withDbc = true) {
        return ErrorOn(withStmt ? stmt : nullptr, withDbc ? dbc : nullptr, max);
    }
    Report ErrorOn(StmtRecord* s, DbcRecord* d, SQLSMALLINT max = 512) {
        Report r{};
        char state[6] = "?????";
        char message[1024] = {};
        r.native = -7;
        r.rc = ErrorCore(env, d, s, state, &r.native, message, max, &r.length);
        r.state = state;
        r.message = message;
        return r;
    }

    SQLHENV henv = nullptr;
    SQLHDBC hdbc = nullptr;
    SQLHSTMT hstmt = nullptr;
    EnvRecord* env = nullptr;
    DbcRecord* dbc = nullptr;
    StmtRecord* stmt = nullptr;
};

// Class 2 with the number at position 1, so 1702 maps to 23000. The text after the first separator
// follows the [DS1] prefix, and the second separator becomes a newline. Length 12 is 5 for [DS1]
// plus 7 for dup, newline and key. A second call finds the diagnostic consumed.
TEST_F(SqlErrorTest, HostErrorGivesMappedStateNativeNumberAndDsnText) {
    // The literal is split after each \xFE because a hex escape would otherwise swallow the hex
    // letters that follow (d, a, b).
    HostReply(2, 1,
              std::string("1702\xFE"
                          "dup\xFE"
                          "key",
                          12));
    Report r = Error();
    EXPECT_EQ(r.rc, SQL_SUCCESS);
    EXPECT_EQ(r.state, "23000");
    EXPECT_EQ(r.native, 1702);
    EXPECT_EQ(r.message, "[DS1]dup\nkey");
    EXPECT_EQ(r.length, 12);
    EXPECT_EQ(Error().rc, SQL_NO_DATA_FOUND);
}

// Each case is stored and then read back at once. Error consumes the statement's diagnostic, so no
// case leaks into the next.
TEST_F(SqlErrorTest, HostErrorEdgesOfTheReplyLayout) {
    struct Case {
        unsigned char replyClass;
        unsigned char position;
        std::string data;
        std::string state;
        SQLINTEGER native;
        std::string message;
    };
    // At position 4 the number is read from the fourth byte, so abc is skipped and 1724 is read. A
    // NUL before the separator hides the text, so no number is reported; a NUL after it only cuts
    // the text to ab. Positions 0 and 9 (past the 6 bytes) lose the number, which then maps as 0
    // to S1000 for class 2.
    const Case cases[] = {
        // unmapped number: the class decides
        {2, 1, std::string("1850\xFEtext", 9), "S1000", 1850, "[DS1]text"},
        {1, 1, std::string("1850\xFEtext", 9), "01000", 1850, "[DS1]text"},
        // the number need not be at the start
        {2, 4, std::string("abc1724\xFEsyntax", 14), "37000", 1724, "[DS1]syntax"},
        // no separator, or nothing after it: no text, so the host number is not reported
        // either and the driver's message stands
        {2, 1, "1702", "23000", 0, "[Tamsgrove][VelmSQL Driver] Integrity constraint violation."},
        {2, 1, std::string("1702\xFE", 5), "23000", 0,
         "[Tamsgrove][VelmSQL Driver] Integrity constraint violation."},
        // a NUL ends the host's data: a separator and text behind it are not the message
        {2, 1, std::string("1702\0junk\xFEtext", 14), "23000", 0,
         "[Tamsgrove][VelmSQL Driver] Integrity constraint violation."},
        {2, 1,
         std::string("1702\xFE"
                     "ab\0cd",
                     10),
         "23000", 1702, "[DS1]ab"},
        // a position of 0 or beyond the data: no host number and no text
        {2, 0, std::string("1702\xFEx", 6), "S1000", 0,
         "[Tamsgrove][VelmSQL Driver] General error."},
        {2, 9, std::string("1702\xFEx", 6), "S1000", 0,
         "[Tamsgrove][VelmSQL Driver] General error."},
        // 0xFF inside the text is a line break too
        {1, 1,
         std::string("1718\xFE"
                     "a\xFF"
                     "b",
                     8),
         "01006", 1718, "[DS1]a\nb"},
    };
    for (const Case& c : cases) {
        HostReply(c.replyClass, c.position, c.data);
        Report r = Error();
        EXPECT_EQ(r.state, c.state) << c.data;
        EXPECT_EQ(r.native, c.native) << c.data;
        EXPECT_EQ(r.message, c.message) << c.data;
    }
}

// 400 x's are cut to a message of 255 characters. The 5-character [DS1] prefix counts toward that,
// which leaves 250 x's.
TEST_F(SqlErrorTest, LongHostTextIsCutTo255Characters) {
    HostReply(2, 1, "1702\xFE" + std::string(400, 'x'));
    EXPECT_EQ(Error().message, "[DS1]" + std::string(250, 'x'));
}

// A 08S01 state with a link error reports the link code as the native number. The message is the
// text MqcError gives for that code, behind the vendor and WKZ tags.
TEST_F(SqlErrorTest, NetworkFailureShowsTheLibraryText) {
    stmt->StmtErrState = ErrState::k08S01;
    stmt->StmtLnkErr = WKZ_LINK_LOST;
    Report r = Error();
    EXPECT_EQ(r.state, "08S01");
    EXPECT_EQ(r.native, WKZ_LINK_LOST);
    char text[494];
    MqcError(WKZ_LINK_LOST, text, sizeof text);
    EXPECT_EQ(r.message, std::string("[Tamsgrove][WKZ] ") + text);
}

// ErrorCore returns one diagnostic per call and clears it: the statement's first, then the
// connection's, then the environment's. Once all are empty it returns SQL_NO_DATA_FOUND with state
// 00000, native 0, an empty message and length 0.
TEST_F(SqlErrorTest, ReportsStatementThenConnectionThenEnvironment) {
    stmt->StmtErrState = ErrState::kS1009;
    dbc->DbcErrState = ErrState::kS1010;
    env->EnvErrState = ErrState::kS1001;
    EXPECT_EQ(Error().state, "S1009");
    EXPECT_EQ(Error().state, "S1010");
    EXPECT_EQ(Error().state, "S1001");
    Report none = Error();
    EXPECT_EQ(none.rc, SQL_NO_DATA_FOUND);
    EXPECT_EQ(none.state, "00000");
    EXPECT_EQ(none.native, 0);
    EXPECT_EQ(none.message, "");
    EXPECT_EQ(none.length, 0);
}

// With neither statement nor connection passed, the environment's state and its link error come
// out as two separate diagnostics. The first carries S1001, the second the link number, and a
// third call finds nothing.
TEST_F(SqlErrorTest, EnvironmentReportsCodeAndNetworkStatusInTwoCalls) {
    env->EnvErrState = ErrState::kS1001;
    env->EnvLnkErr = WKZ_LINK_LOST;
    EXPECT_EQ(Error(512, false, false).state, "S1001");
    Report second = Error(512, false, false);
    EXPECT_EQ(second.rc, SQL_SUCCESS);
    EXPECT_EQ(second.native, WKZ_LINK_LOST);
    EXPECT_EQ(Error(512, false, false).rc, SQL_NO_DATA_FOUND);
}

// max counts the terminator, so full.size()+1 is the first size that holds the whole message. Any
// smaller max copies max-1 characters and returns SQL_SUCCESS_WITH_INFO, with max 1 giving an
// empty string. length always reports the full size.
TEST_F(SqlErrorTest, MessageIsCutToTheBufferAndTo511) {
    stmt->StmtErrState =
        ErrState::kS1010;  // "[Tamsgrove][VelmSQL Driver] Function sequence error."
    const std::string full = "[Tamsgrove][VelmSQL Driver] Function sequence error.";
    struct Case {
        SQLSMALLINT max;
        SQLRETURN rc;
        std::string message;
    };
    const Case cases[] = {
        {1, SQL_SUCCESS_WITH_INFO, ""},
        {10, SQL_SUCCESS_WITH_INFO, full.substr(0, 9)},
        {static_cast<SQLSMALLINT>(full.size()), SQL_SUCCESS_WITH_INFO,
         full.substr(0, full.size() - 1)},
        {static_cast<SQLSMALLINT>(full.size() + 1), SQL_SUCCESS, full},
    };
    for (const Case& c : cases) {
        // Set again each round because every Error call consumes the state.
        stmt->StmtErrState = ErrState::kS1010;
        Report r = Error(c.max);
        EXPECT_EQ(r.rc, c.rc) << c.max;
        EXPECT_EQ(r.message, c.message) << c.max;
        EXPECT_EQ(r.length, static_cast<SQLSMALLINT>(full.size())) << c.max;
    }
}

// CopyErrorMessage copies at most min(max, 511) - 1 characters plus a terminator and returns true
// when the message was cut. It always stores the uncut length. For example, 511 characters with
// max 1024 are bounded by 511, so 510 are copied and a cut is reported, while 510 characters fit
// exactly.
TEST(ErrorMessageCopy, BoundIsTheBufferButNeverMoreThan511) {
    struct Case {
        size_t length;
        SQLSMALLINT max;
        bool cut;
        size_t copied;
    };
    const Case cases[] = {
        {511, 1024, true, 510}, {510, 1024, false, 510}, {511, 511, true, 510},
        {20, 21, false, 20},    {20, 20, true, 19},      {20, 1, true, 0},
    };
    for (const Case& c : cases) {
        std::string message(c.length, 'm');
        char out[1024];
        SQLSMALLINT length = 0;
        EXPECT_EQ(CopyErrorMessage(message.c_str(), out, c.max, &length), c.cut) << c.length;
        EXPECT_EQ(std::strlen(out), c.copied) << c.length << "/" << c.max;
        EXPECT_EQ(length, static_cast<SQLSMALLINT>(c.length));
    }
}

// With null native and message pointers, ErrorCore returns SQL_NO_DATA_FOUND and leaves length
// untouched. It still empties every handle passed, so the following Error has nothing to report.
TEST_F(SqlErrorTest, NullArgumentsClearEveryHandleAndReportNothing) {
    stmt->StmtErrState = ErrState::kS1009;
    dbc->DbcErrState = ErrState::kS1010;
    env->EnvErrState = ErrState::kS1001;
    char state[6];
    SQLSMALLINT length = -1;
    EXPECT_EQ(ErrorCore(env, dbc, stmt, state, nullptr, nullptr, 100, &length), SQL_NO_DATA_FOUND);
    EXPECT_EQ(length, -1);
    EXPECT_EQ(Error().rc, SQL_NO_DATA_FOUND);
}

// ClearDbcErr zeroes the connection's state but keeps DbcServerErr and the host text, so a later
// report on the connection alone still gives 1850 with that text. ClearStmtErr, by contrast,
// empties the connection's host text buffer.
TEST_F(SqlErrorTest, ClearingKeepsTheConnectionsHostNumberUntilReported) {
    dbc->DbcErrState = ErrState::kS1000;
    dbc->DbcServerErr = 1850;
    std::strcpy(dbc->lpServerErrBuf, "[DS1]host text");
    ClearDbcErr(dbc, "SQLGetInfo");
    EXPECT_EQ(dbc->DbcErrState, 0);
    EXPECT_EQ(dbc->DbcServerErr, 1850);
    Report r = Error(512, false);
    EXPECT_EQ(r.native, 1850);
    EXPECT_EQ(r.message, "[DS1]host text");
    // a statement call on the connection empties the connection's host text
    std::strcpy(dbc->lpServerErrBuf, "[DS1]host text");
    ClearStmtErr(stmt, "SQLFetch");
    EXPECT_EQ(dbc->lpServerErrBuf[0], '\0');
}

// Host errors left unread while later calls run on the connection. The connection and its
// statements share one host text, which a statement call empties and each host error
// replaces; a host number is reported only with its own text, and whatever is stored after
// an unread host error replaces it.
TEST_F(SqlErrorTest, UnreadHostErrorsNeverLendTheirNumberOrLoseTheirText) {
    // A Case replays its steps in order against the fixture's connection and two statements, then
    // asks one handle for its first diagnostic.
    enum class Step {
        DbcHostError,    // a connection request answered with host error 1760
        StmtHostError,   // the statement's request answered with host error 1702
        OtherHostError,  // another statement's request answered with host error 1708
        DbcCall,         // an entry point on the connection begins
        StmtCall,        // an entry point on the statement begins
        OtherCall,       // an entry point on the other statement begins
        DbcDriverError,  // the connection call finds a fault itself (S1090)
    };
    enum class Ask { Dbc, Stmt, Other };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        Ask ask;
        SQLRETURN rc;
        const char* state;  // nullptr: not checked
        SQLINTEGER native;
        std::string message;
    };
    using S = Step;
    const std::string s1090 = "[Tamsgrove][VelmSQL Driver] Invalid string or buffer length.";
    const std::string s1096 = "[Tamsgrove][VelmSQL Driver] Information type out of range.";
    const std::string k23000 = "[Tamsgrove][VelmSQL Driver] Integrity constraint violation.";
    // The first three cases show that a driver state stored after an unread host error is reported
    // without that host's number. When only the number survives and its text is gone, nothing is
    // reported. When a statement's text was taken by another handle's call or reply, the statement
    // keeps its mapped state with the driver message and native 0.
    const Case cases[] = {
        {"driver error after a statement call emptied the host text",
         {S::DbcHostError, S::StmtCall, S::DbcCall, S::DbcDriverError},
         Ask::Dbc,
         SQL_SUCCESS,
         "S1090",
         0,
         s1090},
        {"driver error while the host text is still there",
         {S::DbcHostError, S::DbcCall, S::DbcDriverError},
         Ask::Dbc,
         SQL_SUCCESS,
         "S1090",
         0,
         s1090},
        {"driver error after a statement's host error took the text",
         {S::DbcHostError, S::DbcCall, S::StmtCall, S::StmtHostError, S::DbcCall,
          S::DbcDriverError},
         Ask::Dbc,
         SQL_SUCCESS,
         "S1090",
         0,
         s1090},
        {"host error whose text a statement call emptied keeps its state only",
         {S::DbcHostError, S::StmtCall},
         Ask::Dbc,
         SQL_SUCCESS,
         "S1096",
         0,
         s1096},
        {"host number alone whose text is gone is nothing to report",
         {S::DbcHostError, S::StmtCall, S::DbcCall},
         Ask::Dbc,
         SQL_NO_DATA_FOUND,
         "00000",
         0,
         ""},
        {"host number alone is kept with its text until reported",
         {S::DbcHostError, S::DbcCall},
         Ask::Dbc,
         SQL_SUCCESS,
         nullptr,
         1760,
         "[DS1]bad info"},
        {"a newer host error of the same number is reported in full",
         {S::DbcHostError, S::DbcCall, S::DbcHostError},
         Ask::Dbc,
         SQL_SUCCESS,
         "S1096",
         1760,
         "[DS1]bad info"},
        {"statement host error whose text another statement's call emptied",
         {S::StmtHostError, S::OtherCall},
         Ask::Stmt,
         SQL_SUCCESS,
         "23000",
         0,
         k23000},
        {"statement host error whose text another statement's host error replaced",
         {S::StmtHostError, S::OtherCall, S::OtherHostError},
         Ask::Stmt,
         SQL_SUCCESS,
         "23000",
         0,
         k23000},
        {"the other statement's own host error",
         {S::StmtHostError, S::OtherCall, S::OtherHostError},
         Ask::Other,
         SQL_SUCCESS,
         "S0002",
         1708,
         "[DS1]no table"},
        {"statement host error after the connection's took the text",
         {S::StmtHostError, S::DbcHostError},
         Ask::Stmt,
         SQL_SUCCESS,
         "23000",
         0,
         k23000},
    };
    // A second statement made on the same connection in the same way as the fixture's, so its
    // calls and replies share the connection's host text with stmt.
    SQLHSTMT hother = nullptr;
    dbc->Session = 1;  // as in SetUp: statements are made only on an open connection
    ASSERT_EQ(AllocStmt(dbc, &hother), SQL_SUCCESS);
    dbc->Session = 0;
    auto* other = static_cast<StmtRecord*>(hother);
    for (const Case& c : cases) {
        for (Step step : c.steps) {
            switch (step) {
            case S::DbcHostError:
                DbcHostReply(2, std::string("1760\xFE"
                                            "bad info",
                                            13));
                break;
            case S::StmtHostError:
                HostReply(2, 1,
                          std::string("1702\xFE"
                                      "dup",
                                      8));
                break;
            case S::OtherHostError:
                HostReply(2, 1,
                          std::string("1708\xFE"
                                      "no table",
                                      13),
                          other);
                break;
            case S::DbcCall:
                ClearDbcErr(dbc, "SQLGetInfo");
                break;
            case S::StmtCall:
                ClearStmtErr(stmt, "SQLExecute");
                break;
            case S::OtherCall:
                ClearStmtErr(other, "SQLExecute");
                break;
            case S::DbcDriverError:
                dbc->DbcErrState = ErrState::kS1090;
                break;
            }
        }
        // Dbc cases pass no statement, so the connection is read first. Stmt and Other pass that
        // statement, whose diagnostic comes before the connection's.
        Report r = ErrorOn(c.ask == Ask::Dbc ? nullptr : c.ask == Ask::Stmt ? stmt : other, dbc);
        EXPECT_EQ(r.rc, c.rc) << c.what;
        if (c.state) {
            EXPECT_EQ(r.state, c.state) << c.what;
        }
        EXPECT_EQ(r.native, c.native) << c.what;
        EXPECT_EQ(r.message, c.message) << c.what;
        // Whatever the case, a successful report must carry some message text.
        EXPECT_FALSE(r.rc == SQL_SUCCESS && r.message.empty()) << c.what;
        // nothing of this case is left for the next one (the host number outlives clearing)
        ErrorCore(env, dbc, other, nullptr, nullptr, nullptr, 0, nullptr);
        ErrorCore(env, dbc, stmt, nullptr, nullptr, nullptr, 0, nullptr);
        dbc->DbcServerErr = 0;
    }
    // Freed here because TearDown frees only the fixture's own statement.
    FreeStmt(other, SQL_DROP);
}

}  // namespace
