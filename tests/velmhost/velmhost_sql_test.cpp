// velmhost running SQL on SQLite, as the driver's statement calls meet it: prepare replies,
// parameter values, execution and row counts, further results, native SQL and cancel, spoken
// with raw frames over 127.0.0.1.
#include "protocol/host_protocol.h"
#include "tests/support/host_emulator.h"
#include "tests/support/temp_dir.h"
#include "tests/velmhost/velmhost_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace testsupport;

// The whole three-byte qualifier is compared, so a reply counts as success or as no-data only when
// all three bytes match these constants.
const ByteVec kSuccess{0x00, 0x00, 0x00};
const ByteVec kNoData{0x03, 0x00, 0x00};

// The host error number at the front of class-2 data; empty when the reply is not class 2.
std::string HostError(const Reply& reply) {
    // The class is read from the first qualifier byte; an empty qualifier or any other class gives
    // the empty string, which no expected error number equals, so a successful reply fails every
    // HostError check.
    if (reply.qualifier.empty() || reply.qualifier[0] != 2) return "";
    // The error number runs up to the first 0xFE field end; with no 0xFE in the data, find returns
    // end and the whole data is taken as the number.
    auto fe = std::find(reply.data.begin(), reply.data.end(), 0xFE);
    return std::string(reply.data.begin(), fe);
}

// Used only in failure messages; the data bytes are printed as raw characters, so a binary reply
// shows as unreadable text.
std::string Describe(const Reply& reply) {
    return "qualifier " +
           std::string(reply.qualifier.empty() ? "none" : std::to_string(reply.qualifier[0])) +
           ", data " + std::string(reply.data.begin(), reply.data.end());
}

// The NUL-closed fields of a prepare reply after its two leading bytes.
std::vector<std::string> PrepareFields(const Reply& reply) {
    // The first two data bytes are skipped because data[0] is the plan number, read on its own by
    // the tests. Each zero byte closes a field, so an empty field appears as "". For data {1, 0,
    // '1', 0, '0', 0} the result is {"1", "0"}.
    std::vector<std::string> fields;
    std::string field;
    for (size_t i = 2; i < reply.data.size(); ++i) {
        if (reply.data[i] == 0) {
            fields.push_back(field);
            field.clear();
        } else {
            field.push_back(static_cast<char>(reply.data[i]));
        }
    }
    // Bytes after the last zero byte are left out of the result and reported as a non-fatal
    // failure, so the test goes on.
    EXPECT_TRUE(field.empty()) << "bytes after the last NUL";
    return fields;
}

// Joins the pieces in the given order. The tests use it to put raw FE and FF bytes between encoded
// fields and texts.
ByteVec Concat(std::initializer_list<ByteVec> parts) {
    ByteVec out;
    for (const ByteVec& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// A parameter request body: five fields, the raw value, FE FF.
ByteVec ParamBody(int plan, int number, int sqlType, const ByteVec& value, int offset = 0,
                  bool isNull = false) {
    // The fields are plan, parameter number, SQL type, byte count and offset. For a NULL the count
    // is "-1" and the value is normally empty. For plan 1, number 2, type 12 and value "ab" the
    // fields are "1", "2", "12", "2", "0", followed by 'a', 'b', FE, FF.
    ByteVec body = Fields({std::to_string(plan), std::to_string(number), std::to_string(sqlType),
                           isNull ? "-1" : std::to_string(value.size()), std::to_string(offset)});
    body.insert(body.end(), value.begin(), value.end());
    // FE FF closes the body after the raw value. The host takes the value by its count, as the
    // malformed-body test shows, so the value may itself hold FE or FF bytes.
    body.insert(body.end(), {0xFE, 0xFF});
    return body;
}

// One logged-on session on a host of the given level.
class SqlSession : public ::testing::Test {
protected:
    // The host starts with the given level (27 unless a subclass passes another). The client
    // connects to the host's port, so host must be built first, which its declaration order above
    // client ensures.
    explicit SqlSession(int level = 27)
        : host({"--level", std::to_string(level)}), client(host.port()) {}
    // Every test starts logged on; a failed logon stops the test before its body runs.
    void SetUp() override { ASSERT_EQ(client.Logon("u", "a"), 0); }

    // Prepares with 0x8020 and returns the plan; 0 when the prepare failed.
    int PrepareOk(const std::string& sql) {
        // The body is the bare SQL text; the reply's data[0] is the plan number the host gave the
        // statement.
        Reply reply = client.Call(HostFn::kPrepareOld, Text(sql));
        EXPECT_EQ(reply.qualifier, kSuccess) << sql << ": " << Describe(reply);
        // A failed prepare yields 0, which later calls send on as plan "0", so a test that needs
        // the plan fails on those calls as well.
        return reply.qualifier == kSuccess && !reply.data.empty() ? reply.data[0] : 0;
    }
    Reply Exec(int plan, uint16_t function = HostFn::kExecute) {
        // The function can be chosen so that parameter-array rows use the first-row and next-row
        // forms with the same body.
        return client.Call(function, Fields({std::to_string(plan)}));
    }
    // The plan is cancelled at the end without checking the reply, so its number is free again for
    // the next prepare; that is why later tests can expect plan 1 after a Run.
    void Run(const std::string& sql) {
        int plan = PrepareOk(sql);
        EXPECT_EQ(Exec(plan).qualifier, kSuccess) << sql;
        client.Call(HostFn::kCancel, Fields({std::to_string(plan)}));
    }
    // Returns the count as the host sends it, as text: "-1" before execution or for a query, else
    // the number of rows changed.
    std::string RowCountOf(int plan) {
        Reply reply = client.Call(HostFn::kRowCount, Fields({std::to_string(plan)}));
        EXPECT_EQ(reply.qualifier, kSuccess);
        return std::string(reply.data.begin(), reply.data.end());
    }
    // Always sends offset 0, so each call gives the whole value of the parameter.
    void SendParam(int plan, int number, int sqlType, const ByteVec& value, bool isNull = false) {
        Reply reply =
            client.Call(HostFn::kParam, ParamBody(plan, number, sqlType, value, 0, isNull));
        EXPECT_EQ(reply.qualifier, kSuccess) << Describe(reply);
    }

    // Declared before client because members are built in declaration order and client's
    // initializer reads host.port().
    HostEmulator host;
    FrameClient client;
};

// Runs the same session at level 22, for reply forms that change from level 23.
class SqlSessionLevel22 : public SqlSession {
protected:
    SqlSessionLevel22() : SqlSession(22) {}
};

// Runs the same session at level 25, for the older text forms of the parameter calls.
class SqlSessionLevel25 : public SqlSession {
protected:
    SqlSessionLevel25() : SqlSession(25) {}
};

// --- prepare ---------------------------------------------------------------------------------

TEST_F(SqlSession, PrepareReplyFromLevel23CarriesParamCountAndThreeMoreNumbersPerColumn) {
    // The table must exist before the SELECT can be prepared. Run cancels its own plan, so the
    // SELECT gets plan 1 again.
    Run("CREATE TABLE t (a INTEGER NOT NULL, b VARCHAR(20))");
    Reply reply =
        client.Call(HostFn::kPrepareOld, Text("SELECT a, b AS bee FROM t WHERE a > ? AND b = ?"));
    ASSERT_EQ(reply.qualifier, kSuccess) << Describe(reply);
    EXPECT_EQ(reply.data[0], 1);
    // The second byte of the reply is 0 here; PrepareFields skips it together with the plan byte.
    EXPECT_EQ(reply.data[1], 0);
    // From level 23 the reply opens with the parameter count (2) and the column count (2),
    // followed by twelve fields per column. These are the column's position, an empty field,
    // table, name and label, then type, precision, scale and flag word, and three more numbers.
    // The label "bee" comes from the AS clause, and the name field carries it as well.
    std::vector<std::string> expected = {
        "2",  "2", "1", "",  "t",   "a",   "a",  "4",  "10", "0",        "73000000", "11", "4",
        "10", "2", "",  "t", "bee", "bee", "12", "20", "0",  "7F000000", "20",       "20", "0"};
    EXPECT_EQ(PrepareFields(reply), expected);
}

TEST_F(SqlSessionLevel22, PrepareReplyBelowLevel23HasNeitherParamCountNorFurtherNumbers) {
    // The reply opens with the column count "1", with no parameter count, and the column has only
    // nine fields, ending at the flag word.
    Reply reply = client.Call(HostFn::kPrepareOld, Text("SELECT 7 AS n WHERE ? IS NULL"));
    ASSERT_EQ(reply.qualifier, kSuccess) << Describe(reply);
    // An expression: nullability unknown, read-only, searchable; its type cannot be seen
    // through a parameter, so it is text.
    std::vector<std::string> expected = {"1", "1", "", "", "n", "n", "12", "255", "0", "47000000"};
    EXPECT_EQ(PrepareFields(reply), expected);
}

TEST_F(SqlSession, StatementWithoutResultColumnsReportsNone) {
    Run("CREATE TABLE t (a INT)");
    Reply reply = client.Call(HostFn::kPrepareOld, Text("INSERT INTO t VALUES (?)"));
    ASSERT_EQ(reply.qualifier, kSuccess);
    // One parameter and no columns: the reply stops after the two counts, with no column fields at
    // all.
    EXPECT_EQ(PrepareFields(reply), (std::vector<std::string>{"1", "0"}));
}

// SQL type, precision, scale and flag word (hex) of a column by its declared type.
TEST_F(SqlSession, DeclaredTypesMapToSqlTypesPrecisionsScalesAndFlags) {
    struct Case {
        const char* declared;
        const char* type;
        const char* precision;
        const char* scale;
        const char* flags;
    };
    const Case cases[] = {
        {"INTEGER", "4", "10", "0", "7B000000"},
        {"INT UNSIGNED", "4", "10", "0", "FB000000"},
        {"SMALLINT", "5", "5", "0", "7B000000"},
        {"TINYINT", "-6", "3", "0", "7B000000"},
        {"BIGINT", "-5", "19", "0", "7B000000"},
        {"DECIMAL(12,3)", "3", "12", "3", "7B000000"},
        {"NUMERIC", "2", "18", "0", "7B000000"},
        {"MONEY", "3", "19", "4", "7B400000"},
        {"REAL", "7", "7", "0", "7B000000"},
        {"DOUBLE PRECISION", "8", "15", "0", "7B000000"},
        {"FLOAT", "6", "15", "0", "7B000000"},
        {"CHAR(4)", "1", "4", "0", "7F000000"},
        {"varchar(30) COLLATE NOCASE", "12", "30", "0", "7B000000"},
        {"TEXT", "-1", "65535", "0", "7F000000"},
        {"VARBINARY(16)", "-3", "16", "0", "7A000000"},
        {"BINARY", "-2", "1", "0", "7A000000"},
        {"BLOB", "-4", "65535", "0", "7A000000"},
        {"DATE", "9", "10", "0", "7B000000"},
        {"TIME", "10", "8", "0", "7B000000"},
        {"TIMESTAMP", "11", "19", "0", "7B000000"},
        {"DATETIME(3)", "11", "23", "3", "7B000000"},
        {"BIT", "-7", "1", "0", "7B000000"},
        {"UNSIGNED BIG INT", "-5", "19", "0", "FB000000"},
        {"NVARCHAR2(9)", "12", "255", "0", "7F000000"},
        {"STRANGE", "12", "255", "0", "7F000000"},
    };
    // Each declared type gets a fresh one-column table, so every reply has exactly 14 fields: two
    // counts and twelve column fields. Indexes 7 to 10 are then the type, precision, scale and
    // flag word.
    for (const Case& c : cases) {
        Run(std::string("CREATE TABLE c (v ") + c.declared + ")");
        Reply reply = client.Call(HostFn::kPrepareOld, Text("SELECT v FROM c"));
        ASSERT_EQ(reply.qualifier, kSuccess) << c.declared;
        std::vector<std::string> fields = PrepareFields(reply);
        ASSERT_EQ(fields.size(), 14u) << c.declared;
        EXPECT_EQ(fields[7], c.type) << c.declared;
        EXPECT_EQ(fields[8], c.precision) << c.declared;
        EXPECT_EQ(fields[9], c.scale) << c.declared;
        EXPECT_EQ(fields[10], c.flags) << c.declared;
        // Cancelling frees the plan number, and dropping the table lets the next case create table
        // c again.
        client.Call(HostFn::kCancel, Fields({std::to_string(reply.data[0])}));
        Run("DROP TABLE c");
    }
}

TEST_F(SqlSession, KeysAndExpressionsSetNullabilityAutoIncrementAndUpdatabilityHonestly) {
    Run("CREATE TABLE k (id INTEGER PRIMARY KEY, code TEXT NOT NULL UNIQUE, n INT)");
    Reply reply = client.Call(HostFn::kPrepareOld,
                              Text("SELECT id, n, n + 1, 5000000000, 2.5, x'00', NULL FROM k"));
    ASSERT_EQ(reply.qualifier, kSuccess) << Describe(reply);
    // The first plan is not cancelled, so two plans are alive; the second prepare gets its own
    // number.
    Reply values =
        client.Call(HostFn::kPrepareOld, Text("SELECT 1, 5000000000, 2.5, x'00', NULL, 'x'"));
    ASSERT_EQ(values.qualifier, kSuccess);
    std::vector<std::string> keyed = PrepareFields(reply);
    std::vector<std::string> peeked = PrepareFields(values);
    // Column i's fields start at 2 + 12 * i. The lambda picks the type (+5), precision (+6) and
    // flag word (+8). For i = 2 the group starts at 26, so it reads fields 31, 32 and 34.
    auto column = [](const std::vector<std::string>& fields, int i) {
        size_t at = 2 + static_cast<size_t>(i) * 12;
        return fields[at + 5] + " " + fields[at + 6] + " " + fields[at + 8];
    };
    // The rowid alias cannot be NULL and numbers itself; an empty table shows no values, so its
    // expressions stay text.
    EXPECT_EQ(column(keyed, 0), "4 10 73800000");
    EXPECT_EQ(column(keyed, 1), "4 10 7B000000");
    EXPECT_EQ(column(keyed, 2), "12 255 47000000");
    // A query that runs without parameters shows its expression types in its first row.
    EXPECT_EQ(column(peeked, 0), "4 10 43000000");
    EXPECT_EQ(column(peeked, 1), "-5 19 43000000");
    EXPECT_EQ(column(peeked, 2), "8 15 43000000");
    EXPECT_EQ(column(peeked, 3), "-4 65535 42000000");
    EXPECT_EQ(column(peeked, 4), "12 255 47000000");
    EXPECT_EQ(column(peeked, 5), "12 255 47000000");
}

TEST_F(SqlSession, SqlFailuresBecomeHostErrorsTheDriverMapsToTheirStates) {
    Run("CREATE TABLE t (a INTEGER PRIMARY KEY, b TEXT NOT NULL)");
    Run("CREATE INDEX ti ON t (b)");
    struct Case {
        const char* sql;
        const char* hostError;
    };
    // All of these fail at prepare, before any execute. The empty text and the comment-only text
    // count as syntax errors too.
    const Case prepareCases[] = {
        {"SELEC 1", "1724"},  // 37000
        {"SELECT * FROM", "1724"},
        {"SELECT nosuch(1)", "1724"},
        {"SELECT * FROM missing", "1708"},             // S0002
        {"SELECT zz FROM t", "1709"},                  // S0022
        {"CREATE TABLE t (x)", "1717"},                // S0001
        {"CREATE INDEX ti ON t (a)", "1776"},          // S0011
        {"DROP INDEX nosuch", "1768"},                 // S0012
        {"CREATE TABLE d (x, x)", "1716"},             // S0021
        {"INSERT INTO t VALUES (1, 'a', 3)", "1720"},  // 21S01
        {"INSERT INTO t (a, b) VALUES (1)", "1720"},
        {"", "1724"},
        {"  ;  -- nothing", "1724"},
        {"SELECT {fn UCASE('a')", "1724"},
        {"{call p(1)}", "1724"},
    };
    // A failed prepare gives its plan back, so this loop does not use up plan numbers.
    for (const Case& c : prepareCases) {
        Reply reply = client.Call(HostFn::kPrepareOld, Text(c.sql));
        EXPECT_EQ(HostError(reply), c.hostError) << c.sql << ": " << Describe(reply);
    }
    // These statements prepare fine. The constraints they break are only checked when the
    // statement runs, so the error comes from the execute.
    const Case executeCases[] = {
        {"INSERT INTO t VALUES (1, NULL)", "1702"},  // 23000
        {"INSERT INTO t VALUES (1, 'x'), (1, 'y')", "1702"},
    };
    for (const Case& c : executeCases) {
        // These plans are never cancelled. Each case prepares its own statement, so the two plans
        // stay apart.
        int plan = PrepareOk(c.sql);
        EXPECT_EQ(HostError(Exec(plan)), c.hostError) << c.sql;
    }
}

TEST_F(SqlSession, NulInsideTheTextIsRefusedRatherThanCut) {
    ByteVec text = Text("SELECT 1");
    // The zero byte and one more byte follow the SQL in the same body. Cutting the text at the
    // zero byte would leave a valid SELECT 1, but the expected reply is a syntax error.
    text.push_back(0);
    text.push_back('x');
    EXPECT_EQ(HostError(client.Call(HostFn::kPrepareOld, text)), "1724");
}

// Only an execute runs a statement: a prepared BEGIN opens no transaction (a second one would
// then fail) and a prepared INSERT adds no row.
TEST_F(SqlSession, PrepareRunsNothing) {
    Run("CREATE TABLE r (a INT)");
    // These plans stay alive but are never executed.
    PrepareOk("BEGIN");
    PrepareOk("INSERT INTO r VALUES (1)");
    // This BEGIN would fail if the prepared BEGIN had opened a transaction.
    Run("BEGIN");
    Run("COMMIT");
    int plan = PrepareOk("DELETE FROM r");
    ASSERT_EQ(Exec(plan).qualifier, kSuccess);
    // A count of 0 from the DELETE shows the prepared INSERT never added its row.
    EXPECT_EQ(RowCountOf(plan), "0");
}

TEST_F(SqlSession, FailedPrepareGivesItsPlanBack) {
    // The failed prepare would have taken plan 1, yet the next prepare still gets 1.
    EXPECT_EQ(HostError(client.Call(HostFn::kPrepareOld, Text("SELECT * FROM missing"))), "1708");
    EXPECT_EQ(PrepareOk("SELECT 1"), 1);
}

TEST_F(SqlSession, PrepareOnAnAllocatedPlanKeepsTheNumberAndTakesTheTextBetweenItsFields) {
    // The body is the single byte FF; the reply data is just the new plan number, 1.
    Reply allocated = client.Call(HostFn::kAllocStmt, ByteVec{0xFF});
    ASSERT_EQ(allocated.data, ByteVec{1});
    // The body is the plan number as text, FE, the SQL text, then FE FF.
    ByteVec body = Concat({Text("1"), {0xFE}, Text("SELECT 3 AS three"), {0xFE, 0xFF}});
    Reply reply = client.Call(HostFn::kPrepareOnPlan, body);
    ASSERT_EQ(reply.qualifier, kSuccess) << Describe(reply);
    EXPECT_EQ(reply.data[0], 1);
    // Index 5 is the name field of the first column, which carries the AS name.
    EXPECT_EQ(PrepareFields(reply)[5], "three");
    // Re-prepared on the same plan: the old statement is gone, the number stays.
    reply = client.Call(HostFn::kPrepareOnPlan,
                        Concat({Text("1"), {0xFE}, Text("SELECT 1, 2"), {0xFE, 0xFF}}));
    ASSERT_EQ(reply.qualifier, kSuccess);
    // Index 1 is the column count, 2, of the new statement; the first statement's single column is
    // gone.
    EXPECT_EQ(PrepareFields(reply)[1], "2");
    // Plan 9 was never allocated, so the host answers with the same error as for executing an
    // unknown plan.
    EXPECT_EQ(HostError(client.Call(HostFn::kPrepareOnPlan,
                                    Concat({Text("9"), {0xFE}, Text("SELECT 1"), {0xFE, 0xFF}}))),
              "1993");
}

TEST_F(SqlSession, Level26PrepareFormAndPacketSizeStepAfterIt) {
    // The newer prepare form also hands out plan 1 in its first data byte.
    Reply reply = client.Call(HostFn::kPrepare, Text("SELECT 1"));
    ASSERT_EQ(reply.qualifier, kSuccess);
    EXPECT_EQ(reply.data[0], 1);
    // Sent right after the level-26 prepare; only the success of the reply is checked.
    Reply setbuf =
        client.Call(HostFn::kPacketSize, ByteVec{0x31, 0xFE, 0xFE, 0x34, 0x30, 0x39, 0x36});
    EXPECT_EQ(setbuf.qualifier, kSuccess);
}

TEST_F(SqlSession, EscapeClausesArePreparedAsTheHostRunsThem) {
    Run("CREATE TABLE e (a TEXT, d DATE)");
    // The text mixes function, date, outer-join and LIKE-escape clauses in braces, and a nonzero
    // plan shows the whole text prepared.
    int plan = PrepareOk(
        "SELECT {fn UCASE(e.a)}, {fn CURDATE()} FROM e {oj LEFT OUTER JOIN e f ON f.a = e.a} "
        "WHERE e.d > {d '2020-01-01'} AND e.a LIKE 'x!%' {escape '!'}");
    EXPECT_NE(plan, 0);
}

// --- execution and row counts ----------------------------------------------------------------

TEST_F(SqlSession, RowCountIsWhatTheLastExecutionChanged) {
    int create = PrepareOk("CREATE TABLE r (a INT)");
    // A plan that has not run reports -1; after the CREATE runs, the same plan reports 0.
    EXPECT_EQ(RowCountOf(create), "-1");  // not executed yet
    ASSERT_EQ(Exec(create).qualifier, kSuccess);
    EXPECT_EQ(RowCountOf(create), "0");
    Run("INSERT INTO r VALUES (1), (2), (3)");
    // Rows 2 and 3 match, so the count is 2 and the values become 1, 12 and 13.
    int update = PrepareOk("UPDATE r SET a = a + 10 WHERE a >= 2");
    ASSERT_EQ(Exec(update).qualifier, kSuccess);
    EXPECT_EQ(RowCountOf(update), "2");
    // Nothing matches now that the values moved: success all the same, and 0.
    int none = PrepareOk("DELETE FROM r WHERE a = 2");
    EXPECT_EQ(Exec(none).qualifier, kSuccess);
    EXPECT_EQ(RowCountOf(none), "0");
    int query = PrepareOk("SELECT a FROM r");
    ASSERT_EQ(Exec(query).qualifier, kSuccess);
    // A query reports -1 even after it has run.
    EXPECT_EQ(RowCountOf(query), "-1");
    // The count of each plan is its own.
    EXPECT_EQ(RowCountOf(update), "2");
}

TEST_F(SqlSession, ParameterArrayRowsAddUpTheirCounts) {
    Run("CREATE TABLE r (a INT)");
    Run("INSERT INTO r VALUES (1), (1), (2), (3), (3), (3)");
    // Deleting 1 removes two rows, 2 removes one and 3 removes three, so the sum over the array is
    // 2 + 1 + 3 = 6.
    int plan = PrepareOk("DELETE FROM r WHERE a = ?");
    const char* values[] = {"1", "2", "3"};
    for (int row = 0; row < 3; ++row) {
        SendParam(plan, 1, 4, Text(values[row]));
        // The first row goes through the first-row form, which starts the count again; the later
        // rows use the next-row form, which adds to it.
        EXPECT_EQ(
            Exec(plan, row == 0 ? HostFn::kExecuteFirstRow : HostFn::kExecuteNextRow).qualifier,
            kSuccess);
    }
    EXPECT_EQ(RowCountOf(plan), "6");
    // A new array starts counting again.
    SendParam(plan, 1, 4, Text("1"));
    EXPECT_EQ(Exec(plan, HostFn::kExecuteFirstRow).qualifier, kSuccess);
    // The table is empty by now, so the new array's only row removes nothing, and the count is 0,
    // not 6 + 0.
    EXPECT_EQ(RowCountOf(plan), "0");
}

TEST_F(SqlSession, ExecuteNeedsALivePlanWithAStatement) {
    // Plan 5 was never created.
    EXPECT_EQ(HostError(Exec(5)), "1993");
    Reply allocated = client.Call(HostFn::kAllocStmt, ByteVec{0xFF});
    // A plan allocated without a statement is refused with a different error; at() throws if the
    // allocation reply came back empty.
    EXPECT_EQ(HostError(Exec(allocated.data.at(0))), "1992");
}

TEST_F(SqlSession, AutocommitOffKeepsChangesUntilRollback) {
    Run("CREATE TABLE r (a INT)");
    // With autocommit off, the INSERT below is held in an open transaction.
    ASSERT_EQ(client.Call(HostFn::kSetConnectOption, Fields({"102", "0"})).qualifier, kSuccess);
    Run("INSERT INTO r VALUES (1)");
    // The transact call with "1" discards the open transaction, so the DELETE below finds no rows.
    ASSERT_EQ(client.Call(HostFn::kTransact, Fields({"1"})).qualifier, kSuccess);
    int plan = PrepareOk("DELETE FROM r");
    ASSERT_EQ(Exec(plan).qualifier, kSuccess);
    EXPECT_EQ(RowCountOf(plan), "0");
}

// --- parameters ------------------------------------------------------------------------------

// Each value is checked inside SQLite: the INSERT adds its row only when the bound value has
// the expected storage class and bytes.
TEST_F(SqlSession, ValuesAreBoundAsTextOrAsRawBytesByTheirSqlType) {
    Run("CREATE TABLE k (v)");
    // ?1 is used twice; ?2 holds the expected storage class and ?3 the expected quote() text. The
    // row goes in only when both match, so a count of 1 proves the binding.
    int plan = PrepareOk("INSERT INTO k SELECT 1 WHERE typeof(?1) = ?2 AND quote(?1) = ?3");
    struct Case {
        int sqlType;
        ByteVec value;
        bool isNull;
        const char* storage;
        const char* quoted;
    };
    // Types -3 and -2 bind as blobs, the other types as text, even for numbers and timestamps; the
    // null flag gives NULL whatever the type.
    const Case cases[] = {
        {4, Text("-5"), false, "text", "'-5'"},
        {8, Text("0.10000000000000001"), false, "text", "'0.10000000000000001'"},
        {11, Text("2017-11-13 00:00:00"), false, "text", "'2017-11-13 00:00:00'"},
        {-3, {0x00, 0xFE, 0xFF, 0x41}, false, "blob", "X'00FEFF41'"},
        {-2, {}, false, "blob", "X''"},
        {12, {}, false, "text", "''"},
        {12, Text("it's"), false, "text", "'it''s'"},
        {4, {}, true, "null", "NULL"},
        {-4, {}, true, "null", "NULL"},
    };
    for (const Case& c : cases) {
        // All three parameters are sent again for each case on the same plan, and each execution's
        // count is its own.
        SendParam(plan, 1, c.sqlType, c.value, c.isNull);
        SendParam(plan, 2, 12, Text(c.storage));
        SendParam(plan, 3, 12, Text(c.quoted));
        ASSERT_EQ(Exec(plan).qualifier, kSuccess);
        EXPECT_EQ(RowCountOf(plan), "1") << c.quoted;
    }
}

TEST_F(SqlSession, LaterPiecesExtendTheValueFromTheirOffset) {
    Run("CREATE TABLE k (v)");
    int plan = PrepareOk("INSERT INTO k SELECT 1 WHERE ?1 = 'ABCDEF'");
    // "ABC" at offset 0, then "DE" at offset 3, gives "ABCDE". "EF" at offset 4 then keeps "ABCD"
    // and gives "ABCDEF", which the WHERE clause needs.
    EXPECT_EQ(client.Call(HostFn::kParam, ParamBody(plan, 1, 12, Text("ABC"))).qualifier, kSuccess);
    EXPECT_EQ(client.Call(HostFn::kParam, ParamBody(plan, 1, 12, Text("DE"), 3)).qualifier,
              kSuccess);
    // A piece sent again from an earlier offset replaces what lay behind it.
    EXPECT_EQ(client.Call(HostFn::kParam, ParamBody(plan, 1, 12, Text("EF"), 4)).qualifier,
              kSuccess);
    ASSERT_EQ(Exec(plan).qualifier, kSuccess);
    EXPECT_EQ(RowCountOf(plan), "1");
    // The value is six bytes long, so a piece at offset 9 would leave a gap and is refused.
    EXPECT_EQ(HostError(client.Call(HostFn::kParam, ParamBody(plan, 1, 12, Text("X"), 9))), "1998");
    // A later piece of a NULL has nothing to extend.
    SendParam(plan, 2, 12, {}, true);
    EXPECT_EQ(HostError(client.Call(HostFn::kParam, ParamBody(plan, 2, 12, Text("X"), 1))), "1998");
    // A value never sent is NULL.
    int fresh = PrepareOk("INSERT INTO k SELECT 1 WHERE ? IS NULL");
    // The parameter of this plan was never sent, and the row goes in only because it is NULL.
    ASSERT_EQ(Exec(fresh).qualifier, kSuccess);
    EXPECT_EQ(RowCountOf(fresh), "1");
}

TEST_F(SqlSession, OutputParametersEchoTheSentValueInTheCountedForm) {
    int plan = PrepareOk("SELECT ?, ?, ?");
    SendParam(plan, 1, -3, {0x00, 0xFE, 0x01});
    SendParam(plan, 2, 12, {}, true);
    // The body is plan and parameter number, then a closing FF.
    ByteVec value =
        client.Call(HostFn::kOutParam, Concat({Fields({std::to_string(plan), "1"}), {0xFF}})).data;
    // One row of one value, as a fetch reply carries it from level 26.
    EXPECT_EQ(value, (ByteVec{static_cast<uint8_t>(plan), 0x00, '1', 0xFE, '3', 0xFE, 0x00, 0xFE,
                              0x01, 0x01, 0x02}));
    // Parameter 3 was never sent, so it comes back like the NULL parameter 2, with count "-1" and
    // no value bytes.
    for (const char* number : {"2", "3"}) {
        Reply reply = client.Call(HostFn::kOutParam,
                                  Concat({Fields({std::to_string(plan), number}), {0xFF}}));
        EXPECT_EQ(reply.data, (ByteVec{static_cast<uint8_t>(plan), 0x00, '1', 0xFE, '-', '1', 0xFE,
                                       0x01, 0x02}))
            << number;
    }
}

TEST_F(SqlSessionLevel25, OldParameterFormsCarryTextValues) {
    int plan = PrepareOk("SELECT ?, ?, ?");
    // The older form takes the same body as the newer parameter call.
    ASSERT_EQ(client.Call(HostFn::kParamText, ParamBody(plan, 1, 4, Text("-5"))).qualifier,
              kSuccess);
    ASSERT_EQ(client.Call(HostFn::kParamText, ParamBody(plan, 2, -3, {0x0A, 0xBC})).qualifier,
              kSuccess);
    struct Case {
        const char* number;
        ByteVec data;
    };
    // Each value comes back as 'P', the value as text and a closing zero byte. The binary value 0A
    // BC turns into the hex digits "0ABC", and the unsent parameter 3 has nothing between 'P' and
    // the zero byte.
    const Case cases[] = {
        {"1", Concat({Text("P-5"), {0x00}})},
        {"2", Concat({Text("P0ABC"), {0x00}})},
        {"3", ByteVec{'P', 0x00}},
    };
    for (const Case& c : cases) {
        Reply reply = client.Call(HostFn::kOutParamText,
                                  Concat({Fields({std::to_string(plan), c.number}), {0xFF}}));
        EXPECT_EQ(reply.qualifier, kSuccess);
        EXPECT_EQ(reply.data, c.data) << c.number;
    }
}

// --- further results, native SQL, cancel -----------------------------------------------------

TEST_F(SqlSession, FurtherStatementsOfATextRunAsFurtherResults) {
    // The text holds three statements and a trailing comment. Execute runs only the CREATE, which
    // counts 0.
    int plan = PrepareOk(
        "CREATE TABLE m (a INT); INSERT INTO m VALUES (?), (?); UPDATE m SET a = ? ;  -- end");
    ASSERT_EQ(Exec(plan).qualifier, kSuccess);
    EXPECT_EQ(RowCountOf(plan), "0");
    // The parameters go on numbering across the statements.
    SendParam(plan, 1, 4, Text("1"));
    SendParam(plan, 2, 4, Text("2"));
    SendParam(plan, 3, 4, Text("9"));
    // Each further-results call runs the next statement. The INSERT adds two rows, then the UPDATE
    // changes those same two rows.
    EXPECT_EQ(client.Call(HostFn::kMoreResults, Fields({std::to_string(plan)})).qualifier,
              kSuccess);
    EXPECT_EQ(RowCountOf(plan), "2");
    EXPECT_EQ(client.Call(HostFn::kMoreResults, Fields({std::to_string(plan)})).qualifier,
              kSuccess);
    EXPECT_EQ(RowCountOf(plan), "2");
    // The empty remainder after the last semicolon yields no further result.
    EXPECT_EQ(client.Call(HostFn::kMoreResults, Fields({std::to_string(plan)})).qualifier, kNoData);
    int single = PrepareOk("SELECT 1");
    // A single statement has no further result at all.
    EXPECT_EQ(client.Call(HostFn::kMoreResults, Fields({std::to_string(single)})).qualifier,
              kNoData);
}

TEST_F(SqlSession, FurtherStatementThatFailsGivesItsError) {
    // The prepare succeeds although the second statement names a table that does not exist; its
    // error comes only when further results reach it.
    int plan = PrepareOk("SELECT 1; SELECT * FROM missing");
    ASSERT_EQ(Exec(plan).qualifier, kSuccess);
    EXPECT_EQ(HostError(client.Call(HostFn::kMoreResults, Fields({std::to_string(plan)}))), "1708");
}

TEST_F(SqlSession, NativeSqlRewritesTheEscapeClauses) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Nested escapes, a space inside empty parentheses and mixed case are rewritten. Text outside
    // the braces is kept byte for byte.
    const Case cases[] = {
        {"SELECT 1", "SELECT 1"},
        {"SELECT {fn UCASE(a)} FROM t", "SELECT UPPER(a) FROM t"},
        {"SELECT {fn lcase({fn SUBSTRING(a, 1, 2)})}", "SELECT LOWER(SUBSTR(a, 1, 2))"},
        {"SELECT {fn NOW()}, {fn CURDATE( )}, {fn ABS(-1)}",
         "SELECT CURRENT_TIMESTAMP, CURRENT_DATE, ABS(-1)"},
        {"WHERE d = {d '2017-11-13'} OR t = {t '10:11:12'} OR s = {ts '2017-11-13 10:11:12'}",
         "WHERE d = '2017-11-13' OR t = '10:11:12' OR s = '2017-11-13 10:11:12'"},
        {"FROM {oj a LEFT OUTER JOIN b ON a.x = b.x}", "FROM a LEFT OUTER JOIN b ON a.x = b.x"},
        {"WHERE a LIKE '%!_' {escape '!'}", "WHERE a LIKE '%!_' ESCAPE '!'"},
        // Braces inside literals, quoted names and comments are text.
        {"SELECT '{fn x}', \"{d\", [{t] -- {oops\n", "SELECT '{fn x}', \"{d\", [{t] -- {oops\n"},
    };
    for (const Case& c : cases) {
        Reply reply = client.Call(HostFn::kNativeSql, Text(c.in));
        EXPECT_EQ(reply.qualifier, kSuccess) << c.in;
        EXPECT_EQ(std::string(reply.data.begin(), reply.data.end()), c.out);
    }
    // An unclosed brace, a stray closing brace, a call escape, a date without a quoted literal and
    // empty braces are all refused as syntax errors.
    for (const char* bad : {"SELECT {fn UCASE(a)", "SELECT }", "{call p}", "{d 2017}", "{}"})
        EXPECT_EQ(HostError(client.Call(HostFn::kNativeSql, Text(bad))), "1724") << bad;
}

TEST_F(SqlSession, CancelReleasesThePlan) {
    int plan = PrepareOk("SELECT 1");
    EXPECT_EQ(client.Call(HostFn::kCancel, Fields({std::to_string(plan)})).qualifier, kSuccess);
    // After cancel the plan is unknown, both to execute and to a second cancel.
    EXPECT_EQ(HostError(Exec(plan)), "1993");
    EXPECT_EQ(HostError(client.Call(HostFn::kCancel, Fields({std::to_string(plan)}))), "1993");
    // Its number is free for the next prepare.
    EXPECT_EQ(PrepareOk("SELECT 2"), plan);
}

// --- malformed bodies ------------------------------------------------------------------------

TEST_F(SqlSession, MalformedBodiesAreRefusedAndTheSessionGoesOn) {
    // The statement has one parameter, so parameter number 1 is valid and the bodies below differ
    // only in their form.
    int plan = PrepareOk("SELECT ?");
    std::string p = std::to_string(plan);
    struct Case {
        uint16_t function;
        ByteVec body;
    };
    // Each body breaks the expected form. It may lack a field or the closing bytes, carry an extra
    // or non-numeric field, state a byte count that disagrees with the bytes sent, or name
    // parameter 0 or 40000.
    const Case cases[] = {
        {HostFn::kExecute, {}},
        {HostFn::kExecute, Text(p)},
        {HostFn::kExecute, Concat({Fields({p}), {0xFF}})},
        {HostFn::kExecuteFirstRow, Text("x\xFE")},
        {HostFn::kRowCount, Fields({p, "1"})},
        {HostFn::kMoreResults, {}},
        {HostFn::kCancel, Text("-1\xFE")},
        {HostFn::kPrepareOnPlan, Concat({Text(p), {0xFE}, Text("SELECT 1")})},
        {HostFn::kPrepareOnPlan, Text(p)},
        {HostFn::kPrepareOnPlan, ByteVec{0xFE, 0xFF}},
        {HostFn::kParam, Fields({p, "1", "4", "5", "0"})},  // fewer bytes than counted
        {HostFn::kParam, Concat({Fields({p, "1", "4", "1", "0"}), Text("ab"), {0xFE, 0xFF}})},
        {HostFn::kParam, Concat({Fields({p, "1", "4", "1", "0"}), Text("a"), {0xFE}})},
        {HostFn::kParam, Concat({Fields({p, "1", "4", "-2", "0"}), {0xFE, 0xFF}})},
        {HostFn::kParam, Concat({Fields({p, "0", "4", "1", "0"}), Text("a"), {0xFE, 0xFF}})},
        {HostFn::kParam, Concat({Fields({p, "40000", "4", "1", "0"}), Text("a"), {0xFE, 0xFF}})},
        {HostFn::kParam, Concat({Fields({p, "1", "x", "1", "0"}), Text("a"), {0xFE, 0xFF}})},
        {HostFn::kParam, Concat({Fields({p, "1", "4", "1"}), Text("a"), {0xFE, 0xFF}})},
        {HostFn::kParamText, {0xFE, 0xFF}},
        {HostFn::kOutParam, Fields({p, "1"})},
        {HostFn::kOutParamText, Concat({Fields({p}), {0xFF}})},
    };
    for (const Case& c : cases) {
        Reply reply = client.Call(c.function, c.body);
        // std::hex makes the failure message show the function code in hex.
        EXPECT_EQ(HostError(reply), "1998") << std::hex << c.function << ": " << Describe(reply);
    }
    // A value whose bytes look like the field ends is taken by its count.
    EXPECT_EQ(client.Call(HostFn::kParam, ParamBody(plan, 1, -3, {0xFE, 0xFF, 0xFE})).qualifier,
              kSuccess);
    EXPECT_EQ(Exec(plan).qualifier, kSuccess);
}

// --- sessions one after another on a database file ---------------------------------------------

// What a statement of a session came to: "error" when it failed to prepare or run, else the row
// count of its execution.
std::string Outcome(FrameClient& client, const std::string& sql) {
    // The plan comes from data[0]. A failed or empty prepare reply gives "error" at once, and
    // nothing needs cancelling.
    Reply prepared = client.Call(HostFn::kPrepareOld, Text(sql));
    if (prepared.qualifier != kSuccess || prepared.data.empty()) return "error";
    std::string plan = std::to_string(prepared.data[0]);
    std::string outcome = "error";
    // A failed execute keeps "error"; otherwise the count text is taken without checking the count
    // reply's qualifier.
    if (client.Call(HostFn::kExecute, Fields({plan})).qualifier == kSuccess) {
        Reply count = client.Call(HostFn::kRowCount, Fields({plan}));
        outcome = std::string(count.data.begin(), count.data.end());
    }
    // The plan is cancelled whether or not the execute succeeded, so plan numbers do not pile up
    // over the steps of a session.
    client.Call(HostFn::kCancel, Fields({plan}));
    return outcome;
}

// One statement of a session and what Outcome must return for it: "error" or the row count as
// text.
struct Step {
    std::string sql;
    std::string outcome;
};

// A connection to a file may serve one session after another; the next session finds it as a
// new one: what the last one did to the connection itself, or left open on it, is gone. Each
// session ends, and its link is closed, before the next logs on.
TEST(SessionsOnAFile, TheNextSessionFindsNothingTheLastOneLeftOnTheConnection) {
    struct Case {
        const char* what;
        bool autocommitOff;
        std::vector<Step> first;
        uint16_t nextLevel;
        std::vector<Step> next;
    };
    // Adds one row to log only when ODBC_TABLES lists ODBC_COLUMNS with type TABLE, so Outcome
    // gives "1" or "0" by what the views show.
    const std::string kViewsAsTables =
        "INSERT INTO log SELECT 1 FROM ODBC_TABLES WHERE TABLE_NAME = 'ODBC_COLUMNS' "
        "AND TABLE_TYPE = 'TABLE'";
    // Each case leaves something behind in the first session, and the next session checks that it
    // is gone, mostly by the count of an INSERT ... SELECT into log. An open transaction shows as
    // 0 rows copied from t. A TEMP trigger shows as no 42 in log. Foreign keys show as the child
    // insert succeeding, since the parent table is empty.
    const Case cases[] = {
        {"a transaction left open",
         true,
         {{"INSERT INTO t VALUES (1)", "1"}},
         27,
         {{"INSERT INTO log SELECT a FROM t", "0"}, {"BEGIN", "0"}, {"COMMIT", "0"}}},
        {"the last inserted rowid",
         false,
         {{"INSERT INTO t VALUES (5)", "1"}},
         27,
         {{"INSERT INTO log SELECT last_insert_rowid() WHERE last_insert_rowid() = 0", "1"}}},
        {"a TEMP table",
         false,
         {{"CREATE TEMP TABLE tmp (a INT)", "0"}},
         27,
         {{"SELECT a FROM tmp", "error"}}},
        {"a setting",
         false,
         {{"PRAGMA foreign_keys = ON", "0"}, {"INSERT INTO child VALUES (99)", "error"}},
         27,
         {{"INSERT INTO child VALUES (99)", "1"}}},
        {"an attached database",
         false,
         {{"ATTACH ':memory:' AS other", "0"}, {"CREATE TABLE other.x (a INT)", "0"}},
         27,
         {{"SELECT a FROM other.x", "error"}}},
        {"a TEMP table named by its schema",
         false,
         {{"CREATE TABLE temp.tmp (a INT)", "0"}},
         27,
         {{"SELECT a FROM tmp", "error"}}},
        {"a TEMP trigger on a table of the file",
         false,
         {{"CREATE TRIGGER temp.tr AFTER INSERT ON t BEGIN INSERT INTO log VALUES (42); END", "0"}},
         27,
         {{"INSERT INTO t VALUES (7)", "1"},
          {"INSERT INTO log SELECT a FROM log WHERE a = 42", "0"}}},
        {"a dropped catalog view",
         false,
         {{"DROP VIEW ODBC_TABLES", "0"}},
         27,
         {{"INSERT INTO log SELECT 1 FROM ODBC_TABLES WHERE TABLE_NAME = 't'", "1"}}},
        // the catalog views answer for the level of the session that reads them
        {"another level", false, {{kViewsAsTables, "0"}}, 9, {{kViewsAsTables, "1"}}},
    };
    for (const Case& c : cases) {
        // A fresh directory and host per case give each case a new, empty database file.
        TempDir dir;
        // The host maps the database name DEMO to the file in the temporary directory.
        HostEmulator host({"--database", "DEMO=" + dir / "demo.db"});
        // The level is set on the host before the client connects. The session ends with a
        // disconnect and a wait for the link to close, so sessions never overlap. An ASSERT inside
        // the lambda returns only from the lambda.
        auto session = [&](uint16_t level, bool autocommitOff, const std::vector<Step>& steps) {
            host.Control("level " + std::to_string(level));
            FrameClient client(host.port());
            ASSERT_EQ(client.Logon("u", "a"), 0) << c.what;
            if (autocommitOff) {
                ASSERT_EQ(client.Call(HostFn::kSetConnectOption, Fields({"102", "0"})).qualifier,
                          kSuccess);
            }
            for (const Step& step : steps)
                EXPECT_EQ(Outcome(client, step.sql), step.outcome) << c.what << ": " << step.sql;
            client.Disconnect();
            ASSERT_TRUE(client.WaitClosed()) << c.what;
        };
        // The setup session makes the four tables every case uses. Child references parent, so
        // with foreign keys on, inserting pid 99 fails while parent is empty.
        session(27, false,
                {{"CREATE TABLE t (a INT)", "0"},
                 {"CREATE TABLE log (a INT)", "0"},
                 {"CREATE TABLE parent (id INTEGER PRIMARY KEY)", "0"},
                 {"CREATE TABLE child (pid INTEGER REFERENCES parent (id))", "0"}});
        // Only this session may turn autocommit off, as the open-transaction case needs.
        session(27, c.autocommitOff, c.first);
        // The next session runs at the case's level, which is 9 only for the catalog-view case.
        session(c.nextLevel, false, c.next);
    }
}

}  // namespace
