// drvprobe's command line, cells and messages, without a driver manager.
#include "probe/probe_core.h"

#include <sql.h>
#include <sqlext.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace drvprobe {
namespace {

// argv[0] is prepended, as a shell would pass it. The options hold pointers into the argument
// strings, which are literals or strings owned by the caller, so they outlive this vector.
ParseResult Parse(std::vector<const char*> args) {
    args.insert(args.begin(), "drvprobe");
    return ParseArgs(static_cast<int>(args.size()), args.data());
}

struct ParseCase {
    const char* name;
    std::vector<const char*> args;
    ParseOutcome outcome;
    // On either side, null maps to "(none)", so an expected absence compares equal and reads
    // plainly in a failure.
    const char* dsn;  // expected on kRun; null: not given
    const char* sql;
};

class ParseArgsTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseArgsTest, ReadsTheCommandLine) {
    const ParseCase& c = GetParam();
    ParseResult r = Parse(c.args);
    ASSERT_EQ(r.outcome, c.outcome);
    // Only a kRun result carries options worth checking.
    if (c.outcome != ParseOutcome::kRun) return;
    EXPECT_STREQ(r.options.dsn ? r.options.dsn : "(none)", c.dsn ? c.dsn : "(none)");
    EXPECT_STREQ(r.options.sql ? r.options.sql : "(none)", c.sql ? c.sql : "(none)");
}

// Anything short of a DSN or connection string with a statement gives kUsage. Exceptions: -p needs
// no statement, and plain words without a minus are ignored.
const ParseCase kParseCases[] = {
    {"NoArguments", {}, ParseOutcome::kUsage, nullptr, nullptr},
    {"ValueJoined", {"-dX", "-sselect 1"}, ParseOutcome::kRun, "X", "select 1"},
    {"ValueSeparate", {"-d", "X", "-s", "select 1"}, ParseOutcome::kRun, "X", "select 1"},
    // The value of -d would begin with a minus sign.
    {"DsnFollowedByOption", {"-d", "-s", "select 1"}, ParseOutcome::kUsage, nullptr, nullptr},
    {"ValueMissingAtEnd", {"-s", "select 1", "-d"}, ParseOutcome::kUsage, nullptr, nullptr},
    {"ConnStrAfterDsn",
     {"-dX", "-cSystem=A", "-sselect 1"},
     ParseOutcome::kUsage,
     nullptr,
     nullptr},
    {"DsnAfterConnStr",
     {"-cSystem=A", "-dX", "-sselect 1"},
     ParseOutcome::kUsage,
     nullptr,
     nullptr},
    {"StatementWithParenthesis", {"-dX", "-s(select 1)"}, ParseOutcome::kUsage, nullptr, nullptr},
    {"StatementWithBlank", {"-dX", "-s", " drop table t"}, ParseOutcome::kUsage, nullptr, nullptr},
    {"DsnWithoutStatement", {"-dX"}, ParseOutcome::kUsage, nullptr, nullptr},
    {"StatementWithoutConnection", {"-sselect 1"}, ParseOutcome::kUsage, nullptr, nullptr},
    {"PropertiesNeedNoStatement", {"-p", "-dX"}, ParseOutcome::kRun, "X", nullptr},
    {"PropertiesStillNeedAConnection", {"-p"}, ParseOutcome::kUsage, nullptr, nullptr},
    {"HelpLetter", {"-dX", "-sselect 1", "-h"}, ParseOutcome::kUsage, nullptr, nullptr},
    {"QuestionMark", {"-?"}, ParseOutcome::kUsage, nullptr, nullptr},
    {"UnknownLetter", {"-x"}, ParseOutcome::kUsage, nullptr, nullptr},
    {"OptionLettersAreCaseSensitive",
     {"-D", "X", "-sselect 1"},
     ParseOutcome::kUsage,
     nullptr,
     nullptr},
    {"LoneMinus", {"-", "-dX", "-sselect 1"}, ParseOutcome::kUsage, nullptr, nullptr},
    {"PlainWordsAreSkipped",
     {"stray", "-dX", "word", "-sselect 1"},
     ParseOutcome::kRun,
     "X",
     "select 1"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ParseArgsTest, testing::ValuesIn(kParseCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ParseArgs, SplitsUserAtTheFirstComma) {
    // The split happens at the first comma only, so "scott,ti,ger" gives user scott and password
    // "ti,ger".
    ParseResult both = Parse({"-dX", "-u", "scott,ti,ger", "-sselect 1"});
    ASSERT_EQ(both.outcome, ParseOutcome::kRun);
    EXPECT_EQ(both.options.userId, "scott");
    ASSERT_TRUE(both.options.password);
    EXPECT_EQ(*both.options.password, "ti,ger");

    ParseResult alone = Parse({"-dX", "-uscott", "-sselect 1"});
    EXPECT_EQ(alone.options.userId, "scott");
    EXPECT_FALSE(alone.options.password);  // SQLConnect gets a null password
}

TEST(ParseArgs, VerboseReportsLaterOptionsWithPasswordsMasked) {
    // -s comes before -v, so it is not reported. Each option after -v adds its own line, and -e
    // sets two environments.
    ParseResult r = Parse({"-sselect 1", "-v", "-dX", "-u", "scott,tiger", "-p", "-e"});
    EXPECT_EQ(r.output,
              "Found Verbose '1'\n"
              "Found DSN 'X'\n"
              "Found UserId, argv=scott,********\n"
              "UserId=scott~********\n"
              "Found Properties '1'\n"
              "Found 'Environments '2'\n");
    EXPECT_EQ(r.options.envCount, 2);
}

TEST(ParseArgs, VerboseMasksAPasswordNotGivenAndConnectionStringPasswords) {
    ParseResult user = Parse({"-v", "-dX", "-uscott", "-sselect 1"});
    // Even a missing password is shown as ********, so the output never reveals whether one was
    // given.
    EXPECT_NE(user.output.find("Found UserId, argv=scott\nUserId=scott~********\n"),
              std::string::npos)
        << user.output;

    ParseResult conn = Parse({"-v", "-cSystem=S;uid=u;pwd=tiger;AccPswd=lion", "-sselect 1"});
    // Password keys are matched in any letter case: both pwd and AccPswd are masked.
    EXPECT_NE(conn.output.find("Found CONSTR 'System=S;uid=u;pwd=********;AccPswd=********'\n"),
              std::string::npos)
        << conn.output;
    EXPECT_EQ(conn.output.find("tiger"), std::string::npos);
    EXPECT_EQ(conn.output.find("lion"), std::string::npos);

    // The host's "name,password" in a user id or an account keeps only its name.
    ParseResult logon =
        Parse({"-v", "-cSystem=S;UID=demo,secret;account=acct,secret2", "-sselect 1"});
    EXPECT_NE(
        logon.output.find("Found CONSTR 'System=S;UID=demo,********;account=acct,********'\n"),
        std::string::npos)
        << logon.output;
    EXPECT_EQ(logon.output.find("secret"), std::string::npos);
    // Masking touches only the echoed text. The connection string passed on keeps its passwords.
    EXPECT_STREQ(logon.options.connStr, "System=S;UID=demo,secret;account=acct,secret2");
}

TEST(ParseArgs, RefusesAConnectionStringThatWouldOverrunItsBuffer) {
    // "System=" is 7 bytes, so fits is exactly MaxConnStrValue() long. After the 28-byte
    // "DRIVER=VelmSQL Driver 64bit;" prefix, the string fills kConnStrInSize - 1 bytes, leaving
    // room for the terminator.
    std::string fits = "System=" + std::string(MaxConnStrValue() - 7, 'a');
    ParseResult ok = Parse({"-p", "-c", fits.c_str()});
    EXPECT_EQ(ok.outcome, ParseOutcome::kRun);
    std::optional<std::string> in = ConnectionStringIn(fits);
    ASSERT_TRUE(in);
    EXPECT_EQ(in->size(), kConnStrInSize - 1);
    EXPECT_EQ(in->substr(0, 29), "DRIVER=VelmSQL Driver 64bit;S");

    std::string longer = fits + "a";
    // One byte more is refused outright rather than cut, and the output says "too long".
    ParseResult refused = Parse({"-p", "-c", longer.c_str()});
    EXPECT_EQ(refused.outcome, ParseOutcome::kRefused);
    EXPECT_NE(refused.output.find("too long"), std::string::npos);
}

TEST(ClassifyStatement, ByCaseInsensitivePrefixInOrder) {
    struct Case {
        const char* sql;
        StatementClass expected;
    };
    // Classes are matched by prefix. "DELETE t" and "INSERT" fall short of the full "delete
    // from"/"insert into" prefixes, so they get kNone.
    const Case cases[] = {
        {"CREATE TABLE t (a int)", StatementClass::kCreate},
        {"drop table t", StatementClass::kDrop},
        {"Insert Into t values (1)", StatementClass::kInsert},
        {"uPdAtE t set a = 1", StatementClass::kUpdate},
        {"delete from t", StatementClass::kDelete},
        {"CREATE INDEX i ON t (a)", StatementClass::kNone},
        {"DELETE t", StatementClass::kNone},  // needs the FROM
        {"INSERT", StatementClass::kNone},    // shorter than the prefix
        {"select * from t", StatementClass::kNone},
    };
    for (const Case& c : cases) EXPECT_EQ(ClassifyStatement(c.sql), c.expected) << c.sql;
}

TEST(RowCountMessage, OnePerClass) {
    EXPECT_EQ(RowCountMessage(StatementClass::kCreate, 0), "Table created.\n");
    EXPECT_EQ(RowCountMessage(StatementClass::kDrop, 0), "Table dropped.\n");
    EXPECT_EQ(RowCountMessage(StatementClass::kInsert, 3), "3 Rows inserted.\n");
    EXPECT_EQ(RowCountMessage(StatementClass::kUpdate, 12), "12 Rows updated.\n");
    EXPECT_EQ(RowCountMessage(StatementClass::kDelete, 0), "0 Rows deleted.\n");
    // kNone prints nothing, whatever the count.
    EXPECT_EQ(RowCountMessage(StatementClass::kNone, 5), "");
}

TEST(Cells, WidthIsTheDisplaySizeKeptWithinTheLine) {
    struct Case {
        int64_t displaySize;
        size_t width;
    };
    // The display size is clamped to 0..511. INT64_MIN clamps to 0 without overflowing.
    const Case cases[] = {{4, 4},       {0, 0},  {511, 511},    {512, 511},
                          {70000, 511}, {-5, 0}, {INT64_MIN, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(CellWidth(c.displaySize), c.width) << c.displaySize;
        // Every heading is its cell width plus the one separator blank.
        EXPECT_EQ(HeadingCell("NAME", c.displaySize).size(), c.width + 1) << c.displaySize;
    }
}

TEST(Cells, HeadingIsTheNameCutOrPaddedWithDots) {
    // LONGNAME is cut to 4. ID gets four dots to reach 6. A negative size leaves only the
    // separator.
    EXPECT_EQ(HeadingCell("LONGNAME", 4), "LONG ");
    EXPECT_EQ(HeadingCell("ID", 6), "ID.... ");
    EXPECT_EQ(HeadingCell("ID", -3), " ");
}

TEST(Cells, ValueIsCutAtTheCellAndAtWhatTheBufferReceived) {
    char buffer[16] = "abcdef";
    // ValueCell takes the buffer, its size, the indicator and the display size. A 6-byte value in
    // a 4-wide cell gives "abcd" and a blank; in an 8-wide cell it is padded with two blanks plus
    // the separator.
    EXPECT_EQ(ValueCell(buffer, sizeof buffer, 6, 4), "abcd ");
    EXPECT_EQ(ValueCell(buffer, sizeof buffer, 6, 8), "abcdef   ");
    EXPECT_EQ(ValueCell(buffer, sizeof buffer, SQL_NULL_DATA, 5), "      ");
    EXPECT_EQ(ValueCell(buffer, sizeof buffer, 6, -1), " ");
    // A truncated value: the indicator tells the whole length, the buffer holds less.
    char truncated[4] = {'a', 'b', 'c', '\0'};
    // An indicator of 600 or SQL_NO_TOTAL exceeds the 4-byte buffer, so only the text up to its
    // terminator, "abc", is used.
    EXPECT_EQ(ValueCell(truncated, sizeof truncated, 600, 10), "abc        ");
    EXPECT_EQ(ValueCell(truncated, sizeof truncated, SQL_NO_TOTAL, 10), "abc        ");
    // Without a terminator, nothing beyond the buffer is read.
    char full[4] = {'w', 'x', 'y', 'z'};
    // Only size - 1 bytes are taken from an unterminated buffer, so "wxyz" shows as "wxy".
    EXPECT_EQ(ValueCell(full, sizeof full, 4, 10), "wxy        ");
}

}  // namespace
}  // namespace drvprobe
