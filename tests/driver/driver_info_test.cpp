// SQLGetInfo and SQLGetFunctions against the host emulator: the driver's own answers, the
// information request's exact bytes, every reply letter, cut texts and the host's errors.
#include "driver/common/process_state.h"
#include "driver/diagnostics.h"
#include "driver/driver_info.h"
#include "tests/support/hex.h"
#include "tests/support/connected_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

using testsupport::HostEmulator;

namespace {

using testsupport::Hex;

// Reads the first diagnostic record queued on the connection and returns its SQLSTATE, copying the
// native code and message out only when the caller passes somewhere to put them; the tests compare
// the result with "none" where they expect no record at all.
std::string State(SQLHDBC hdbc, SQLINTEGER* native = nullptr, std::string* message = nullptr) {
    testsupport::Diagnostic d = testsupport::FirstDiagnostic(nullptr, hdbc, nullptr);
    if (native) *native = d.native;
    if (message) *message = d.message;
    return d.state;
}

// Fill byte written over the output buffer before each call, so that any byte still equal to it
// afterwards is one the driver did not write.
constexpr unsigned char kUntouched = 0xA5;

// Fixture with a connected session against a host emulator started with user u:p, request
// recording, and two information overrides: type 1000 answered as the text NULL and type 30 as the
// long 77, which EmulatorAnswersFromItsTableAndOverrides checks.
class DriverInfoTest : public testsupport::ConnectedSession {
protected:
    DriverInfoTest()
        : ConnectedSession({.hostArgs = {"--user", "u:p", "--record", "--info", "1000=SNULL",
                                         "--info", "30=L77"},
                            .connectedState = false,
                            .packetSizeUnset = false,
                            .statement = false}) {}
    // The base set-up must succeed before the buffer is filled; a fatal failure there ends the
    // test instead of running it on a session that never connected.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ConnectedSession::SetUp());
        std::memset(buffer, kUntouched, sizeof buffer);
    }

    // The information requests the host received since the last clear, as their bodies.
    std::vector<std::string> InfoRequests() {
        std::vector<std::string> bodies;
        for (const auto& request : host.Requests()) {
            EXPECT_EQ(request.function, 0x8030);
            EXPECT_EQ(request.flag, 1);
            bodies.push_back(request.data);
        }
        return bodies;
    }

    // The length output is preset to -7, a value no answer produces, so a test can tell whether
    // the driver wrote it; the default max is the full 64-byte buffer.
    SQLRETURN Ask(SQLUSMALLINT type, SQLSMALLINT max = 64) {
        length = -7;
        return SQLGetInfo(hdbc, type, buffer, max, &length);
    }
    // Reads the buffer as a NUL-terminated string, so only the bytes before the first NUL count.
    std::string Text() const { return reinterpret_cast<const char*>(buffer); }
    // memcpy rather than a cast, so the 16-bit read does not depend on the buffer's alignment.
    uint16_t Short() const {
        uint16_t v;
        std::memcpy(&v, buffer, sizeof v);
        return v;
    }
    // Reads the first four bytes as a 32-bit value in host byte order, the same way the driver
    // wrote them.
    uint32_t Long() const {
        uint32_t v;
        std::memcpy(&v, buffer, sizeof v);
        return v;
    }
    // True when every byte from offset to the end still holds the fill byte; an offset equal to
    // the buffer size checks nothing and is true.
    bool UntouchedFrom(size_t offset) const {
        for (size_t i = offset; i < sizeof buffer; ++i)
            if (buffer[i] != kUntouched) return false;
        return true;
    }

    unsigned char buffer[64];
    SQLSMALLINT length = 0;
};

// The four text types come from the driver's own data, and the reported length is the text without
// its NUL, for example 12 for QVLSQL32.DLL.
TEST_F(DriverInfoTest, DriverAnswersItsOwnTypesWithoutAskingTheHost) {
    struct Case {
        SQLUSMALLINT type;
        const char* text;
    };
    const Case cases[] = {
        {SQL_DRIVER_NAME, "QVLSQL32.DLL"},
        {SQL_DRIVER_VER, "2.05.0500"},
        {SQL_DRIVER_ODBC_VER, "02.50"},
        {SQL_DATA_SOURCE_NAME, "DS1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Ask(c.type), SQL_SUCCESS) << c.type;
        EXPECT_EQ(Text(), c.text);
        EXPECT_EQ(length, static_cast<SQLSMALLINT>(std::strlen(c.text))) << c.type;
    }
    // Refilled so the bytes after the two-byte answer are fill bytes, not leftovers of the last
    // text.
    std::memset(buffer, kUntouched, sizeof buffer);
    EXPECT_EQ(Ask(SQL_ACTIVE_CONNECTIONS), SQL_SUCCESS);
    EXPECT_EQ(Short(), 0);
    EXPECT_EQ(length, 2);
    EXPECT_TRUE(UntouchedFrom(2));  // a 16-bit answer, not 32
    EXPECT_TRUE(host.Requests().empty());

    // before a connect has named a data source the field is empty
    dbc->szDSN[0] = '\0';
    // With szDSN emptied the answer is an empty string of length 0, still SQL_SUCCESS.
    EXPECT_EQ(Ask(SQL_DATA_SOURCE_NAME), SQL_SUCCESS);
    EXPECT_EQ(Text(), "");
    EXPECT_EQ(length, 0);
}

// The reported length is always the whole 12 characters, whatever fits. A max of 13 holds them and
// the NUL; 12 keeps 11 characters and the NUL with 01004; 1 keeps only the NUL; 0 or a negative
// max writes nothing but still warns.
TEST_F(DriverInfoTest, CutTextReportsTheWholeLengthAnd01004) {
    struct Case {
        SQLSMALLINT max;
        SQLRETURN rc;
        const char* text;  // nullptr: the buffer is not written
    };
    const Case cases[] = {
        {13, SQL_SUCCESS, "QVLSQL32.DLL"},
        {12, SQL_SUCCESS_WITH_INFO, "QVLSQL32.DL"},  // the characters fit, the NUL does not
        {2, SQL_SUCCESS_WITH_INFO, "Q"},
        {1, SQL_SUCCESS_WITH_INFO, ""},
        {0, SQL_SUCCESS_WITH_INFO, nullptr},
        {-5, SQL_SUCCESS_WITH_INFO, nullptr},
    };
    for (const Case& c : cases) {
        std::memset(buffer, kUntouched, sizeof buffer);
        EXPECT_EQ(Ask(SQL_DRIVER_NAME, c.max), c.rc) << c.max;
        EXPECT_EQ(length, 12) << c.max;
        if (c.text) {
            EXPECT_EQ(Text(), c.text) << c.max;
            // Checking from the NUL's position plus one shows the driver wrote exactly the kept
            // text and its terminator and nothing beyond.
            EXPECT_TRUE(UntouchedFrom(std::strlen(c.text) + 1)) << c.max;
        } else {
            EXPECT_TRUE(UntouchedFrom(0)) << c.max;
        }
        EXPECT_EQ(State(hdbc), c.rc == SQL_SUCCESS ? "none" : "01004") << c.max;
    }
    // no buffer: only the length, and nothing to cut
    length = 0;
    // A null buffer asks only for the length, so there is no cut and no 01004.
    EXPECT_EQ(SQLGetInfo(hdbc, SQL_DRIVER_NAME, nullptr, 0, &length), SQL_SUCCESS);
    EXPECT_EQ(length, 12);
    EXPECT_EQ(State(hdbc), "none");
}

// The request body is the type number in decimal text followed by a 0xFE byte. Types 65000 and
// 65001 are sent under other numbers, while 65003, 1000 and the standard types go as they are
// asked.
TEST_F(DriverInfoTest, InfoTypeNumbersTravelAsTheHostKnowsThem) {
    struct Case {
        SQLUSMALLINT asked;
        std::string body;
    };
    const Case cases[] = {
        {65000, "74\xFE"},  // folded onto SQL_CORRELATION_NAME
        {65001, "75\xFE"},  // and SQL_NON_NULLABLE_COLUMNS
        {65003, "65003\xFE"}, {1000, "1000\xFE"}, {SQL_MAX_TABLE_NAME_LEN, "35\xFE"}, {1, "1\xFE"},
    };
    for (const Case& c : cases) {
        host.Control("record clear");
        EXPECT_TRUE(SQL_SUCCEEDED(Ask(c.asked))) << c.asked;
        auto bodies = InfoRequests();
        ASSERT_EQ(bodies.size(), 1u) << c.asked;
        EXPECT_EQ(bodies[0], c.body);
    }
}

// Each of these types is rejected with S1C00 before any request goes out: the buffer keeps its
// fill bytes and the length keeps its -7.
TEST_F(DriverInfoTest, TypesAboveTheRangeAreRefusedWithoutARequest) {
    for (SQLUSMALLINT type : {1001, 1002, 10002, 65002, 65004, 65535}) {
        std::memset(buffer, kUntouched, sizeof buffer);
        EXPECT_EQ(Ask(type), SQL_ERROR) << type;
        EXPECT_EQ(State(hdbc), "S1C00") << type;
        EXPECT_TRUE(UntouchedFrom(0));
        EXPECT_EQ(length, -7);
    }
    EXPECT_TRUE(host.Requests().empty());
}

TEST_F(DriverInfoTest, ReplyLettersAreDecodedByTheirWidth) {
    struct Case {
        std::string data;  // the reply data: letter and value text
        SQLSMALLINT length;
        uint32_t value;    // for the numeric letters
        const char* text;  // for 'S'
    };
    const Case cases[] = {
        {"I-1", 2, 0xFFFF, nullptr},
        {"I70000", 2, 70000 & 0xFFFF, nullptr},  // the low 16 bits
        {"I  +42 rows", 2, 42, nullptr},
        {"Inone", 2, 0, nullptr},
        {"L123", 4, 123, nullptr},
        {"L-2", 4, 0xFFFFFFFE, nullptr},
        {"L99999999999", 4, 0x7FFFFFFF, nullptr},
        {"M1A", 4, 26, nullptr},
        {"Mffffffff", 4, 0xFFFFFFFF, nullptr},
        {"M 00C0xyz", 4, 0xC0, nullptr},
        {"M", 4, 0, nullptr},
        {"S", 0, 0, ""},
        {"Sowner", 5, 0, "owner"},
        {std::string("Sab\0cd", 6), 2, 0, "ab"},  // a text ends at its NUL
    };
    // Each answer set with Answer is what the next information request gets, so the type asked
    // only decides that a request is sent.
    for (const Case& c : cases) {
        std::memset(buffer, kUntouched, sizeof buffer);
        host.Answer(0x8030, c.data);
        EXPECT_EQ(Ask(SQL_MAX_TABLE_NAME_LEN), SQL_SUCCESS) << c.data;
        EXPECT_EQ(length, c.length) << c.data;
        if (c.text) {
            EXPECT_EQ(Text(), c.text) << c.data;
        } else if (c.length == 2) {
            EXPECT_EQ(Short(), c.value) << c.data;
            EXPECT_TRUE(UntouchedFrom(2)) << c.data;
        } else {
            EXPECT_EQ(Long(), c.value) << c.data;
            EXPECT_TRUE(UntouchedFrom(4)) << c.data;
        }
    }
}

// An unknown letter, a lower-case letter or empty data is S1000, with the buffer and length left
// as they were.
TEST_F(DriverInfoTest, UnknownOrMissingLetterIsS1000AndLeavesTheOutputs) {
    for (const std::string& data : {std::string("X12"), std::string("i12"), std::string()}) {
        std::memset(buffer, kUntouched, sizeof buffer);
        host.Answer(0x8030, data);
        EXPECT_EQ(Ask(SQL_MAX_TABLE_NAME_LEN), SQL_ERROR) << data;
        EXPECT_EQ(State(hdbc), "S1000") << data;
        EXPECT_TRUE(UntouchedFrom(0)) << data;
        EXPECT_EQ(length, -7) << data;
    }
}

// DoGetInfo writes a number whatever the buffer length says, which the connect step relies on when
// it passes 0 and no length output.
TEST_F(DriverInfoTest, NumbersIgnoreTheBufferLengthAndNullBuffersGetOnlyTheLength) {
    // the connect step asks for its limits with a length of 0 and no length output
    int32_t limit = 0;
    host.Answer(0x8030, "I128");
    EXPECT_EQ(DoGetInfo(dbc, SQL_MAX_TABLE_NAME_LEN, &limit, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(limit, 128);
    // a text answer into a length of 0 writes nothing
    host.Answer(0x8030, "S99");
    // A text answer into a length of 0 writes nothing, so limit keeps the 128 from the call before
    // and the return carries the cut warning.
    EXPECT_EQ(DoGetInfo(dbc, SQL_MAX_TABLE_NAME_LEN, &limit, 0, nullptr), SQL_SUCCESS_WITH_INFO);
    EXPECT_EQ(limit, 128);

    host.Answer(0x8030, "L5");
    length = 0;
    // With no buffer only the width is reported: 4 for this long answer, and 2 below for the
    // driver's own 16-bit answer.
    EXPECT_EQ(SQLGetInfo(hdbc, SQL_MAX_ROW_SIZE, nullptr, 0, &length), SQL_SUCCESS);
    EXPECT_EQ(length, 4);
    length = 0;
    EXPECT_EQ(SQLGetInfo(hdbc, SQL_ACTIVE_CONNECTIONS, nullptr, 0, &length), SQL_SUCCESS);
    EXPECT_EQ(length, 2);
}

// The connect step's question shows in the trace as a call of SQLGetInfo of its own, entry
// line first and exit line last, as the export writes them.
TEST_F(DriverInfoTest, TheConnectStepsQuestionIsTracedLikeTheExport) {
    // A reply is set before each of the two calls: one through DoGetInfo as the connect step makes
    // it, one through the export.
    StartTrace();
    host.Control("reply 8030 class=0 data=" + Hex("I128"));
    int32_t limit = 0;
    EXPECT_EQ(DoGetInfo(dbc, SQL_MAX_TABLE_NAME_LEN, &limit, 0, nullptr), SQL_SUCCESS);
    host.Control("reply 8030 class=0 data=" + Hex("I128"));
    EXPECT_EQ(SQLGetInfo(hdbc, SQL_MAX_TABLE_NAME_LEN, &limit, 0, nullptr), SQL_SUCCESS);
    std::string log = Log();
    char entry[160];
    std::snprintf(entry, sizeof entry,
                  "SQLGetInfo: hdbc=%p, fInfoType=%u, rgbInfoValue=%p, cbInfoValueMax=0, "
                  "pcbInfoValue=(nil)\n",
                  static_cast<void*>(dbc), SQL_MAX_TABLE_NAME_LEN, static_cast<void*>(&limit));
    // The exit line is looked for only after the first entry, and the second entry only after that
    // exit, so the check proves each call is traced as entry then exit, in that order.
    size_t first = log.find(entry);
    ASSERT_NE(first, std::string::npos) << log;
    size_t firstExit = log.find("SQLGetInfo (0)\n", first);
    ASSERT_NE(firstExit, std::string::npos) << log;
    size_t second = log.find(entry, firstExit);
    ASSERT_NE(second, std::string::npos) << log;
    EXPECT_NE(log.find("SQLGetInfo (0)\n", second), std::string::npos) << log;
}

// The field holds 8 bytes, so the 12-character text keeps its first 7, "<null v", and a NUL, and
// the connection records 01004.
TEST_F(DriverInfoTest, NullTextLongerThanTheFieldIsCut) {
    host.Answer(0x8030, "S<null value>");
    std::memset(dbc->NullStr, 'x', sizeof dbc->NullStr);
    EXPECT_EQ(DoGetInfo(dbc, 1000, dbc->NullStr, sizeof dbc->NullStr, nullptr),
              SQL_SUCCESS_WITH_INFO);
    EXPECT_STREQ(dbc->NullStr, "<null v");
    EXPECT_EQ(dbc->DbcErrState, ErrState::k01004);
}

// The host's reply class decides the outcome: 2 is an error, 1 success with info, and 3 no data
// with no record. The error data is the native number, a 0xFE byte and the message, which reaches
// the caller prefixed with the data source name in brackets. In every case the outputs stay
// untouched.
TEST_F(DriverInfoTest, HostRepliesOtherThanPlainSuccessArePassedOnWithOutputsUntouched) {
    struct Case {
        std::string control;
        SQLRETURN rc;
        const char* state;
        SQLINTEGER native;
    };
    const std::string error =
        Hex(std::string("1760\xFE"
                        "no such type\0",
                        17));
    const Case cases[] = {
        {"class=2 data=" + error, SQL_ERROR, "S1096", 1760},
        {"class=1 data=" + error, SQL_SUCCESS_WITH_INFO, "S1096", 1760},
        {"class=3", SQL_NO_DATA_FOUND, "none", 0},
    };
    for (const Case& c : cases) {
        std::memset(buffer, kUntouched, sizeof buffer);
        host.Control("reply 8030 " + c.control);
        EXPECT_EQ(Ask(SQL_MAX_TABLE_NAME_LEN), c.rc) << c.control;
        EXPECT_TRUE(UntouchedFrom(0)) << c.control;
        EXPECT_EQ(length, -7) << c.control;
        SQLINTEGER native = 0;
        std::string message;
        EXPECT_EQ(State(hdbc, &native, &message), c.state) << c.control;
        EXPECT_EQ(native, c.native) << c.control;
        if (c.native) {
            EXPECT_EQ(message, "[DS1]no such type") << c.control;
        }
    }
}

// Answers from the emulator's built-in table plus the two overrides. The override text NULL
// reports length 4, and L77 makes type 30 a 32-bit answer.
TEST_F(DriverInfoTest, EmulatorAnswersFromItsTableAndOverrides) {
    struct Case {
        SQLUSMALLINT type;
        SQLSMALLINT length;
        uint32_t value;
        const char* text;
    };
    const Case cases[] = {
        {1000, 4, 0, "NULL"},                       // --info 1000=SNULL
        {SQL_MAX_COLUMN_NAME_LEN, 4, 77, nullptr},  // --info 30=L77: the letter decides the width
        {SQL_MAX_TABLE_NAME_LEN, 2, 128, nullptr},
        {SQL_MAX_QUALIFIER_NAME_LEN, 2, 0, nullptr},
        {SQL_MAX_COLUMNS_IN_SELECT, 2, 2000, nullptr},
        {SQL_CURSOR_COMMIT_BEHAVIOR, 2, SQL_CB_PRESERVE, nullptr},
        {SQL_CURSOR_ROLLBACK_BEHAVIOR, 2, SQL_CB_CLOSE, nullptr},
        {SQL_TXN_CAPABLE, 2, SQL_TC_ALL, nullptr},
        {SQL_DEFAULT_TXN_ISOLATION, 4, SQL_TXN_SERIALIZABLE, nullptr},
        {SQL_GETDATA_EXTENSIONS, 4, SQL_GD_ANY_COLUMN | SQL_GD_ANY_ORDER, nullptr},
        {SQL_DBMS_NAME, 7, 0, "Velmora"},
        {SQL_DBMS_VER, 10, 0, "27.00.0000"},
        {SQL_DATABASE_NAME, 4, 0, "DEMO"},
        {SQL_USER_NAME, 1, 0, "u"},
        {SQL_NEED_LONG_DATA_LEN, 1, 0, "N"},
        {SQL_IDENTIFIER_QUOTE_CHAR, 1, 0, "\""},
    };
    for (const Case& c : cases) {
        std::memset(buffer, kUntouched, sizeof buffer);
        EXPECT_EQ(Ask(c.type), SQL_SUCCESS) << c.type;
        EXPECT_EQ(length, c.length) << c.type;
        if (c.text) {
            EXPECT_EQ(Text(), c.text) << c.type;
        } else {
            EXPECT_EQ(c.length == 2 ? Short() : Long(), c.value) << c.type;
        }
    }
    // a type the host has no answer for
    EXPECT_EQ(Ask(999), SQL_ERROR);
    SQLINTEGER native = 0;
    EXPECT_EQ(State(hdbc, &native), "S1096");
    EXPECT_EQ(native, 1760);
}

// With the session closed by hand the send fails, and the driver reports 08S01 carrying
// WKZ_INVALID_SESSION as the native code.
TEST_F(DriverInfoTest, FailedSendIsACommunicationFailure) {
    MqcDisconnect(dbc->Session);
    EXPECT_EQ(Ask(SQL_MAX_TABLE_NAME_LEN), SQL_ERROR);
    SQLINTEGER native = 0;
    EXPECT_EQ(State(hdbc, &native), "08S01");
    EXPECT_EQ(native, WKZ_INVALID_SESSION);
    dbc->Session = 0;
}

// DoGetInfo must leave the send buffer's contents and the stored error state as they were, while
// recording itself as the last API, because the connect step calls it between other steps.
TEST_F(DriverInfoTest, BodyKeepsTheSendBufferAndTheStoredDiagnostics) {
    // the connect step asks between steps that use lpSendBuf, and reads the diagnostics after
    std::memset(dbc->lpSendBuf, 0x5A, dbc->SendBufSize);
    dbc->DbcErrState = ErrState::k08001;
    LastAPI = 0;
    int32_t limit = 0;
    EXPECT_EQ(DoGetInfo(dbc, SQL_MAX_TABLE_NAME_LEN, &limit, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(limit, 128);
    EXPECT_EQ(LastAPI, SQL_API_SQLGETINFO);
    EXPECT_EQ(dbc->DbcErrState, ErrState::k08001);
    for (uint32_t i = 0; i < dbc->SendBufSize; ++i) ASSERT_EQ(dbc->lpSendBuf[i], 0x5A) << i;
    // the export clears first
    EXPECT_EQ(Ask(SQL_DRIVER_NAME), SQL_SUCCESS);
    EXPECT_EQ(dbc->DbcErrState, 0);
}

// The first call shows DoGetInfo can take the connection lock again on a thread that already holds
// it. The thread that follows must wait for the held lock: after 150 ms it has not finished, and
// it completes only once the lock is released.
TEST_F(DriverInfoTest, BodyTakesTheConnectionLockItself) {
    {
        // re-entrant: the connect step already holds it
        std::lock_guard<CriticalSection> held(dbc->csDbc);
        EXPECT_EQ(DoGetInfo(dbc, SQL_DRIVER_NAME, buffer, sizeof buffer, nullptr), SQL_SUCCESS);
    }
    std::atomic<bool> done{false};
    std::unique_lock<CriticalSection> held(dbc->csDbc);
    std::thread other([&] {
        int32_t limit = 0;
        DoGetInfo(dbc, SQL_MAX_TABLE_NAME_LEN, &limit, 0, nullptr);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_FALSE(done);
    held.unlock();
    other.join();
    EXPECT_TRUE(done);
}

// With SQL_API_ALL_FUNCTIONS all 100 entries are written, TRUE only for ids 1 to 23, 40 to 56, 58
// to 70 and 72.
TEST_F(DriverInfoTest, GetFunctionsAnswersFromTheExportTable) {
    SQLUSMALLINT all[100];
    std::fill(std::begin(all), std::end(all), 0xAAAA);
    ASSERT_EQ(SQLGetFunctions(hdbc, SQL_API_ALL_FUNCTIONS, all), SQL_SUCCESS);
    for (int api = 0; api < 100; ++api) {
        bool exported = (api >= 1 && api <= 23) || (api >= 40 && api <= 56) ||
                        (api >= 58 && api <= 70) || api == 72;
        EXPECT_EQ(all[api], exported ? SQL_TRUE : SQL_FALSE) << api;
    }

    struct Case {
        SQLUSMALLINT function;
        SQLRETURN rc;
        SQLUSMALLINT exists;
    };
    // Ids above 72 are refused with S1095 and leave the output untouched, while a known id the
    // driver does not export answers FALSE.
    const Case cases[] = {
        {SQL_API_SQLTRANSACT, SQL_SUCCESS, SQL_TRUE},
        {SQL_API_SQLGETINFO, SQL_SUCCESS, SQL_TRUE},
        {SQL_API_SQLDATASOURCES, SQL_SUCCESS, SQL_FALSE},  // the driver manager's
        {SQL_API_SQLDRIVERS, SQL_SUCCESS, SQL_FALSE},
        {SQL_API_SQLBINDPARAMETER, SQL_SUCCESS, SQL_TRUE},  // 72, the last
        {30, SQL_SUCCESS, SQL_FALSE},
        {73, SQL_ERROR, 0xAAAA},
        {1000, SQL_ERROR, 0xAAAA},
    };
    for (const Case& c : cases) {
        SQLUSMALLINT exists = 0xAAAA;
        EXPECT_EQ(SQLGetFunctions(hdbc, c.function, &exists), c.rc) << c.function;
        EXPECT_EQ(exists, c.exists) << c.function;
        EXPECT_EQ(State(hdbc), c.rc == SQL_ERROR ? "S1095" : "none") << c.function;
    }
    // A null output for one function still succeeds, and the call still records itself as the last
    // API.
    EXPECT_EQ(SQLGetFunctions(hdbc, SQL_API_SQLGETINFO, nullptr), SQL_SUCCESS);
    EXPECT_EQ(LastAPI, SQL_API_SQLGETFUNCTIONS);
}

// The host's answers for what its SQL can do, checked against what its SQL does: every bit of
// a scalar-function mask names a function that runs through the driver with its ODBC meaning,
// no conversion is claimed, and the scroll answers are the fetch types and cursor the driver's
// block fetch gets at the host's level.
class HostCapabilityTest : public testsupport::ConnectedSession {
protected:
    // The level defaults to 27 and is given both to the emulator and to the session set-up, so the
    // subclass can start an older host.
    explicit HostCapabilityTest(int16_t level = 27)
        : ConnectedSession(
              {.hostArgs = {"--user", "u:p", "--level", std::to_string(level)}, .level = level}) {}
    void ConfigureConnection() override { dbc->MaxCols = 255; }

    // The fill value is overwritten by a successful call, and every mask must report a 4-byte
    // length.
    uint32_t Mask(SQLUSMALLINT type) {
        uint32_t mask = 0xA5A5A5A5;
        SQLSMALLINT length = 0;
        EXPECT_EQ(SQLGetInfo(hdbc, type, &mask, sizeof mask, &length), SQL_SUCCESS) << type;
        EXPECT_EQ(length, 4) << type;
        return mask;
    }
    // The first column of the one row `SELECT expression` gives, as text; a failure as
    // "<state>".
    std::string Value(const std::string& expression) {
        SQLFreeStmt(hstmt, SQL_CLOSE);
        if (Direct("SELECT " + expression) != SQL_SUCCESS) return "<" + StmtState() + ">";
        if (SQLFetch(hstmt) != SQL_SUCCESS) return "<fetch " + StmtState() + ">";
        char text[64] = {};
        SQLLEN length = 0;
        if (SQLGetData(hstmt, 1, SQL_C_CHAR, text, sizeof text, &length) != SQL_SUCCESS)
            return "<get " + StmtState() + ">";
        SQLFreeStmt(hstmt, SQL_CLOSE);
        return text;
    }
};

// '#' in a shape stands for any digit.
bool HasShape(const std::string& text, const std::string& shape) {
    // Texts of different lengths never match. For example "12:05:09" matches "##:##:##", but
    // "1:05:09" does not.
    if (text.size() != shape.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        bool digit = text[i] >= '0' && text[i] <= '9';
        if (shape[i] == '#' ? !digit : text[i] != shape[i]) return false;
    }
    return true;
}

// The mask the host reports for each category must equal the union of the bits tested here, so a
// bit advertised without a case or a case without its bit fails. Each call must then give a value
// of its shape; the PI and RADIANS cases multiply by 1000 and floor to get 3141.
TEST_F(HostCapabilityTest, EveryAdvertisedScalarFunctionRunsWithItsOdbcMeaning) {
    struct Case {
        SQLUSMALLINT type;
        uint32_t bit;
        const char* call;
        const char* shape;
    };
    const Case cases[] = {
        {SQL_NUMERIC_FUNCTIONS, SQL_FN_NUM_ABS, "{fn ABS(-2)}", "2"},
        {SQL_NUMERIC_FUNCTIONS, SQL_FN_NUM_ACOS, "{fn ACOS(1)}", "0"},
        {SQL_NUMERIC_FUNCTIONS, SQL_FN_NUM_ASIN, "{fn ASIN(0)}", "0"},
        {SQL_NUMERIC_FUNCTIONS, SQL_FN_NUM_ATAN, "{fn ATAN(0)}", "0"},
        {SQL_NUMERIC_FUNCTIONS, SQL_FN_NUM_CEILING, "{fn CEILING(1.2)}", "2"},
        {SQL_NUMERIC_FUNCTIONS, SQL_FN_NUM_COS, "{fn COS(0)}", "1"},
        {SQL_NUMERIC_FUNCTIONS, SQL_FN_NUM_EXP, "{fn EXP(0)}", "1"},
        {SQL_NUMERIC_FUNCTIONS, SQL_FN_NUM_FLOOR, "{fn FLOOR(-1.5)}", "-2"},
        {SQL_NUMERIC_FUNCTIONS, SQL_FN_NUM_MOD, "{fn MOD(17, 5)}", "2"},
        {SQL_NUMERIC_FUNCTIONS, SQL_FN_NUM_SIGN, "{fn SIGN(-3)}", "-1"},
        {SQL_NUMERIC_FUNCTIONS, SQL_FN_NUM_SIN, "{fn SIN(0)}", "0"},
        {SQL_NUMERIC_FUNCTIONS, SQL_FN_NUM_SQRT, "{fn SQRT(16)}", "4"},
        {SQL_NUMERIC_FUNCTIONS, SQL_FN_NUM_TAN, "{fn TAN(0)}", "0"},
        {SQL_NUMERIC_FUNCTIONS, SQL_FN_NUM_PI, "{fn FLOOR({fn PI()} * 1000)}", "3141"},
        {SQL_NUMERIC_FUNCTIONS, SQL_FN_NUM_DEGREES, "{fn DEGREES({fn PI()})}", "180"},
        {SQL_NUMERIC_FUNCTIONS, SQL_FN_NUM_LOG10, "{fn LOG10(100)}", "2"},
        {SQL_NUMERIC_FUNCTIONS, SQL_FN_NUM_POWER, "{fn POWER(2, 10)}", "1024"},
        {SQL_NUMERIC_FUNCTIONS, SQL_FN_NUM_RADIANS, "{fn FLOOR({fn RADIANS(180)} * 1000)}", "3141"},
        {SQL_STRING_FUNCTIONS, SQL_FN_STR_LTRIM, "{fn LTRIM('  a ')}", "a "},
        {SQL_STRING_FUNCTIONS, SQL_FN_STR_LCASE, "{fn LCASE('AbC')}", "abc"},
        {SQL_STRING_FUNCTIONS, SQL_FN_STR_REPLACE, "{fn REPLACE('abcb', 'b', 'xy')}", "axycxy"},
        {SQL_STRING_FUNCTIONS, SQL_FN_STR_RTRIM, "{fn RTRIM(' a  ')}", " a"},
        {SQL_STRING_FUNCTIONS, SQL_FN_STR_SUBSTRING, "{fn SUBSTRING('abcdef', 2, 3)}", "bcd"},
        {SQL_STRING_FUNCTIONS, SQL_FN_STR_UCASE, "{fn UCASE('aBc')}", "ABC"},
        {SQL_STRING_FUNCTIONS, SQL_FN_STR_CHAR, "{fn CHAR(65)}", "A"},
        {SQL_STRING_FUNCTIONS, SQL_FN_STR_SOUNDEX, "{fn SOUNDEX('Robert')}", "R163"},
        {SQL_SYSTEM_FUNCTIONS, SQL_FN_SYS_IFNULL, "{fn IFNULL(NULL, 'x')}", "x"},
        {SQL_TIMEDATE_FUNCTIONS, SQL_FN_TD_NOW, "{fn NOW()}", "####-##-## ##:##:##"},
        {SQL_TIMEDATE_FUNCTIONS, SQL_FN_TD_CURDATE, "{fn CURDATE()}", "####-##-##"},
        {SQL_TIMEDATE_FUNCTIONS, SQL_FN_TD_CURTIME, "{fn CURTIME()}", "##:##:##"},
    };
    for (SQLUSMALLINT type : {SQL_NUMERIC_FUNCTIONS, SQL_STRING_FUNCTIONS, SQL_SYSTEM_FUNCTIONS,
                              SQL_TIMEDATE_FUNCTIONS}) {
        uint32_t tested = 0;
        for (const Case& c : cases)
            if (c.type == type) tested |= c.bit;
        EXPECT_EQ(Mask(type), tested) << "info type " << type;
    }
    for (const Case& c : cases) {
        std::string value = Value(c.call);
        EXPECT_TRUE(HasShape(value, c.shape)) << c.call << " gave " << value;
    }
}

// Every conversion info type from BIGINT to LONGVARBINARY must report an empty mask, and a CONVERT
// call must fail, which Value shows as text starting with "<".
TEST_F(HostCapabilityTest, NoConversionIsClaimedAndNoneRuns) {
    EXPECT_EQ(Mask(SQL_CONVERT_FUNCTIONS), 0u);
    for (SQLUSMALLINT type = SQL_CONVERT_BIGINT; type <= SQL_CONVERT_LONGVARBINARY; ++type)
        EXPECT_EQ(Mask(type), 0u) << "info type " << type;
    EXPECT_EQ(Value("{fn CONVERT(1, SQL_CHAR)}").substr(0, 1), "<");
}

// The cursor walks four rows: NEXT gives row 1 (10), LAST row 4 (40), PRIOR row 3 (30), FIRST row
// 1 (10), ABSOLUTE 3 row 3 (30), and RELATIVE -1 from there row 2 (20).
TEST_F(HostCapabilityTest, EveryAdvertisedFetchTypeScrollsAStaticCursor) {
    EXPECT_EQ(Mask(SQL_SCROLL_OPTIONS), static_cast<uint32_t>(SQL_SO_FORWARD_ONLY | SQL_SO_STATIC));
    const uint32_t directions = Mask(SQL_FETCH_DIRECTION);
    EXPECT_EQ(directions, static_cast<uint32_t>(SQL_FD_FETCH_NEXT | SQL_FD_FETCH_FIRST |
                                                SQL_FD_FETCH_LAST | SQL_FD_FETCH_PRIOR |
                                                SQL_FD_FETCH_ABSOLUTE | SQL_FD_FETCH_RELATIVE));

    ASSERT_EQ(SQLSetStmtOption(hstmt, SQL_CURSOR_TYPE, SQL_CURSOR_STATIC), SQL_SUCCESS)
        << StmtState();
    Run("SELECT column1 FROM (VALUES (10), (20), (30), (40))");
    SQLINTEGER value = 0;
    ASSERT_EQ(SQLBindCol(hstmt, 1, SQL_C_SLONG, &value, 0, nullptr), SQL_SUCCESS);
    // Each SQL_FD_FETCH_ bit is 1 shifted by the fetch type less one.
    struct Step {
        SQLUSMALLINT fetchType;
        SQLLEN irow;
        SQLINTEGER value;
    };
    const Step steps[] = {
        {SQL_FETCH_NEXT, 0, 10},    {SQL_FETCH_LAST, 0, 40},     {SQL_FETCH_PRIOR, 0, 30},
        {SQL_FETCH_FIRST, 0, 10},   {SQL_FETCH_ABSOLUTE, 3, 30}, {SQL_FETCH_RELATIVE, -1, 20},
        {SQL_FETCH_BOOKMARK, 1, 0},  // not advertised, and refused
    };
    for (const Step& s : steps) {
        // SQL_FETCH_BOOKMARK is 8, so it needs bit 7, which the mask lacks; that step must fail
        // and its value is not checked.
        bool advertised = (directions >> (s.fetchType - 1)) & 1;
        value = 0;
        SQLULEN count = 0;
        SQLRETURN rc = SQLExtendedFetch(hstmt, s.fetchType, s.irow, &count, nullptr);
        EXPECT_EQ(rc == SQL_SUCCESS, advertised) << s.fetchType << " " << StmtState();
        if (advertised) {
            EXPECT_EQ(value, s.value) << s.fetchType;
        }
    }
}

// The same checks against a host at level 25.
class OldHostCapabilityTest : public HostCapabilityTest {
protected:
    OldHostCapabilityTest() : HostCapabilityTest(25) {}
};

// At level 25 only forward fetching is advertised, and a FIRST fetch is refused with S1C00.
TEST_F(OldHostCapabilityTest, BelowScrollingHostsOfferOnlyForwardFetches) {
    EXPECT_EQ(Mask(SQL_SCROLL_OPTIONS), static_cast<uint32_t>(SQL_SO_FORWARD_ONLY));
    EXPECT_EQ(Mask(SQL_FETCH_DIRECTION), static_cast<uint32_t>(SQL_FD_FETCH_NEXT));
    Run("SELECT 1");
    SQLULEN count = 0;
    EXPECT_EQ(SQLExtendedFetch(hstmt, SQL_FETCH_FIRST, 0, &count, nullptr), SQL_ERROR);
    EXPECT_EQ(StmtState(), "S1C00");
}

// Each spec lacks a known letter, the equals sign, a type, a value or a numeric type, or names a
// type above 16 bits as 70000 does; giving the same type twice is refused as well.
TEST(InfoOverrideOption, MalformedOverridesStopTheEmulator) {
    for (const char* spec : {"35=X1", "35", "=I1", "70000=I1", "35=", "x=S1"}) {
        EXPECT_THROW(HostEmulator({"--info", spec}), testsupport::HostEmulatorError) << spec;
    }
    EXPECT_THROW(HostEmulator({"--info", "35=I1", "--info", "35=I2"}),
                 testsupport::HostEmulatorError);
}

// A null connection is SQL_INVALID_HANDLE for the export, for DoGetInfo and for SQLGetFunctions.
TEST_F(DriverInfoTest, NullConnectionIsAnInvalidHandle) {
    EXPECT_EQ(SQLGetInfo(nullptr, SQL_DRIVER_NAME, buffer, sizeof buffer, &length),
              SQL_INVALID_HANDLE);
    EXPECT_EQ(DoGetInfo(nullptr, SQL_DRIVER_NAME, buffer, sizeof buffer, &length),
              SQL_INVALID_HANDLE);
    SQLUSMALLINT exists = 0;
    EXPECT_EQ(SQLGetFunctions(nullptr, SQL_API_SQLGETINFO, &exists), SQL_INVALID_HANDLE);
}

}  // namespace
