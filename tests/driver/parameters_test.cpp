// Parameters against the host emulator: the exact bytes of each value request by C and SQL
// type, the refusals of values that cannot be sent, binding and description, and reading an
// output value back.
#include "driver/diagnostics.h"
#include "driver/handles.h"
#include "driver/parameters.h"
#include "protocol/host_protocol.h"
#include "tests/support/temp_dir.h"
#include "tests/support/hex.h"
#include "tests/support/connected_session.h"
#include "driver/heap.h"
#include "tests/support/alloc_fault.h"

#include <gtest/gtest.h>
#include <sqlext.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using testsupport::RecordedRequest;

namespace {

using testsupport::Hex;

// Copies raw bytes of any object, such as a date struct, an integer or a float, into a string, so
// one case table can hold value buffers of every C type, embedded NULs included.
std::string Bytes(const void* data, size_t size) {
    return std::string(static_cast<const char*>(data), size);
}

// The body of a value request for parameter 1 of plan 7.
std::string ValueRequest(int sqlType, int count, const std::string& bytes) {
    // Each field ends with an FE byte: the plan, the parameter number, the SQL type as decimal
    // text, the count, a zero field, and then the value's bytes. A final FF closes the body.
    // Example: ValueRequest(SQL_INTEGER, 2, "12") gives 7, 1, 4, 2, 0 and 12, each followed by FE,
    // then FF. A null value goes with count -1 and no bytes.
    return "7\xFE"
           "1\xFE" +
           std::to_string(sqlType) + "\xFE" + std::to_string(count) +
           "\xFE"
           "0\xFE" +
           bytes + "\xFE\xFF";
}

// A connection at a chosen host level and a statement prepared on plan 7 with one parameter;
// the emulator accepts every value and execute request.
class ParamTest : public testsupport::ConnectedSession {
protected:
    ParamTest() : ConnectedSession({.dsn = nullptr}) {}
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ConnectedSession::SetUp());
        madeUpPlan = true;
        // Makes the statement look prepared on plan 7 with one parameter without any prepare
        // traffic, so the recording holds only what each test itself causes.
        stmt->AccessPlan = 7;
        stmt->StmtState = StmtState::kPrepared;
        stmt->ParamCount = 1;
        // Scripts up to 1000 successful replies for each request the tests cause. These are the
        // newer value request, the older one that level 25 uses, and the execute request. Loops
        // over many cases therefore never run out of replies.
        host.Control("reply 803a class=0 times=1000");
        host.Control("reply 8035 class=0 times=1000");
        host.Control("reply 8027 class=0 times=1000");
        // Drops the traffic of setup itself, so a test's first recorded request is its own.
        host.Control("record clear");
    }
    // The value requests the host received since the last clear.
    std::vector<std::string> ValueRequests() {
        // Keeps only the two value-request functions and leaves out execute requests. It then
        // clears the record, so each loop iteration sees just the value request of its own
        // SQLExecute.
        std::vector<std::string> out;
        for (const RecordedRequest& r : host.Requests())
            if (r.function == 0x803A || r.function == 0x8035) out.push_back(r.data);
        host.Control("record clear");
        return out;
    }
};

// Binding sends nothing: execute yields exactly two requests, first the value and then the execute
// request, whose body is only the plan and a separator.
TEST_F(ParamTest, SlongMinusFiveGoesAsItsTextWithCountTwo) {
    SQLINTEGER value = -5;
    SQLLEN length = 0;
    ASSERT_EQ(SQLBindParameter(hstmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 10, 0, &value,
                               0, &length),
              SQL_SUCCESS);
    ASSERT_EQ(SQLExecute(hstmt), SQL_SUCCESS);
    auto requests = host.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].function, 0x803A);
    EXPECT_EQ(Hex(requests[0].data), "37FE31FE34FE32FE30FE2D35FEFF");
    EXPECT_EQ(requests[1].function, 0x8027);
    EXPECT_EQ(Hex(requests[1].data), "37FE");
}

// Each C type is turned into the text or bytes the host stores, and the count field gives that
// value's length in bytes.
TEST_F(ParamTest, EachCTypeSendsItsTextForm) {
    struct Case {
        const char* label;
        SQLSMALLINT cType;
        SQLSMALLINT sqlType;
        std::string buffer;
        SQLLEN cbValue;
        int count;
        std::string sent;
    };
    // The fraction is in nanoseconds: 500000000 prints as ".5" because trailing zeros are cut,
    // 123456789 keeps all nine digits, and zero prints no fraction and no dot.
    DATE_STRUCT date{2017, 11, 13};
    TIME_STRUCT time{13, 45, 7};
    TIMESTAMP_STRUCT stamp{2017, 11, 13, 13, 45, 7, 500000000};
    TIMESTAMP_STRUCT whole{2017, 11, 13, 13, 45, 7, 0};
    TIMESTAMP_STRUCT fine{2017, 11, 13, 13, 45, 7, 123456789};
    unsigned char utiny = 200, bit = 1;
    signed char stiny = -100;
    SQLSMALLINT sshort = -32768;
    SQLUSMALLINT ushort = 65535;
    SQLUINTEGER ulong = 4294967295u;
    SQLBIGINT sbig = -9223372036854775807LL;
    SQLUBIGINT ubig = 18446744073709551615ULL;
    float real = 0.1f;
    // The value holds a NUL, an FE and an FF byte. Binary goes unchanged, and its count of 4 marks
    // where it ends.
    const std::string raw("\x00\xFE\xFF\x41", 4);
    // Null sends count -1 and no bytes. For a binary SQL type, character text is read as hex:
    // "ABC" is odd, so its first digit stands alone, giving 0A BC. A length of 3 cuts "abcdef" to
    // "abc". Date to timestamp adds 00:00:00, and time to timestamp gets a zero date.
    // SQL_C_DEFAULT picks the C form from the SQL type: REAL reads a float, TIMESTAMP reads the
    // struct and DECIMAL reads text.
    const Case cases[] = {
        {"null", SQL_C_SLONG, SQL_INTEGER, Bytes("\0\0\0\0", 4), SQL_NULL_DATA, -1, ""},
        {"null text", SQL_C_CHAR, SQL_VARCHAR, "abc", SQL_NULL_DATA, -1, ""},
        {"hex even", SQL_C_CHAR, SQL_VARBINARY, std::string("4142\0", 5), SQL_NTS, 2, "AB"},
        {"hex odd", SQL_C_CHAR, SQL_VARBINARY, std::string("ABC\0", 4), SQL_NTS, 2, "\x0A\xBC"},
        {"hex lower", SQL_C_CHAR, SQL_BINARY, "0aff", 4, 2, "\x0A\xFF"},
        {"text cut by length", SQL_C_CHAR, SQL_VARCHAR, "abcdef", 3, 3, "abc"},
        {"binary as is", SQL_C_BINARY, SQL_VARBINARY, raw, 4, 4, raw},
        {"date", SQL_C_DATE, SQL_DATE, Bytes(&date, sizeof date), 0, 10, "2017-11-13"},
        {"date to timestamp", SQL_C_DATE, SQL_TIMESTAMP, Bytes(&date, sizeof date), 0, 19,
         "2017-11-13 00:00:00"},
        {"date to char", SQL_C_DATE, SQL_CHAR, Bytes(&date, sizeof date), 0, 10, "2017-11-13"},
        {"time", SQL_C_TIME, SQL_TIME, Bytes(&time, sizeof time), 0, 8, "13:45:07"},
        {"time to timestamp", SQL_C_TIME, SQL_TIMESTAMP, Bytes(&time, sizeof time), 0, 19,
         "0000-00-00 13:45:07"},
        {"timestamp keeps fraction", SQL_C_TIMESTAMP, SQL_TIMESTAMP, Bytes(&stamp, sizeof stamp), 0,
         21, "2017-11-13 13:45:07.5"},
        {"timestamp nanoseconds", SQL_C_TIMESTAMP, SQL_TIMESTAMP, Bytes(&fine, sizeof fine), 0, 29,
         "2017-11-13 13:45:07.123456789"},
        {"timestamp no fraction", SQL_C_TIMESTAMP, SQL_TIMESTAMP, Bytes(&whole, sizeof whole), 0,
         19, "2017-11-13 13:45:07"},
        {"timestamp to date", SQL_C_TIMESTAMP, SQL_DATE, Bytes(&stamp, sizeof stamp), 0, 10,
         "2017-11-13"},
        {"timestamp to time", SQL_C_TIMESTAMP, SQL_TIME, Bytes(&stamp, sizeof stamp), 0, 8,
         "13:45:07"},
        {"utinyint", SQL_C_UTINYINT, SQL_TINYINT, Bytes(&utiny, 1), 0, 3, "200"},
        {"stinyint", SQL_C_STINYINT, SQL_TINYINT, Bytes(&stiny, 1), 0, 4, "-100"},
        {"tinyint", SQL_C_TINYINT, SQL_TINYINT, Bytes(&stiny, 1), 0, 4, "-100"},
        {"bit", SQL_C_BIT, SQL_BIT, Bytes(&bit, 1), 0, 1, "1"},
        {"sshort", SQL_C_SSHORT, SQL_SMALLINT, Bytes(&sshort, 2), 0, 6, "-32768"},
        {"ushort", SQL_C_USHORT, SQL_INTEGER, Bytes(&ushort, 2), 0, 5, "65535"},
        {"ulong", SQL_C_ULONG, SQL_BIGINT, Bytes(&ulong, 4), 0, 10, "4294967295"},
        {"sbigint", SQL_C_SBIGINT, SQL_BIGINT, Bytes(&sbig, 8), 0, 20, "-9223372036854775807"},
        {"ubigint", SQL_C_UBIGINT, SQL_DECIMAL, Bytes(&ubig, 8), 0, 20, "18446744073709551615"},
        {"float", SQL_C_FLOAT, SQL_REAL, Bytes(&real, 4), 0, 11, "0.100000001"},
        {"default for real reads a float", SQL_C_DEFAULT, SQL_REAL, Bytes(&real, 4), 0, 11,
         "0.100000001"},
        {"default for timestamp", SQL_C_DEFAULT, SQL_TIMESTAMP, Bytes(&whole, sizeof whole), 0, 19,
         "2017-11-13 13:45:07"},
        {"default for decimal reads text", SQL_C_DEFAULT, SQL_DECIMAL, "12.50", 5, 5, "12.50"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A copy per case gives the driver a live buffer whose size is passed as the buffer
        // length. For "hex even" the copy holds a trailing NUL, so SQL_NTS stops after four
        // digits.
        std::string buffer = c.buffer;
        SQLLEN length = c.cbValue;
        ASSERT_EQ(SQLBindParameter(hstmt, 1, SQL_PARAM_INPUT, c.cType, c.sqlType, 0, 0,
                                   buffer.data(), static_cast<SQLLEN>(buffer.size()), &length),
                  SQL_SUCCESS);
        // Streams the statement's diagnostic state, so a failing case shows why it failed.
        ASSERT_EQ(SQLExecute(hstmt), SQL_SUCCESS) << StmtState();
        auto sent = ValueRequests();
        ASSERT_EQ(sent.size(), 1u);
        // Compares in hex so that FE, FF and NUL bytes show readably when a case fails.
        EXPECT_EQ(Hex(sent[0]), Hex(ValueRequest(c.sqlType, c.count, c.sent)));
    }
}

// These cover a thirds fraction, a large negative number, a value near the bottom of the normal
// range and the smallest subnormal. Each must read back bit for bit, not just nearly.
TEST_F(ParamTest, DoublesComeBackExactly) {
    const double values[] = {0.1, 1.0 / 3.0, 1e-300, 123456789.123456789, -2.5e17, 5e-324};
    for (double value : values) {
        double bound = value;
        // With no length pointer, the fixed size of a double is used.
        ASSERT_EQ(SQLBindParameter(hstmt, 1, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 15, 0,
                                   &bound, 0, nullptr),
                  SQL_SUCCESS);
        ASSERT_EQ(SQLExecute(hstmt), SQL_SUCCESS);
        auto sent = ValueRequests();
        ASSERT_EQ(sent.size(), 1u);
        // The value field sits between the fifth separator and the closing FE FF.
        std::string text = sent[0].substr(0, sent[0].size() - 2);
        // Five passes skip the plan, parameter, type, count and zero fields, leaving only the
        // value text.
        for (int i = 0; i < 5; ++i) text = text.substr(text.find('\xFE') + 1);
        EXPECT_EQ(std::strtod(text.c_str(), nullptr), value) << text;
    }
}

// Every case binds without complaint; the checks come at execute. There, the driver refuses with
// the case's state before any request leaves.
TEST_F(ParamTest, ValuesThatCannotBeSentAreRefusedBeforeAnyRequest) {
    struct Case {
        const char* label;
        SQLSMALLINT cType;
        SQLSMALLINT sqlType;
        bool nullBuffer;
        SQLLEN cbValue;
        const char* state;
    };
    // "4G" holds a G, which is no hex digit, so it fails as VARBINARY text. 91 is a C type the
    // driver does not convert. A length of -5 is refused. Binary data has no terminator, so
    // SQL_NTS gives no length. A null value buffer with a real length is refused.
    const Case cases[] = {
        {"not a hex digit", SQL_C_CHAR, SQL_VARBINARY, false, SQL_NTS, "22005"},
        {"C type outside the table", 91, SQL_DATE, false, 0, "S1003"},
        {"negative length", SQL_C_CHAR, SQL_VARCHAR, false, -5, "S1090"},
        {"binary without a length", SQL_C_BINARY, SQL_VARBINARY, false, SQL_NTS, "S1090"},
        {"no value buffer", SQL_C_SLONG, SQL_INTEGER, true, 4, "S1009"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        char buffer[8] = "4G";
        SQLLEN length = c.cbValue;
        ASSERT_EQ(SQLBindParameter(hstmt, 1, SQL_PARAM_INPUT, c.cType, c.sqlType, 0, 0,
                                   c.nullBuffer ? nullptr : buffer, sizeof buffer, &length),
                  SQL_SUCCESS);
        EXPECT_EQ(SQLExecute(hstmt), SQL_ERROR);
        EXPECT_EQ(StmtState(), c.state);
        // Neither a value request nor an execute request was sent.
        EXPECT_TRUE(host.Requests().empty());
    }
}

// At level 25 the value goes with the older request function. The body is byte for byte the one
// the newer request uses.
TEST_F(ParamTest, OldHostsTakeTheOldValueRequest) {
    dbc->ServerVersion = 25;
    SQLINTEGER value = 12;
    ASSERT_EQ(SQLBindParameter(hstmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &value, 0,
                               nullptr),
              SQL_SUCCESS);
    ASSERT_EQ(SQLExecute(hstmt), SQL_SUCCESS);
    auto requests = host.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].function, 0x8035);
    EXPECT_EQ(requests[0].data, ValueRequest(SQL_INTEGER, 2, "12"));
}

TEST_F(ParamTest, FailuresOfTheValueRequestAreR1004AndR1005) {
    SQLINTEGER value = 1;
    ASSERT_EQ(SQLBindParameter(hstmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &value, 0,
                               nullptr),
              SQL_SUCCESS);
    // Drops setup's scripted replies, so the error reply below is the one the value request gets.
    host.Control("clear");
    host.Control("reply 803a class=2 data=31373032FE647570FE6B657900");
    EXPECT_EQ(SQLExecute(hstmt), SQL_ERROR);
    // The host's error class gives state R1005, and its error number becomes the native code.
    auto d = testsupport::FirstDiagnostic(nullptr, nullptr, hstmt);
    EXPECT_EQ(d.state, "R1005");
    EXPECT_EQ(d.native, 1702);

    // With the session closed, sending the value request itself fails, which is reported as R1004
    // instead of a host refusal.
    MqcDisconnect(dbc->Session);
    EXPECT_EQ(SQLExecute(hstmt), SQL_ERROR);
    EXPECT_EQ(StmtState(), "R1004");
}

// Binding number 2, then 1, then 2 again keeps two records. The rebind of 2 changes its record in
// place at the head: it becomes an output double. Number 1 stays second, and nothing follows it.
TEST_F(ParamTest, BindingKeepsOneRecordPerNumberInFirstBindingOrder) {
    SQLINTEGER a = 1;
    double b = 2;
    ASSERT_EQ(
        SQLBindParameter(hstmt, 2, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &a, 0, nullptr),
        SQL_SUCCESS);
    ASSERT_EQ(
        SQLBindParameter(hstmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &a, 0, nullptr),
        SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(hstmt, 2, SQL_PARAM_OUTPUT, SQL_C_DOUBLE, SQL_DOUBLE, 15, 3, &b, 8,
                               nullptr),
              SQL_SUCCESS);
    ASSERT_NE(stmt->lpParamHead, nullptr);
    EXPECT_EQ(stmt->lpParamHead->ParamNbr, 2);
    EXPECT_EQ(stmt->lpParamHead->ParamType, SQL_PARAM_OUTPUT);
    EXPECT_EQ(stmt->lpParamHead->ParamCType, SQL_C_DOUBLE);
    EXPECT_EQ(stmt->lpParamHead->lpNextParam->ParamNbr, 1);
    EXPECT_EQ(stmt->lpParamHead->lpNextParam->lpNextParam, nullptr);
    // SQLBindParameter leaves the host's count alone.
    EXPECT_EQ(stmt->ParamCount, 1);

    SQLSMALLINT count = 0, type = -1, scale = -1, nullable = -1;
    SQLULEN size = 99;
    // SQLSetParam appends a record for number 3 at the tail. It is bound as input-output with the
    // fixed SQL_SETPARAM_VALUE_MAX buffer length.
    ASSERT_EQ(SQLSetParam(hstmt, 3, SQL_C_CHAR, SQL_VARCHAR, 20, 0, &a, nullptr), SQL_SUCCESS);
    ASSERT_EQ(SQLNumParams(hstmt, &count), SQL_SUCCESS);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(stmt->lpParamTail->ParamType, SQL_PARAM_INPUT_OUTPUT);
    EXPECT_EQ(stmt->lpParamTail->cbValueMax, SQL_SETPARAM_VALUE_MAX);

    // Describing a bound parameter gives back its bound SQL type, size and scale. It is reported
    // as not nullable.
    ASSERT_EQ(SQLDescribeParam(hstmt, 2, &type, &size, &scale, &nullable), SQL_SUCCESS);
    EXPECT_EQ(type, SQL_DOUBLE);
    EXPECT_EQ(size, 15u);
    EXPECT_EQ(scale, 3);
    EXPECT_EQ(nullable, SQL_NO_NULLS);
    // An unbound number still succeeds and reports zeros. The next count shows it grew from 2 to
    // 3, with a record of type 0 now at the tail.
    ASSERT_EQ(SQLDescribeParam(hstmt, 9, &type, &size, &scale, &nullable), SQL_SUCCESS);
    EXPECT_EQ(type, 0);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(scale, 0);
    ASSERT_EQ(SQLNumParams(hstmt, &count), SQL_SUCCESS);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(stmt->lpParamTail->ParamType, 0);
    // Binding, counting and describing all stay in the driver.
    EXPECT_TRUE(host.Requests().empty());
}

// The value texts are printf's, format for format, over the edges of every C type and a
// sweep of ordinary values: the host stores what the application would have printed.
TEST(ParamValueTextTest, EveryFormWritesWhatPrintfWrites) {
    char got[kParamValueText];
    char want[kParamValueText];
    // Formats through the driver and through snprintf with the matching format, then compares the
    // two. The driver's returned length must equal snprintf's, and the byte at that length must be
    // a NUL.
    auto check = [&](ValueForm form, int16_t sqlType, const void* at, const char* format,
                     auto... args) {
        int n = FormatParamValue(form, sqlType, at, got, sizeof got);
        int m = std::snprintf(want, sizeof want, format, args...);
        ASSERT_EQ(std::string(got, static_cast<size_t>(n)),
                  std::string(want, static_cast<size_t>(m)))
            << format;
        ASSERT_EQ(got[n], '\0');
    };
    // A fixed seed makes the pseudo-random sweep the same on every run, so a failure can be
    // reproduced.
    uint64_t seed = 20261215;
    auto next = [&] { return seed = seed * 6364136223846793005u + 1442695040888963407u; };
    // Boundary values of each unsigned and signed width from 8 to 64 bits, plus small numbers
    // where the digit count changes.
    std::vector<uint64_t> bits = {0,
                                  1,
                                  9,
                                  10,
                                  99,
                                  100,
                                  0x7F,
                                  0x80,
                                  0xFF,
                                  0x7FFF,
                                  0x8000,
                                  0xFFFF,
                                  0x7FFFFFFF,
                                  0x80000000,
                                  0xFFFFFFFF,
                                  0x7FFFFFFFFFFFFFFF,
                                  0x8000000000000000,
                                  ~uint64_t{0}};
    // A random right shift of 0 to 63 bits spreads the values over every magnitude. Example: a
    // shift of 60 leaves at most 4 bits.
    for (int i = 0; i < 2000; ++i) bits.push_back(next() >> (next() % 64));
    for (uint64_t b : bits) {
        SCOPED_TRACE(b);
        // Each width takes the low bits of b, and the signed form reads the same bits. Example: b
        // = 0x80 gives u8 = 128 and s8 = -128.
        auto u8 = static_cast<uint8_t>(b);
        auto s8 = static_cast<int8_t>(u8);
        auto u16 = static_cast<uint16_t>(b);
        auto s16 = static_cast<int16_t>(u16);
        auto u32 = static_cast<uint32_t>(b);
        auto s32 = static_cast<int32_t>(u32);
        auto s64 = static_cast<int64_t>(b);
        check(ValueForm::UByte, SQL_INTEGER, &u8, "%u", u8);
        check(ValueForm::SByte, SQL_INTEGER, &s8, "%d", s8);
        check(ValueForm::UShort, SQL_INTEGER, &u16, "%u", u16);
        check(ValueForm::SShort, SQL_INTEGER, &s16, "%d", s16);
        check(ValueForm::ULong, SQL_INTEGER, &u32, "%u", u32);
        check(ValueForm::SLong, SQL_INTEGER, &s32, "%d", s32);
        // The casts match %lld and %llu whatever type int64_t and uint64_t are on the platform.
        check(ValueForm::SBigint, SQL_BIGINT, &s64, "%lld", static_cast<long long>(s64));
        check(ValueForm::UBigint, SQL_BIGINT, &b, "%llu", static_cast<unsigned long long>(b));
        double d = 0;
        // Taking b's bits as a double, and u32's as a float, brings in NaNs, infinities and
        // subnormals as well as ordinary values.
        std::memcpy(&d, &b, sizeof d);
        float f = 0;
        std::memcpy(&f, &u32, sizeof f);
        check(ValueForm::Double, SQL_DOUBLE, &d, "%.17g", d);
        // The float is promoted to double for snprintf, and 9 significant digits are enough to
        // tell floats apart.
        check(ValueForm::Float, SQL_REAL, &f, "%.9g", static_cast<double>(f));
        // Adds values with short binary fractions, in steps of 0.25, to the double sweep.
        double scaled = static_cast<double>(s32) * 0.25;
        check(ValueForm::Double, SQL_DOUBLE, &scaled, "%.17g", scaled);

        // Dates and times are built out of range on purpose: negative years, months up to 255 and
        // days up to 39. The driver must print them exactly as printf does. For example, year -1
        // with %04d prints "-001".
        DATE_STRUCT date{s16, u8, static_cast<SQLUSMALLINT>(u16 % 40)};
        TIME_STRUCT time{static_cast<SQLUSMALLINT>(u8 % 30), static_cast<SQLUSMALLINT>(u16 % 70),
                         u8};
        // When u32 is a multiple of 3, the fraction is whole milliseconds, so trailing zeros get
        // trimmed. Otherwise the raw u32 may exceed nine digits.
        TIMESTAMP_STRUCT stamp{s16, u8, 7, 8, 9, 10, u32 % 3 == 0 ? u32 % 1000 * 1000000 : u32};
        check(ValueForm::Date, SQL_DATE, &date, "%04d-%02d-%02d", date.year, date.month, date.day);
        check(ValueForm::Date, SQL_TIMESTAMP, &date, "%04d-%02d-%02d 00:00:00", date.year,
              date.month, date.day);
        check(ValueForm::Time, SQL_TIME, &time, "%02d:%02d:%02d", time.hour, time.minute,
              time.second);
        check(ValueForm::Time, SQL_TIMESTAMP, &time, "0000-00-00 %02d:%02d:%02d", time.hour,
              time.minute, time.second);
        check(ValueForm::Timestamp, SQL_DATE, &stamp, "%04d-%02d-%02d", stamp.year, stamp.month,
              stamp.day);
        check(ValueForm::Timestamp, SQL_TIME, &stamp, "%02d:%02d:%02d", stamp.hour, stamp.minute,
              stamp.second);
        // Builds the expected fraction: nine zero-padded digits with their trailing zeros cut.
        // Example: 500000000 gives ".500000000", which becomes ".5". A zero fraction leaves the
        // suffix empty.
        char fraction[16] = "";
        if (stamp.fraction != 0) {
            int n = std::snprintf(fraction, sizeof fraction, ".%09u", stamp.fraction);
            while (n > 1 && fraction[n - 1] == '0') fraction[--n] = '\0';
        }
        check(ValueForm::Timestamp, SQL_TIMESTAMP, &stamp, "%04d-%02d-%02d %02d:%02d:%02d%s",
              stamp.year, stamp.month, stamp.day, stamp.hour, stamp.minute, stamp.second, fraction);
    }
}

// Hex text of odd length puts its first digit alone in the first byte. An empty text succeeds with
// no bytes, and any character that is not a hex digit fails, a leading space included.
TEST(HexToBinaryTest, OddLengthPutsTheFirstDigitAlone) {
    struct Case {
        const char* text;
        bool ok;
        std::string bytes;
    };
    const Case cases[] = {
        {"", true, ""},
        {"7", true, "\x07"},
        {"4142", true, "AB"},
        {"ABC", true, "\x0A\xBC"},
        {"aBcD", true, "\xAB\xCD"},
        {"4x", false, ""},
        {" 41", false, ""},
    };
    for (const Case& c : cases) {
        unsigned char out[8] = {};
        size_t length = std::strlen(c.text);
        EXPECT_EQ(HexToBinary(c.text, length, out), c.ok) << c.text;
        if (c.ok) {
            // Only the decoded bytes are compared: (length + 1) / 2, so three digits give two
            // bytes.
            EXPECT_EQ(std::string(reinterpret_cast<char*>(out), (length + 1) / 2), c.bytes);
        }
    }
}

// Output values: request forms by level, and what reaches the application's buffers.
class OutParamTest : public ParamTest {
protected:
    void SetUp() override {
        ParamTest::SetUp();
        stmt->ColumnCount = 0;
    }
    // Output parameter 1 is declared VARCHAR of size 20. The C type, buffer, buffer size and
    // length pointer vary by test.
    void BindOutput(SQLSMALLINT cType, void* buffer, SQLLEN size, SQLLEN* length) {
        ASSERT_EQ(SQLBindParameter(hstmt, 1, SQL_PARAM_OUTPUT, cType, SQL_VARCHAR, 20, 0, buffer,
                                   size, length),
                  SQL_SUCCESS);
    }
};

// Levels at or above HostLevel::kCountedValues get the counted reply and request 803B. Lower
// levels get the text form and 8038. A value longer than the buffer is cut with a NUL and warns
// 01004, yet the length reports the whole value. A reply for another plan, or with a count longer
// than its bytes, fails with R1003 and leaves the length untouched.
TEST_F(OutParamTest, ValueReplyFormsByLevel) {
    struct Case {
        const char* label;
        int16_t level;
        const char* replyHex;
        SQLLEN bufferSize;
        SQLRETURN rc;
        const char* state;
        SQLLEN length;
        std::string value;
        uint16_t function;
    };
    // From level 26: plan 7, a byte, a number and a separator, then the counted value.
    const Case cases[] = {
        {"counted", 27,
         "0700"
         "31FE"
         "35FE"
         "68656C6C6F",
         20, SQL_SUCCESS, "none", 5, "hello", 0x803B},
        {"counted, cut", 27,
         "0700"
         "31FE"
         "35FE"
         "68656C6C6F",
         4, SQL_SUCCESS_WITH_INFO, "01004", 5, "hel", 0x803B},
        {"counted null", 26,
         "0700"
         "31FE"
         "2D31FE",
         20, SQL_SUCCESS, "none", SQL_NULL_DATA, "", 0x803B},
        {"another plan", 27,
         "0800"
         "31FE"
         "35FE"
         "68656C6C6F",
         20, SQL_ERROR, "R1003", -7, "", 0x803B},
        {"counted, short", 27,
         "0700"
         "31FE"
         "39FE"
         "6869",
         20, SQL_ERROR, "R1003", -7, "", 0x803B},
        {"text form", 25,
         "50"
         "6869"
         "00",
         20, SQL_SUCCESS, "none", 2, "hi", 0x8038},
        {"text form null", 25,
         "50"
         "00",
         20, SQL_SUCCESS, "none", SQL_NULL_DATA, "", 0x8038},
        {"text form without P", 25,
         "51"
         "6869"
         "00",
         20, SQL_ERROR, "R1003", -7, "", 0x8038},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        dbc->ServerVersion = c.level;
        char buffer[32] = {};
        // The value -7 shows whether the driver wrote the length at all, as the error cases expect
        // it unchanged.
        SQLLEN length = -7;
        BindOutput(SQL_C_CHAR, buffer, c.bufferSize, &length);
        // Scripts the output request's reply in the form the case's level expects.
        host.Control(std::string("reply ") +
                     (c.level >= HostLevel::kCountedValues ? "803b" : "8038") +
                     " class=0 data=" + c.replyHex);
        EXPECT_EQ(SQLExecute(hstmt), c.rc);
        EXPECT_EQ(StmtState(), c.state);
        EXPECT_EQ(length, c.length);
        if (c.rc != SQL_ERROR) {
            EXPECT_EQ(std::string(buffer), c.value);
        }
        auto requests = host.Requests();
        host.Control("record clear");
        ASSERT_EQ(requests.size(), 2u);
        // The second request is the output request, and at every level its body holds only the
        // plan, the parameter number and the closing bytes.
        EXPECT_EQ(requests[1].function, c.function);
        EXPECT_EQ(requests[1].data,
                  "7\xFE"
                  "1\xFE\xFF");
    }
}

// With no value buffer only the length is written, 5 for the whole text. An SLONG target gets the
// text converted to the integer 5, and the length is the 4 bytes of an SQLINTEGER.
TEST_F(OutParamTest, NullBufferGetsOnlyTheLengthAndOtherCTypesAreConverted) {
    SQLLEN length = 0;
    BindOutput(SQL_C_CHAR, nullptr, 0, &length);
    host.Control("reply 803b class=0 data=070031FE35FE68656C6C6F");
    EXPECT_EQ(SQLExecute(hstmt), SQL_SUCCESS);
    EXPECT_EQ(length, 5);

    SQLINTEGER number = 0;
    BindOutput(SQL_C_SLONG, &number, 4, &length);
    host.Control("reply 803b class=0 data=070031FE31FE35");
    EXPECT_EQ(SQLExecute(hstmt), SQL_SUCCESS);
    EXPECT_EQ(number, 5);
    EXPECT_EQ(length, 4);

    // A parameter with no buffers at all is not asked for.
    host.Control("record clear");
    BindOutput(SQL_C_CHAR, nullptr, 0, nullptr);
    EXPECT_EQ(SQLExecute(hstmt), SQL_SUCCESS);
    // With neither a buffer nor a length pointer, only the execute request goes out.
    EXPECT_EQ(host.Requests().size(), 1u);
}

// An error reply to the output request fails execute with state R1002.
TEST_F(OutParamTest, FailuresOfTheOutputRequestAreR1001AndR1002) {
    char buffer[8];
    SQLLEN length = 0;
    BindOutput(SQL_C_CHAR, buffer, sizeof buffer, &length);
    host.Control("reply 803b class=2 data=31373032FE647570FE6B657900");
    EXPECT_EQ(SQLExecute(hstmt), SQL_ERROR);
    EXPECT_EQ(StmtState(), "R1002");
}

// The trace of a refused second piece of a number.
class ParamTraceTest : public ParamTest {
protected:
    void SetUp() override {
        ParamTest::SetUp();
        // Starts the driver trace, so the log can be searched below.
        StartTrace();
    }
};

TEST_F(ParamTraceTest, SecondPieceOfAnIntegerIs22003) {
    SQLINTEGER value = 0;
    // Data at execution: execute returns SQL_NEED_DATA, and the value arrives through SQLPutData.
    SQLLEN length = SQL_DATA_AT_EXEC;
    ASSERT_EQ(SQLBindParameter(hstmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &value, 0,
                               &length),
              SQL_SUCCESS);
    ASSERT_EQ(SQLExecute(hstmt), SQL_NEED_DATA);
    SQLPOINTER token = nullptr;
    ASSERT_EQ(SQLParamData(hstmt, &token), SQL_NEED_DATA);
    SQLINTEGER piece = 12;
    ASSERT_EQ(SQLPutData(hstmt, &piece, 4), SQL_SUCCESS);
    // An integer is taken in a single piece: a second piece is refused with 22003. The trace line
    // names state S22003, C type -16 and SQL type 4, which are SQL_C_SLONG and SQL_INTEGER.
    EXPECT_EQ(SQLPutData(hstmt, &piece, 4), SQL_ERROR);
    EXPECT_EQ(StmtState(), "22003");
    EXPECT_NE(Log().find("SendParam: State=S22003 Offset=0x00000002, fCType=-16, SqlType=4, "
                         "Numeric value out of range"),
              std::string::npos);
    auto sent = ValueRequests();
    ASSERT_EQ(sent.size(), 1u);
    // The first piece, 12, still goes as a normal value request with count 2.
    EXPECT_EQ(sent[0], ValueRequest(SQL_INTEGER, 2, "12"));
}

// Each allocation of binding a parameter and of a piece of data at execution too long for the
// send buffer fails in turn: every failure is S1001, the binding made before and the pending
// execution stay, and the same call then goes through.
TEST_F(ParamTest, EachFailedAllocationOfABindingAndOfAPieceIsS1001) {
    SQLLEN length = SQL_DATA_AT_EXEC;
    // Runs the bind with allocations failing one at a time and counts the failures. A single
    // allocation means one failure, and each failure leaves the parameter list empty.
    int failures = testsupport::EachAllocationFailing([&](int n) {
        // Under data at execution the value pointer is the token SQLParamData hands back, so 1
        // serves as a marker.
        SQLRETURN rc = SQLBindParameter(hstmt, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_LONGVARCHAR, 0,
                                        0, reinterpret_cast<SQLPOINTER>(1), 0, &length);
        if (rc == SQL_SUCCESS) return true;
        EXPECT_EQ(rc, SQL_ERROR) << n;
        EXPECT_EQ(StmtState(), "S1001") << n;
        EXPECT_EQ(stmt->lpParamHead, nullptr) << n;
        return false;
    });
    EXPECT_EQ(failures, 1);
    ASSERT_EQ(SQLExecute(hstmt), SQL_NEED_DATA);
    SQLPOINTER token = nullptr;
    ASSERT_EQ(SQLParamData(hstmt, &token), SQL_NEED_DATA);
    // 3000 bytes is longer than the send buffer, so SQLPutData must allocate for the piece.
    const std::string piece(3000, 'p');
    const uint32_t sendBufSize = dbc->SendBufSize;
    const long blocks = HeapBlocksInUse();
    // While the piece's allocation fails, the send buffer keeps its size, no heap block is left
    // over and the pending data-at-exec row stays. A retry can therefore succeed.
    failures = testsupport::EachAllocationFailing([&](int n) {
        SQLRETURN rc =
            SQLPutData(hstmt, const_cast<char*>(piece.data()), static_cast<SQLLEN>(piece.size()));
        if (rc == SQL_SUCCESS) return true;
        EXPECT_EQ(rc, SQL_ERROR) << n;
        EXPECT_EQ(StmtState(), "S1001") << n;
        EXPECT_EQ(dbc->SendBufSize, sendBufSize) << n;
        EXPECT_EQ(HeapBlocksInUse(), blocks) << n;
        EXPECT_NE(stmt->DataAtExecRow, 0) << n;
        return false;
    });
    EXPECT_EQ(failures, 1);
    // The final SQLParamData sends the piece as one value request with count 3000.
    ASSERT_EQ(SQLParamData(hstmt, &token), SQL_SUCCESS) << StmtState();
    auto sent = ValueRequests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], ValueRequest(SQL_LONGVARCHAR, 3000, piece));
}

// A hexadecimal value too long for the stack is decoded into a heap buffer: each allocation of
// the execute failing in turn is S1001, and the value goes whole once nothing fails.
TEST_F(ParamTest, EachFailedAllocationOfALongHexValueIsS1001) {
    // 1200 'A' digits decode to 600 bytes of AA, which is past the stack buffer, so execute
    // allocates on the heap.
    std::string digits(1200, 'A');  // 600 bytes decoded
    SQLLEN length = SQL_NTS;
    ASSERT_EQ(SQLBindParameter(hstmt, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_LONGVARBINARY, 0, 0,
                               digits.data(), 0, &length),
              SQL_SUCCESS);
    int failures = testsupport::EachAllocationFailing([&](int n) {
        SQLRETURN rc = SQLExecute(hstmt);
        if (rc == SQL_SUCCESS) return true;
        EXPECT_EQ(rc, SQL_ERROR) << n;
        EXPECT_EQ(StmtState(), "S1001") << n;
        return false;
    });
    EXPECT_GE(failures, 1);
    auto sent = ValueRequests();
    // The last value request recorded is the one from the run with no failing allocation.
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(Hex(sent.back()),
              Hex(ValueRequest(SQL_LONGVARBINARY, 600, std::string(600, '\xAA'))));
}

}  // namespace
