// drvprobe as a user runs it: the built program, through the real driver manager and the
// driver, against velmhost with a private ODBC configuration. Its whole standard output is
// compared, since that output is all the program is for.
#include "tests/support/hex.h"
#include "tests/support/host_emulator.h"
#include "tests/support/odbc_env.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

namespace {

using testing::HasSubstr;
using testing::Not;
using testsupport::HostEmulator;
using testsupport::OdbcEnvironment;
using testsupport::RunProgram;
using testsupport::RunResult;

// Both paths sit under the build's VELM_BIN_DIR. The 32-bit tests check drvprobe32 with access()
// before running it, because it may not be built.
std::string Probe() { return std::string(VELM_BIN_DIR) + "/drvprobe"; }
std::string Probe32() { return std::string(VELM_BIN_DIR) + "/drvprobe32"; }

// Written out here rather than taken from the program, so a changed byte shows.
const std::string kUsage =
    "\nUsage: drvprobe -v -p [-d \"DSN\" | -c \"CONSTR\"] -s \"SQL statement\"\n"
    "\n"
    "where -v        - Verbose output.\n"
    "where -p        - Driver and database properties.\n"
    "where -e        - Two concurrent connections on two environments.\n"
    "      -d DSN    - ODBC Data Source Name (USER or SYSTEM).\n"
    "      -c CONSTR - A full connection string using the format\n"
    "           \"System=sss;Account=aaa;UID=uuu;PWD=ppp;{Logoption=[1|2|3]}\"\n"
    "                   sss=system name in winwkz.ini\n"
    "                   aaa=Velmora account name\n"
    "                   uuu=Database userid\n"
    "                   ppp=User password\n"
    "                   lll=Host logging option\n";

// This is what -p prints for database DEMO, which the fixture's host serves. Without -v there are
// no Connected/Disconnected lines around it.
const std::string kProperties =
    "Driver name        : 'QVLSQL32.DLL'\n"
    "Driver version     : '2.05.0500'\n"
    "Driver ODBC version: '02.50'\n"
    "\n"
    "Database name      : 'DEMO'\n"
    "DBMS name          : 'Velmora'\n"
    "DBMS version       : '27.00.0000'\n";

struct UsageCase {
    const char* name;
    std::vector<std::string> args;
};

// Names the case in test reports (a skipped case prints its parameter).
void PrintTo(const UsageCase& c, std::ostream* out) { *out << c.name; }

// Each case must end in the usage text. Examples: no arguments, -h, an unknown letter, a -d value
// that begins with a minus or blank, -c after -d, or -d with no -s.
const UsageCase kUsageCases[] = {
    {"NoArguments", {}},
    {"UnknownLetter", {"-x"}},
    {"Help", {"-h"}},
    {"ValueStartingWithAMinus", {"-d", "-s", "select 1"}},
    {"ValueStartingWithABlank", {"-dVelmDemo", "-s", " drop table t"}},
    {"ConnectionStringAfterDsn", {"-dVelmDemo", "-cSystem=DEMO", "-sselect 1"}},
    {"NoStatement", {"-dVelmDemo"}},
};

class UsageTest : public testing::TestWithParam<UsageCase> {};

// The usage text is not a failure, so the exit code is still 0. The ASSERT on spawnError stops a
// run that never started before its empty output is compared.
TEST_P(UsageTest, PrintsTheUsageTextByteForByteAndEndsWithZero) {
    RunResult r = RunProgram(Probe(), GetParam().args);
    ASSERT_EQ(r.spawnError, 0);
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.exitCode, 0);
}

// The same from the 32-bit build, which needs a machine that runs 32-bit programs.
TEST_P(UsageTest, The32BitBuildPrintsTheSame) {
    if (access(Probe32().c_str(), X_OK) != 0) GTEST_SKIP() << "drvprobe32 is not built here";
    RunResult r = RunProgram(Probe32(), GetParam().args);
    // ENOEXEC from the spawn means the kernel refused the 32-bit program. That is a property of
    // the machine, so the test skips rather than fails.
    if (r.spawnError == ENOEXEC) GTEST_SKIP() << "this machine cannot run 32-bit programs";
    ASSERT_EQ(r.spawnError, 0);
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.exitCode, 0);
}

// The generator turns each case name into the test name suffix. gtest allows only letters, digits
// and underscores there, so the case names in kUsageCases keep to those.
INSTANTIATE_TEST_SUITE_P(Cases, UsageTest, testing::ValuesIn(kUsageCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Each test gets a fresh folder, a host emulator that serves DEMO from that folder for users demo
// and scott, and an ODBC configuration aimed at the emulator's port. Members are built in
// declaration order, so dir must precede host and host must precede odbc.
class DrvprobeTest : public testing::Test {
protected:
    // EXPECT rather than ASSERT lets the output be returned and compared even after a bad exit.
    // Every run here, including connect failures and SQL errors, is expected to exit 0, with
    // stderr shown when it does not.
    RunResult Probe(std::vector<std::string> args) {
        RunResult r = RunProgram(::Probe(), args);
        EXPECT_EQ(r.spawnError, 0);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return r;
    }
    // A statement through the data source, as user demo.
    std::string Sql(const std::string& sql) {
        return Probe({"-d", "VelmDemo", "-u", "demo,demo", "-s", sql}).out;
    }

    testsupport::TempDir dir;
    HostEmulator host{
        {"--user", "demo:demo", "--user", "scott:tiger", "--database", "DEMO=" + dir / "demo.db"}};
    OdbcEnvironment odbc{host.port()};
};

TEST_F(DrvprobeTest, PropertiesThroughADataSourceAndAConnectionString) {
    // Joined and separate option values, a DSN or a connection string: all three give the same
    // properties.
    EXPECT_EQ(Probe({"-p", "-dVelmDemo", "-u", "demo,demo"}).out, kProperties);
    EXPECT_EQ(Probe({"-p", "-d", "VelmDemo", "-udemo,demo"}).out, kProperties);
    EXPECT_EQ(Probe({"-p", "-c", "System=DEMO;UID=demo;PWD=demo"}).out, kProperties);
    // -p wins over a statement, which is then not run.
    EXPECT_EQ(Probe({"-p", "-dVelmDemo", "-udemo,demo", "-s", "create table never (a int)"}).out,
              kProperties);
    // Creating the table now succeeds, which shows the -p run above never executed its statement.
    EXPECT_EQ(Sql("create table never (a int)"), "Table created.\n");
}

TEST_F(DrvprobeTest, RowCountMessagesByStatementClass) {
    EXPECT_EQ(Sql("Create Table t (id integer, name varchar(10))"), "Table created.\n");
    // Three value tuples give 3. The UPDATE matches ids 2 and 3, and a DELETE that matches nothing
    // still prints its message with 0.
    EXPECT_EQ(Sql("insert INTO t values (1, 'a'), (2, 'b'), (3, 'c')"), "3 Rows inserted.\n");
    EXPECT_EQ(Sql("UPDATE t set name = 'x' where id > 1"), "2 Rows updated.\n");
    EXPECT_EQ(Sql("delete from t where id = 1"), "1 Rows deleted.\n");
    EXPECT_EQ(Sql("delete from t where id = 99"), "0 Rows deleted.\n");
    // A statement of no class runs and says nothing.
    EXPECT_EQ(Sql("create index ix on t (id)"), "");
    EXPECT_EQ(Sql("drop table t"), "Table dropped.\n");
}

// The leading .* absorbs whatever the host puts before the message text. Parentheses in the echoed
// statement are escaped for the regex.
TEST_F(DrvprobeTest, HostErrorsAreShownWithTheirState) {
    EXPECT_THAT(Sql("selec 1"),
                testing::MatchesRegex("SQL_ERROR: SQLState='37000'\n"
                                      "           Message ='.*near \"selec\": syntax error'\n"
                                      "Unable to execute statement 'selec 1'\n"));
    EXPECT_THAT(Sql("insert into missing values (1)"),
                testing::MatchesRegex("SQL_ERROR: SQLState='S0002'\n"
                                      "           Message ='.*no such table: missing'\n"
                                      "Unable to execute statement 'insert into missing "
                                      "values \\(1\\)'\n"));
}

TEST_F(DrvprobeTest, ConnectFailuresSayUnableToConnect) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* state;
    };
    // An unknown DSN fails in the driver manager with IM002; a wrong password or unknown system
    // fails with 08001.
    const Case cases[] = {
        {"WrongPassword", {"-dVelmDemo", "-udemo,wrong", "-sselect 1"}, "08001"},
        {"UnknownDataSource", {"-dNoSuchSource", "-sselect 1"}, "IM002"},
        {"UnknownSystem", {"-cSystem=NOWHERE;UID=demo;PWD=demo", "-sselect 1"}, "08001"},
    };
    for (const Case& c : cases) {
        std::string out = Probe(c.args).out;
        EXPECT_THAT(out, testing::StartsWith(std::string("SQL_ERROR: SQLState='") + c.state + "'"))
            << c.name;
        // The host's message ends with a quote and a blank line before "Unable to connect.", and
        // the run still exits 0 through Probe.
        EXPECT_THAT(out, testing::EndsWith("'\n\nUnable to connect.\n")) << c.name;
    }
}

TEST_F(DrvprobeTest, PasswordsNeverShowInVerboseOutput) {
    // The -u value is echoed with its password masked, and again as the user id joined to a masked
    // password by a tilde.
    RunResult byDsn = Probe({"-v", "-dVelmDemo", "-u", "scott,tiger", "-p"});
    EXPECT_EQ(byDsn.out,
              "Found Verbose '1'\n"
              "Found DSN 'VelmDemo'\n"
              "Found UserId, argv=scott,********\n"
              "UserId=scott~********\n"
              "Found Properties '1'\n"
              "Connected.\n" +
                  kProperties + "Disconnected.\n");

    RunResult byString = Probe({"-v", "-c", "System=DEMO;UID=scott;PWD=tiger", "-p"});
    EXPECT_THAT(byString.out, HasSubstr("Found CONSTR 'System=DEMO;UID=scott;PWD=********'\n"));
    EXPECT_THAT(byString.out, HasSubstr("Connected.\n"));
    // Both streams are searched, so a password leaked to stderr also fails.
    EXPECT_THAT(byString.out + byString.err, Not(HasSubstr("tiger")));
    // Nor in the driver's trace log of those connects.
    EXPECT_THAT(testsupport::ReadFile(odbc.LogFile()), Not(HasSubstr("tiger")));
}

TEST_F(DrvprobeTest, VerboseRunReportsEachStep) {
    std::string out =
        Probe({"-v", "-dVelmDemo", "-udemo,demo", "-s", "create table v (a int)"}).out;
    // The statement handle's address changes per run, so only its hex form is matched. The mask is
    // matched as one or more stars.
    EXPECT_THAT(out, testing::MatchesRegex("Found Verbose '1'\n"
                                           "Found DSN 'VelmDemo'\n"
                                           "Found UserId, argv=demo,\\*+\n"
                                           "UserId=demo~\\*+\n"
                                           "Found SQL statement 'create table v \\(a int\\)'\n"
                                           "Connected.\n"
                                           "Statement handle allocated 0x[0-9a-f]+\n"
                                           "Table created.\n"
                                           "Disconnected.\n"));
}

TEST_F(DrvprobeTest, TwoEnvironmentsEachRunTheStatement) {
    ASSERT_EQ(Sql("create table e (a int)"), "Table created.\n");
    std::string out =
        Probe({"-v", "-e", "-dVelmDemo", "-udemo,demo", "-s", "insert into e values (1)"}).out;
    // With -e, each slot connects and runs the statement in turn, and both disconnect only after
    // both have run.
    EXPECT_THAT(out, testing::MatchesRegex("Found Verbose '1'\n"
                                           "Found 'Environments '2'\n"
                                           "(.|\n)*"
                                           "Connected.\n"
                                           "Statement handle allocated 0x[0-9a-f]+\n"
                                           "1 Rows inserted.\n"
                                           "Connected.\n"
                                           "Statement handle allocated 0x[0-9a-f]+\n"
                                           "1 Rows inserted.\n"
                                           "Disconnected.\n"
                                           "Disconnected.\n"));
    // Two deleted rows confirm that both slots' inserts were kept.
    EXPECT_EQ(Sql("delete from e"), "2 Rows deleted.\n");

    // With -p only the first slot connects.
    RunResult props = Probe({"-e", "-p", "-dVelmDemo", "-udemo,demo"});
    // Without -v, the properties appearing exactly once show that the second slot did not print
    // them.
    EXPECT_EQ(props.out, kProperties);
}

TEST_F(DrvprobeTest, AFailedSlotLetsTheNextOneRun) {
    ASSERT_EQ(Sql("create table once (a int primary key)"), "Table created.\n");
    // The second insert of the same key fails; the first slot's count stands.
    std::string out =
        Probe({"-e", "-dVelmDemo", "-udemo,demo", "-s", "insert into once values (1)"}).out;
    // The output begins with the first slot's count. The second slot's duplicate key shows as
    // 23000 with no "Unable to connect", since its connect succeeded.
    EXPECT_THAT(out, testing::MatchesRegex("1 Rows inserted.\n"
                                           "SQL_ERROR: SQLState='23000'\n"
                                           "           Message ='.*'\n"
                                           "Unable to execute statement 'insert into once values "
                                           "\\(1\\)'\n"));
}

TEST_F(DrvprobeTest, ListsRowsUnderTheirHeadings) {
    ASSERT_EQ(Sql("create table l (id integer, name varchar(10))"), "Table created.\n");
    ASSERT_EQ(Sql("insert into l values (1, 'abc'), (2, NULL)"), "2 Rows inserted.\n");
    // INTEGER is 11 wide, VARCHAR(10) 10; a NULL is blanks over its whole cell.
    EXPECT_EQ(Sql("select id, name from l order by id"),
              "\n"
              "id......... name...... \n"
              "1           abc        \n"
              "2                      \n"
              "2 Rows Listed.\n");
    // An empty result still prints the heading line and a count of 0.
    EXPECT_EQ(Sql("select id from l where id > 5"), "\nid......... \n0 Rows Listed.\n");
}

TEST_F(DrvprobeTest, CellsFollowTheDisplaySizeUpTo511) {
    ASSERT_EQ(Sql("create table w (code varchar(4), wide varchar(600))"), "Table created.\n");
    // The host keeps all six characters of 'abcdef' despite varchar(4). The cell later cuts the
    // value to 4 by display size.
    ASSERT_EQ(Sql("insert into w values ('abcdef', printf('%.600c', 'x'))"), "1 Rows inserted.\n");
    // The wide value arrives truncated to what the 511-byte buffer holds (510 characters and
    // its terminator), which is no failure; the cell stays 511 wide.
    EXPECT_EQ(Sql("select code, wide from w"), "\ncode wide" + std::string(507, '.') + " \n" +
                                                   "abcd " + std::string(510, 'x') + "  \n" +
                                                   "1 Rows Listed.\n");
}

// A display size below zero (a precision the host sent negative) must not write before the
// line: the cell is empty, the blank after it stays.
TEST_F(DrvprobeTest, ANegativeDisplaySizeGivesAnEmptyCell) {
    // This builds a canned reply: a byte 7, a zero, then zero-terminated text fields. After "0"
    // and "2" come two 12-field column descriptions, NEG with -5 where ID has 10.
    std::string prepare;
    prepare += static_cast<char>(7);
    prepare += '\0';
    auto field = [&](const std::string& text) {
        prepare += text;
        prepare += '\0';
    };
    field("0");
    field("2");
    for (const char* f : {"1", "", "", "NEG", "NEG", "12", "-5", "0", "0", "0", "0", "0"}) field(f);
    for (const char* f : {"2", "", "", "ID", "ID", "4", "10", "0", "0", "0", "0", "0"}) field(f);
    // The same reply is given to two request codes.
    host.Answer(0x8022, prepare);
    host.Answer(0x8020, prepare);
    host.Control("reply 8027 class=0");
    using namespace std::string_literals;
    // One row in the counted form: ("abc", "1").
    host.Answer(0x8039,
                "\x07\x00"
                "1\xFE"
                "3\xFE"
                "abc\x01"
                "1\xFE"
                "1\x01\x02"s);
    host.Answer(0x8039,
                "\x07\x00"
                "0\xFE"s,
                3);
    // NEG's cell is empty, so each line starts with its separator blank, and its value "abc" never
    // shows. ID's cell is 11 wide.
    EXPECT_EQ(Sql("select neg, id from anything"),
              "\n"
              " ID......... \n"
              " 1           \n"
              "1 Rows Listed.\n");
}

// The 32-bit build cannot load the 64-bit driver that both registrations name here: it fails
// in the driver manager and says so, like any connect failure.
TEST_F(DrvprobeTest, The32BitBuildReportsADriverItCannotLoad) {
    if (access(Probe32().c_str(), X_OK) != 0) GTEST_SKIP() << "drvprobe32 is not built here";
    // Both the DSN and the connection string are tried. A skip on the first iteration ends the
    // whole test.
    for (const char* target : {"-dVelmDemo", "-cSystem=DEMO;UID=demo;PWD=demo"}) {
        RunResult r = RunProgram(Probe32(), {target, "-udemo,demo", "-sselect 1"});
        if (r.spawnError == ENOEXEC) GTEST_SKIP() << "this machine cannot run 32-bit programs";
        ASSERT_EQ(r.spawnError, 0);
        EXPECT_THAT(r.out, testing::StartsWith("SQL_ERROR: SQLState='"));
        // The failure is reported like any connect failure, and the exit code stays 0.
        EXPECT_THAT(r.out, testing::EndsWith("\nUnable to connect.\n"));
        EXPECT_EQ(r.exitCode, 0);
    }
}

}  // namespace
