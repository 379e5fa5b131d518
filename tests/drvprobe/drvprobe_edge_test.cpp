// drvprobe's paths that the ordinary runs never take: a fetch or a value that fails in the middle
// of a listing, a statement the host answers with a warning, the widest result a column count
// can describe, and the passwords of every run in the output and in the driver's trace log.
// The host's replies are forced through velmhost's control port where no statement could
// produce them.
#include "tests/support/hex.h"
#include "tests/support/host_emulator.h"
#include "tests/support/odbc_env.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::string_literals;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing::Not;
using testsupport::HostEmulator;
using testsupport::OdbcEnvironment;
using testsupport::RunProgram;
using testsupport::RunResult;

// Runs the built drvprobe to its end with both output streams captured.
RunResult RunProbe(const std::vector<std::string>& args) {
    return RunProgram(std::string(VELM_BIN_DIR) + "/drvprobe", args);
}

// A host error reply's data: the number, 0xFE, the message, NUL.
std::string HostError(const std::string& number, const std::string& message) {
    return number + "\xFE" + message + '\0';
}

// A prepare reply on plan 7 for `columns` VARCHAR(1) result columns named C, no parameters.
std::string PrepareReply(int columns) {
    std::string reply = "\x07\x00"s;
    auto field = [&reply](const std::string& text) {
        reply += text;
        reply += '\0';
    };
    field("0");
    field(std::to_string(columns));
    for (int i = 1; i <= columns; ++i)
        for (const std::string& f :
             {std::to_string(i), ""s, ""s, "C"s, "C"s, "12"s, "1"s, "0"s, "0"s, "0"s, "0"s, "0"s})
            field(f);
    return reply;
}

class DrvprobeEdgeTest : public testing::Test {
protected:
    RunResult Probe(const std::vector<std::string>& args) {
        RunResult r = RunProbe(args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return r;
    }
    std::string Sql(const std::string& sql) {
        return Probe({"-dVelmDemo", "-udemo,demo", "-s", sql}).out;
    }

    testsupport::TempDir dir;
    HostEmulator host{
        {"--user", "demo:demo", "--user", "scott:tiger", "--database", "DEMO=" + dir / "demo.db"}};
    OdbcEnvironment odbc{host.port()};
};

// A fetch that fails after the first row: the rows so far and the diagnostic, no count line; the
// second slot of -e is not held back by the first one's failure.
TEST_F(DrvprobeEdgeTest, AFailedFetchEndsTheListingWithoutItsCount) {
    ASSERT_EQ(Sql("create table f (id integer)"), "Table created.\n");
    ASSERT_EQ(Sql("insert into f values (1), (2)"), "2 Rows inserted.\n");
    // The first slot's first fetch gets one row and no end, its second fetch an error.
    host.Answer(0x8039,
                "\x01\x00"
                "1\xFE"
                "1\xFE"
                "1\x01"
                "\x02"s);
    host.Answer(0x8039, HostError("1702", "fetch broke"), 2);
    EXPECT_THAT(Probe({"-e", "-dVelmDemo", "-udemo,demo", "-s", "select id from f"}).out,
                MatchesRegex("\nid......... \n"
                             "1           \n"
                             "SQL_ERROR: SQLState='[0-9A-Z]{5}'\n"
                             "           Message ='[^\n]*fetch broke'\n"
                             "\nid......... \n"
                             "1           \n"
                             "2           \n"
                             "2 Rows Listed.\n"));
}

// A value that cannot be given as text in the 511-byte buffer (an integer of 600 digits) is a
// failure of SQLGetData: the cells before it stand, then the diagnostic and the error line, and
// the listing ends without its count.
TEST_F(DrvprobeEdgeTest, AFailedValueEndsTheListingWithTheErrorLine) {
    std::string prepare = "\x07\x00"s;
    auto field = [&prepare](const std::string& text) {
        prepare += text;
        prepare += '\0';
    };
    field("0");
    field("2");
    for (const char* f : {"1", "", "", "A", "A", "12", "3", "0", "0", "0", "0", "0"}) field(f);
    for (const char* f : {"2", "", "", "N", "N", "4", "10", "0", "0", "0", "0", "0"}) field(f);
    host.Answer(0x8022, prepare);
    host.Answer(0x8020, prepare);
    host.Control("reply 8027 class=0");
    std::string digits(600, '7');
    host.Answer(0x8039,
                "\x07\x00"
                "1\xFE"
                "1\xFE"
                "x\x01"
                "600\xFE"s +
                    digits + "\x01\x02"s);
    host.Answer(0x8039,
                "\x07\x00"
                "0\xFE"s,
                3);
    EXPECT_THAT(Sql("select a, n from anything"), MatchesRegex("\nA.. N.......... \n"
                                                               "x   SQL_ERROR: SQLState='22003'\n"
                                                               "           Message ='[^\n]*'\n"
                                                               "SQLGetData returned error.\n"));
}

// Only SQL_SUCCESS counts for the statement: a warning from the host is shown, the statement is
// dropped at once and the final close does not drop it again.
TEST_F(DrvprobeEdgeTest, AStatementAnsweredWithAWarningIsDroppedOnce) {
    ASSERT_EQ(Sql("create table w (a int)"), "Table created.\n");
    host.Control("record clear");
    host.Control("record on");
    host.Answer(0x8027, HostError("1703", "mind the gap"), 1);
    EXPECT_THAT(Sql("insert into w values (1)"),
                MatchesRegex("SQL_ERROR: SQLState='[0-9A-Z]{5}'\n"
                             "           Message ='[^\n]*mind the gap'\n"
                             "Unable to execute statement 'insert into w values \\(1\\)'\n"));
    int drops = 0;
    for (const testsupport::RecordedRequest& r : host.Requests())
        if (r.function == 0x806D || r.function == 0x802C) ++drops;
    EXPECT_EQ(drops, 1);
}

// The widest result a column count can describe: 32767 columns. Every cell of the row is
// printed and the count line follows; the column loop must not run past the last column.
TEST_F(DrvprobeEdgeTest, ListsAResultOfThe32767ColumnsACountCanHold) {
    constexpr int kColumns = 32767;
    std::string prepare = PrepareReply(kColumns);
    host.Answer(0x8022, prepare);
    host.Answer(0x8020, prepare);
    host.Control("reply 8027 class=0");
    std::string row =
        "\x07\x00"
        "1\xFE"s;
    for (int i = 0; i < kColumns; ++i)
        row +=
            "1\xFE"
            "a\x01"s;
    row += '\x02';
    host.Answer(0x8039, row);
    host.Answer(0x8039,
                "\x07\x00"
                "0\xFE"s,
                3);

    std::string out = Sql("select everything from wide");
    std::string expected = "\n";
    for (int i = 0; i < kColumns; ++i) expected += "C ";
    expected += "\n";
    for (int i = 0; i < kColumns; ++i) expected += "a ";
    expected += "\n1 Rows Listed.\n";
    EXPECT_EQ(out.size(), expected.size());
    EXPECT_TRUE(out == expected) << out.substr(out.size() > 300 ? out.size() - 300 : 0);
}

// No password in the clear, in any line the run prints or the driver traces: the -u password
// on a connect that succeeds and on one that fails, both passwords of a -c string in any
// letter case, and the passwords of the host's "name,password" in a -c user id or account,
// whose names stay readable. The trace log is cleared at each load of the driver, so each
// case reads its own.
TEST_F(DrvprobeEdgeTest, PasswordsStayMaskedInOutputAndTrace) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> secrets;
        std::vector<std::string> shown;  // in the output and in the trace
    };
    const Case cases[] = {
        {"UserPasswordAccepted",
         {"-v", "-dVelmDemo", "-u", "scott,tiger", "-sselect 1"},
         {"tiger"},
         {}},
        {"UserPasswordRefused",
         {"-v", "-dVelmDemo", "-udemo,tigress", "-sselect 1"},
         {"tigress"},
         {}},
        {"StringPasswords",
         {"-v", "-c", "System=DEMO;UID=scott;pwd=tiger;Account=acc;ACCPSWD=lion", "-p"},
         {"tiger", "lion"},
         {}},
        {"StringPasswordRefused",
         {"-v", "-cSystem=DEMO;UID=demo;PWD=panther;AccPswd=puma", "-sselect 1"},
         {"panther", "puma"},
         {}},
        {"LogonPasswordsAccepted",
         {"-v", "-c", "System=DEMO;UID=scott,tiger;Account=acct,secret2", "-p"},
         {"tiger", "secret2"},
         {"UID=scott,********;Account=acct,********"}},
        {"LogonPasswordRefused",
         {"-v", "-cSystem=DEMO;uid=demo,secret;ACCOUNT=acct,secret2", "-sselect 1"},
         {"secret"},
         {"uid=demo,********;ACCOUNT=acct,********"}},
    };
    for (const Case& c : cases) {
        RunResult r = Probe(c.args);
        std::string trace = testsupport::ReadFile(odbc.LogFile());
        EXPECT_THAT(r.out, HasSubstr("********")) << c.name;
        EXPECT_THAT(trace, HasSubstr("********")) << c.name;
        for (const std::string& secret : c.secrets) {
            EXPECT_THAT(r.out + r.err, Not(HasSubstr(secret))) << c.name;
            EXPECT_THAT(trace, Not(HasSubstr(secret))) << c.name;
        }
        for (const std::string& text : c.shown) {
            EXPECT_THAT(r.out, HasSubstr(text)) << c.name;
            EXPECT_THAT(trace, HasSubstr(text)) << c.name;
        }
    }
}

}  // namespace
