// velmhost handing out rows as the driver's fetch calls meet them: the text and counted row
// forms byte for byte, batches, the end of a result, the block fetch's scrolling window, set
// position, and the malformed replies the fault control sends. Raw frames over 127.0.0.1.
#include "protocol/host_protocol.h"
#include "tests/support/bounded_call.h"
#include "tests/support/host_emulator.h"
#include "tests/support/temp_dir.h"
#include "tests/velmhost/velmhost_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace testsupport;

const ByteVec kSuccess{0x00, 0x00, 0x00};
const ByteVec kNoData{0x03, 0x00, 0x00};

std::string HostError(const Reply& reply) {
    if (reply.qualifier.empty() || reply.qualifier[0] != 2) return "";
    auto fe = std::find(reply.data.begin(), reply.data.end(), 0xFE);
    return std::string(reply.data.begin(), fe);
}

ByteVec Concat(std::initializer_list<ByteVec> parts) {
    ByteVec out;
    for (const ByteVec& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// The first value of each row of a counted reply, read with the test's own bounded parsing:
// enough to see which rows a reply carries.
std::vector<std::string> FirstValues(const Reply& reply) {
    std::vector<std::string> out;
    const ByteVec& d = reply.data;
    size_t i = 2;
    auto number = [&]() {
        std::string digits;
        while (i < d.size() && d[i] != 0xFE) digits.push_back(static_cast<char>(d[i++]));
        ++i;  // separator
        return std::stol(digits);
    };
    long rows = number();
    for (long r = 0; r < rows && i < d.size(); ++r) {
        bool first = true;
        while (i < d.size() && d[i] != 0x02) {
            long length = number();
            size_t n = length < 0 ? 0 : static_cast<size_t>(length);
            if (i + n >= d.size()) {
                ADD_FAILURE() << "value runs past the reply";
                return out;
            }
            if (first)
                out.emplace_back(d.begin() + static_cast<long>(i),
                                 d.begin() + static_cast<long>(i + n));
            first = false;
            i += n;
            EXPECT_EQ(d[i], 0x01);
            ++i;
        }
        ++i;  // row end
    }
    EXPECT_EQ(i, d.size()) << "bytes after the last row";
    return out;
}

class FetchSession : public ::testing::Test {
protected:
    explicit FetchSession(int level = 27)
        : host({"--level", std::to_string(level)}), client(host.port()) {}
    void SetUp() override { ASSERT_EQ(client.Logon("u", "a"), 0); }

    int Prepare(const std::string& sql) {
        Reply reply = client.Call(HostFn::kPrepareOld, Text(sql));
        EXPECT_EQ(reply.qualifier, kSuccess) << sql;
        return reply.qualifier == kSuccess && !reply.data.empty() ? reply.data[0] : 0;
    }
    int Query(const std::string& sql) {
        int plan = Prepare(sql);
        EXPECT_EQ(client.Call(HostFn::kExecute, Fields({std::to_string(plan)})).qualifier, kSuccess)
            << sql;
        return plan;
    }
    void Run(const std::string& sql) {
        int plan = Query(sql);
        client.Call(HostFn::kCancel, Fields({std::to_string(plan)}));
    }
    // A table n of the numbers 1 to `rows`.
    void Numbers(int rows) {
        Run("CREATE TABLE n (v INTEGER)");
        Run("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " +
            std::to_string(rows) + ") INSERT INTO n SELECT x FROM c");
    }
    Reply Fetch(int plan, uint16_t function = HostFn::kFetch) {
        return client.Call(function, Fields({std::to_string(plan)}));
    }
    Reply Block(int plan, int type, int irow) {
        ByteVec body = Fields({std::to_string(plan), std::to_string(type), std::to_string(irow)});
        body.push_back(0xFF);
        return client.Call(HostFn::kExtendedFetch, body);
    }
    Reply Position(int plan, int irow, int option = 0) {
        ByteVec body = Fields({std::to_string(plan), std::to_string(irow), std::to_string(option)});
        body.push_back(0xFF);
        return client.Call(HostFn::kSetPos, body);
    }
    void RowsetSize(int plan, int size) {
        ByteVec body = Fields({std::to_string(plan), "9", std::to_string(size)});
        body.push_back(0xFF);
        ASSERT_EQ(client.Call(HostFn::kSetStmtOption, body).qualifier, kSuccess);
    }

    HostEmulator host;
    FrameClient client;
};

class FetchSessionLevel25 : public FetchSession {
protected:
    FetchSessionLevel25() : FetchSession(25) {}
};

// --- the two row forms ------------------------------------------------------------------------

TEST_F(FetchSession, CountedFormCarriesEveryByteNullsAsMinusOneAndEndsWithZeroRowsClass3) {
    Run("CREATE TABLE t (a INTEGER, b VARCHAR(10), c BLOB, d REAL)");
    Run("INSERT INTO t VALUES (1, 'x', X'00FE0102', NULL), (-2, '', NULL, 1.5)");
    int plan = Query("SELECT a, b, c, d FROM t ORDER BY rowid");
    Reply rows = Fetch(plan);
    ASSERT_EQ(rows.qualifier, kSuccess);
    // A binary value keeps its 00, FE, 01 and 02 bytes: only the length delimits it.
    EXPECT_EQ(rows.data, Concat({{static_cast<uint8_t>(plan), 0x00},
                                 Text("2"),
                                 {0xFE},
                                 Text("1"),
                                 {0xFE},
                                 Text("1"),
                                 {0x01},
                                 Text("1"),
                                 {0xFE},
                                 Text("x"),
                                 {0x01},
                                 Text("4"),
                                 {0xFE},
                                 {0x00, 0xFE, 0x01, 0x02},
                                 {0x01},
                                 Text("-1"),
                                 {0xFE},
                                 {0x01},
                                 {0x02},
                                 Text("2"),
                                 {0xFE},
                                 Text("-2"),
                                 {0x01},
                                 Text("0"),
                                 {0xFE},
                                 {0x01},
                                 Text("-1"),
                                 {0xFE},
                                 {0x01},
                                 Text("3"),
                                 {0xFE},
                                 Text("1.5"),
                                 {0x01},
                                 {0x02}}));
    Reply end = Fetch(plan);
    EXPECT_EQ(end.qualifier, kNoData);
    EXPECT_EQ(end.data, Concat({{static_cast<uint8_t>(plan), 0x00}, Text("0"), {0xFE}}));
    EXPECT_EQ(Fetch(plan).qualifier, kNoData) << "the end stays the end";
}

TEST_F(FetchSessionLevel25, TextFormHasEmptyNullsHexBinaryAndNeverA00OrFEInsideAValue) {
    Run("CREATE TABLE t (a INTEGER, b VARCHAR(10), c BLOB)");
    Run("INSERT INTO t VALUES (1, 'a', NULL), (2, NULL, X'AB01'), "
        "(3, CAST(X'7A007A' AS TEXT), X'FE')");
    int plan = Query("SELECT a, b, c FROM t ORDER BY a");
    Reply rows = Fetch(plan, HostFn::kFetchText);
    ASSERT_EQ(rows.qualifier, kSuccess);
    EXPECT_EQ(rows.data, Concat({{static_cast<uint8_t>(plan), 0x00},
                                 Text("1"),
                                 {0x00},
                                 Text("a"),
                                 {0x00},
                                 {0x00},
                                 {0xFE},
                                 Text("2"),
                                 {0x00},
                                 {0x00},
                                 Text("AB01"),
                                 {0x00},
                                 {0xFE},
                                 Text("3"),
                                 {0x00},
                                 Text("z"),
                                 {0x00},
                                 Text("FE"),
                                 {0x00},
                                 {0xFE},
                                 {0xFF}}));
    Reply end = Fetch(plan, HostFn::kFetchText);
    EXPECT_EQ(end.qualifier, kNoData);
    EXPECT_TRUE(end.data.empty());
}

// Texts of every length from 0 to 70, each a prefix of one text of distinct characters: a
// value's bytes go whole and in order however they are moved into the reply, in both forms.
const std::string kDistinct =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!#$%&()*+,-./:";
const std::string kPrefixes =
    "WITH RECURSIVE c(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM c "
    "WHERE n < 70) SELECT substr('" +
    kDistinct + "', 1, n) FROM c";

TEST_F(FetchSession, TextsOfEveryShortLengthGoWhole) {
    int plan = Query(kPrefixes);
    std::vector<std::string> got;
    for (Reply reply = Fetch(plan); reply.qualifier == kSuccess; reply = Fetch(plan))
        for (std::string& value : FirstValues(reply)) got.push_back(std::move(value));
    ASSERT_EQ(got.size(), 71u);
    for (size_t n = 0; n < got.size(); ++n) EXPECT_EQ(got[n], kDistinct.substr(0, n));
}

TEST_F(FetchSessionLevel25, TextsOfEveryShortLengthGoWhole) {
    int plan = Query(kPrefixes);
    Reply reply = Fetch(plan, HostFn::kFetchText);
    ASSERT_EQ(reply.qualifier, kSuccess);
    // After the two header bytes: each value closed by 00, each row by FE, the last by FF.
    std::string expected;
    for (size_t n = 0; n <= 70; ++n) expected += kDistinct.substr(0, n) + std::string("\0\xFE", 2);
    expected += '\xFF';
    EXPECT_EQ(std::string(reply.data.begin() + 2, reply.data.end()), expected);
}

TEST_F(FetchSession, NumbersGoAsPlainDecimalText) {
    int plan = Query("SELECT 1e20, 1.5e-7, 9007199254740993, -0.25, 1");
    std::vector<std::string> values;
    Reply rows = Fetch(plan);
    ASSERT_EQ(rows.qualifier, kSuccess);
    // Every value of the one row, by its length prefix.
    std::string text(rows.data.begin() + 2, rows.data.end());
    EXPECT_EQ(text,
              "1\xFE"
              "21\xFE"
              "100000000000000000000\x01"
              "10\xFE"
              "0.00000015\x01"
              "16\xFE"
              "9007199254740993\x01"
              "5\xFE"
              "-0.25\x01"
              "1\xFE"
              "1\x01\x02");
}

// A double goes as the shortest digits that read back as it, in fixed notation. The values are
// quotients SQLite and the test both compute exactly as IEEE doubles: whole numbers of tenths to
// thousandths, of 2^-2, of thirds and sevenths, around 2^40 and up to 2^53.
TEST_F(FetchSession, DoublesGoAsTheirShortestDigitsInFixedNotation) {
    std::vector<int64_t> numerators = {0,
                                       1,
                                       5,
                                       7,
                                       9,
                                       10,
                                       99,
                                       101,
                                       12345,
                                       999999,
                                       1000001,
                                       -1,
                                       -250,
                                       -12345,
                                       -999999999,
                                       1 << 30,
                                       549755813887LL,
                                       549755813889LL,
                                       1099511627775LL,
                                       1099511627776LL,
                                       1099511627777LL,
                                       1099511627775999LL,
                                       1099511627776001LL,
                                       123456789012345LL,
                                       9007199254740991LL};
    uint64_t seed = 12345;
    for (int i = 0; i < 200; ++i) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        int64_t magnitude = int64_t{1} << (seed >> 59) % 53;
        numerators.push_back(static_cast<int64_t>((seed >> 11) % static_cast<uint64_t>(magnitude)) *
                             (i % 2 ? -1 : 1));
    }
    const int64_t divisors[] = {1, 4, 10, 100, 1000, 10000, 3, 7};
    std::string values;
    std::vector<std::string> expected;
    for (int64_t x : numerators)
        for (int64_t d : divisors) {
            values += std::string(values.empty() ? "" : ", ") + "(" + std::to_string(x) + ", " +
                      std::to_string(d) + ")";
            double value = static_cast<double>(x) / static_cast<double>(d);
            char text[400];
            auto end = std::to_chars(text, text + sizeof text, value).ptr;
            if (std::string_view(text, static_cast<size_t>(end - text)).find('e') !=
                std::string_view::npos)
                end = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed).ptr;
            expected.emplace_back(text, end);
        }
    Run("CREATE TABLE q (x INTEGER, d INTEGER)");
    Run("INSERT INTO q VALUES " + values);
    int plan = Query("SELECT CAST(x AS REAL) / d FROM q ORDER BY rowid");
    std::vector<std::string> got;
    for (Reply reply = Fetch(plan); reply.qualifier == kSuccess; reply = Fetch(plan))
        for (std::string& value : FirstValues(reply)) got.push_back(std::move(value));
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i], expected[i])
            << numerators[i / std::size(divisors)] << " / " << divisors[i % std::size(divisors)];
}

TEST_F(FetchSession, BatchSizeSplitsTheResultAcrossReplies) {
    Numbers(5);
    struct Case {
        int batch;
        std::vector<std::vector<std::string>> replies;
    };
    const Case cases[] = {
        {2, {{"1", "2"}, {"3", "4"}, {"5"}}},
        {5, {{"1", "2", "3", "4", "5"}}},
        {1, {{"1"}, {"2"}, {"3"}, {"4"}, {"5"}}},
    };
    for (const Case& c : cases) {
        host.Control("fetchbatch " + std::to_string(c.batch));
        int plan = Query("SELECT v FROM n ORDER BY v");
        for (const auto& expected : c.replies) {
            Reply reply = Fetch(plan);
            ASSERT_EQ(reply.qualifier, kSuccess) << "batch " << c.batch;
            EXPECT_EQ(FirstValues(reply), expected) << "batch " << c.batch;
        }
        EXPECT_EQ(Fetch(plan).qualifier, kNoData) << "batch " << c.batch;
        client.Call(HostFn::kCancel, Fields({std::to_string(plan)}));
    }
    EXPECT_FALSE(host.TryControl("fetchbatch 0").ok);
}

// The rows of the numbers table take 5 bytes each (`1 FE d 01 02`) in the counted form and 3
// (`d 00 FE`) in the text form.
struct BudgetCase {
    const char* limit;  // the control command
    std::vector<std::vector<std::string>> replies;
};
const BudgetCase kCountedBudgets[] = {
    {"fetchbytes 10", {{"1", "2"}, {"3", "4"}, {"5"}}},
    {"fetchbytes 14", {{"1", "2"}, {"3", "4"}, {"5"}}},
    {"fetchbytes 15", {{"1", "2", "3"}, {"4", "5"}}},
    {"fetchbytes 1", {{"1"}, {"2"}, {"3"}, {"4"}, {"5"}}},  // a row too long goes alone
    {"fetchbytes 25", {{"1", "2", "3", "4", "5"}}},
    // fetchbatch and fetchbytes replace each other
    {"fetchbatch 4", {{"1", "2", "3", "4"}, {"5"}}},
    {"fetchbytes 5", {{"1"}, {"2"}, {"3"}, {"4"}, {"5"}}},
};

TEST_F(FetchSession, ByteBudgetFillsEachReplyWithTheRowsThatFit) {
    Numbers(5);
    for (const BudgetCase& c : kCountedBudgets) {
        host.Control(c.limit);
        int plan = Query("SELECT v FROM n ORDER BY v");
        for (const auto& expected : c.replies) {
            Reply reply = Fetch(plan);
            ASSERT_EQ(reply.qualifier, kSuccess) << c.limit;
            EXPECT_EQ(FirstValues(reply), expected) << c.limit;
        }
        EXPECT_EQ(Fetch(plan).qualifier, kNoData) << c.limit;
        client.Call(HostFn::kCancel, Fields({std::to_string(plan)}));
    }
    for (const char* refused : {"fetchbytes 0", "fetchbytes 16777217", "fetchbytes x"})
        EXPECT_FALSE(host.TryControl(refused).ok) << refused;
}

TEST_F(FetchSessionLevel25, ByteBudgetCountsTheTextRowsAndLeavesTheRestForTheNextFetch) {
    Numbers(5);
    host.Control("fetchbytes 7");
    int plan = Query("SELECT v FROM n ORDER BY v");
    const ByteVec header{static_cast<uint8_t>(plan), 0x00};
    const ByteVec expected[] = {
        Concat({header, Text("1"), {0x00, 0xFE}, Text("2"), {0x00, 0xFE, 0xFF}}),
        Concat({header, Text("3"), {0x00, 0xFE}, Text("4"), {0x00, 0xFE, 0xFF}}),
        Concat({header, Text("5"), {0x00, 0xFE, 0xFF}}),
    };
    for (const ByteVec& rows : expected) {
        Reply reply = Fetch(plan, HostFn::kFetchText);
        ASSERT_EQ(reply.qualifier, kSuccess);
        EXPECT_EQ(reply.data, rows);
    }
    EXPECT_EQ(Fetch(plan, HostFn::kFetchText).qualifier, kNoData);
}

// Without a control the replies are filled to 64 KB. A row of the numbers 1 to 20000 takes 4
// bytes more than its digits (`4 FE dddd 01 02`): 8 up to 9999, 9 from 10000.
TEST(FetchBudget, DefaultAndCommandLineBudgetsSplitTheResult) {
    struct Case {
        std::vector<std::string> args;
        std::vector<size_t> rowsPerReply;
    };
    const Case cases[] = {
        {{}, {8330, 7467, 4203}},
        {{"--fetch-bytes", "100000"}, {12345, 7655}},
        {{"--fetch-bytes", "30000"}, {3888, 3750, 3595, 3333, 3333, 2101}},
    };
    for (const Case& c : cases) {
        HostEmulator host(c.args);
        FrameClient client(host.port());
        ASSERT_EQ(client.Logon("u", "a"), 0);
        auto run = [&](const std::string& sql) {
            Reply prepared = client.Call(HostFn::kPrepareOld, Text(sql));
            EXPECT_EQ(prepared.qualifier, kSuccess) << sql;
            std::string plan = std::to_string(prepared.data.empty() ? 0 : prepared.data[0]);
            EXPECT_EQ(client.Call(HostFn::kExecute, Fields({plan})).qualifier, kSuccess) << sql;
            return plan;
        };
        run("CREATE TABLE n (v INTEGER)");
        run("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 20000) "
            "INSERT INTO n SELECT x FROM c");
        std::string plan = run("SELECT v FROM n ORDER BY v");
        size_t next = 1;
        for (size_t expected : c.rowsPerReply) {
            Reply reply = client.Call(HostFn::kFetch, Fields({plan}));
            ASSERT_EQ(reply.qualifier, kSuccess);
            std::vector<std::string> values = FirstValues(reply);
            ASSERT_EQ(values.size(), expected) << "reply from row " << next;
            EXPECT_EQ(values.front(), std::to_string(next));
            next += values.size();
        }
        EXPECT_EQ(client.Call(HostFn::kFetch, Fields({plan})).qualifier, kNoData);
    }
}

TEST_F(FetchSession, ReexecutionStartsTheRowsAgain) {
    Numbers(3);
    host.Control("fetchbatch 2");
    int plan = Query("SELECT v FROM n ORDER BY v");
    EXPECT_EQ(FirstValues(Fetch(plan)), (std::vector<std::string>{"1", "2"}));
    ASSERT_EQ(client.Call(HostFn::kExecute, Fields({std::to_string(plan)})).qualifier, kSuccess);
    EXPECT_EQ(FirstValues(Fetch(plan)), (std::vector<std::string>{"1", "2"}));
}

TEST_F(FetchSession, FetchRefusesWhatIsNotAnExecutedQuery) {
    Run("CREATE TABLE t (a INT)");
    int insert = Prepare("INSERT INTO t VALUES (1)");
    struct Case {
        uint16_t function;
        ByteVec body;
        std::string error;
    };
    const Case cases[] = {
        {HostFn::kFetch, Fields({std::to_string(insert)}), "1990"},
        {HostFn::kFetchText, Fields({"77"}), "1993"},
        {HostFn::kFetch, Text("1"), "1998"},
        {HostFn::kFetch, Concat({Fields({"1"}), {0xFF}}), "1998"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HostError(client.Call(c.function, c.body)), c.error) << c.function;
    // Prepared but never executed: nothing to hand out.
    int query = Prepare("SELECT a FROM t");
    EXPECT_EQ(Fetch(query).qualifier, kNoData);
}

// --- block fetch and set position -----------------------------------------------------------

TEST_F(FetchSession, BlockFetchMovesARowsetWindowByEveryFetchType) {
    Numbers(7);
    int plan = Query("SELECT v FROM n ORDER BY v");
    RowsetSize(plan, 3);
    struct Step {
        int type;
        int irow;
        std::vector<std::string> rows;  // empty: class 3 with 0 rows
    };
    const Step steps[] = {
        {1, 0, {"1", "2", "3"}},  // NEXT from before the start
        {1, 0, {"4", "5", "6"}},
        {1, 0, {"7"}},            // a short last rowset
        {1, 0, {}},               // past the end
        {4, 0, {"5", "6", "7"}},  // PRIOR from past the end: the last rowset
        {4, 0, {"2", "3", "4"}},
        {4, 0, {"1", "2", "3"}},  // PRIOR near the start stops at the first row
        {4, 0, {}},               // PRIOR from the first row: before the start
        {2, 0, {"1", "2", "3"}},  // FIRST
        {3, 0, {"5", "6", "7"}},  // LAST
        {5, -1, {"7"}},           // ABSOLUTE from the end
        {5, 2, {"2", "3", "4"}},
        {6, 2, {"4", "5", "6"}},  // RELATIVE to the current rowset
        {6, -3, {"1", "2", "3"}},
        {6, -1, {}},
        {5, 0, {}},
        {5, 9, {}},
    };
    for (const Step& s : steps) {
        Reply reply = Block(plan, s.type, s.irow);
        std::string what = "type " + std::to_string(s.type) + " irow " + std::to_string(s.irow);
        if (s.rows.empty()) {
            EXPECT_EQ(reply.qualifier, kNoData) << what;
            EXPECT_EQ(reply.data, Concat({{static_cast<uint8_t>(plan), 0x00}, Text("0"), {0xFE}}))
                << what;
        } else {
            ASSERT_EQ(reply.qualifier, kSuccess) << what;
            EXPECT_EQ(FirstValues(reply), s.rows) << what;
        }
    }
    EXPECT_EQ(HostError(Block(plan, 8, 1)), "1991") << "no bookmarks";
}

TEST_F(FetchSession, BlockFetchRowsetSizeIsOneWhenNeverSetAndFollowsTheOption) {
    Numbers(4);
    int plan = Query("SELECT v FROM n ORDER BY v");
    EXPECT_EQ(FirstValues(Block(plan, 1, 0)), (std::vector<std::string>{"1"}));
    RowsetSize(plan, 10);
    EXPECT_EQ(FirstValues(Block(plan, 1, 0)), (std::vector<std::string>{"2", "3", "4"}));
    EXPECT_EQ(Block(plan, 1, 0).qualifier, kNoData);
    // A new execution reads the result afresh.
    Run("INSERT INTO n VALUES (5)");
    ASSERT_EQ(client.Call(HostFn::kExecute, Fields({std::to_string(plan)})).qualifier, kSuccess);
    EXPECT_EQ(FirstValues(Block(plan, 1, 0)), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
}

TEST_F(FetchSession, BlockFetchBodyMustBeWhole) {
    Numbers(1);
    int plan = Query("SELECT v FROM n");
    const ByteVec bodies[] = {
        Fields({std::to_string(plan), "1", "0"}),                    // no FF
        Concat({Fields({std::to_string(plan), "1", "x"}), {0xFF}}),  // irow not a number
        Concat({Fields({std::to_string(plan), "1", "0"}), {0xFF, 0xFF}}),
        Concat({Fields({std::to_string(plan), "1", "99999999999"}), {0xFF}}),
    };
    for (const ByteVec& body : bodies)
        EXPECT_EQ(HostError(client.Call(HostFn::kExtendedFetch, body)), "1998");
    EXPECT_EQ(HostError(Block(200, 1, 0)), "1993");
}

TEST_F(FetchSession, SetPositionAcceptsOnlyRowsOfTheLastRowset) {
    Numbers(5);
    int plan = Query("SELECT v FROM n ORDER BY v");
    EXPECT_EQ(HostError(Position(plan, 1)), "1991") << "no rowset yet";
    RowsetSize(plan, 2);
    ASSERT_EQ(Block(plan, 1, 0).qualifier, kSuccess);
    EXPECT_EQ(Position(plan, 2).qualifier, kSuccess);
    EXPECT_EQ(Position(plan, 1, 1).qualifier, kSuccess);
    EXPECT_EQ(Position(plan, 0).qualifier, kSuccess);
    EXPECT_EQ(HostError(Position(plan, 3)), "1991");
    EXPECT_EQ(HostError(Position(plan, -1)), "1991");
    EXPECT_EQ(HostError(Position(plan, 1, 2)), "1998");
}

// --- the fault control ------------------------------------------------------------------------

TEST_F(FetchSession, BadRowsSendsEachMalformedReplyOnceInPlaceOfTheRows) {
    Numbers(2);
    int plan = Query("SELECT v FROM n ORDER BY v");
    struct Case {
        std::string control;
        ByteVec data;
    };
    const Case cases[] = {
        {"no01", Concat({{0, 0}, Text("1"), {0xFE}, Text("1"), {0xFE}, Text("a"), {0x02}})},
        {"overlong",
         Concat({{0, 0}, Text("1"), {0xFE}, Text("99"), {0xFE}, Text("a"), {0x01, 0x02}})},
        {"noend", Concat({{0, 0}, Text("1"), {0xFE}, Text("1"), {0xFE}, Text("a"), {0x01}})},
        {"textnoend", ByteVec{0, 0, '1', 0, 'a', 0}},
        {"negcount",
         Concat({{0, 0}, Text("-5"), {0xFE}, Text("1"), {0xFE}, Text("a"), {0x01, 0x02}})},
        {"surplus rows=3", Concat({{0, 0},
                                   Text("3"),
                                   {0xFE},
                                   Text("1"),
                                   {0xFE},
                                   Text("a"),
                                   {0x01, 0x02},
                                   Text("1"),
                                   {0xFE},
                                   Text("a"),
                                   {0x01, 0x02},
                                   Text("1"),
                                   {0xFE},
                                   Text("a"),
                                   {0x01, 0x02}})},
    };
    for (const Case& c : cases) {
        host.Control("badrows 8039 " + c.control);
        Reply reply = Fetch(plan);
        EXPECT_EQ(reply.qualifier, kSuccess) << c.control;
        EXPECT_EQ(reply.data, c.data) << c.control;
    }
    // The handler never ran: the real rows are still there.
    EXPECT_EQ(FirstValues(Fetch(plan)), (std::vector<std::string>{"1", "2"}));
    EXPECT_FALSE(host.TryControl("badrows 8039 garbled").ok);
    EXPECT_FALSE(host.TryControl("badrows 8039 surplus rows=0").ok);
}

// --- positioned statements and shared tables ----------------------------------------------------

TEST_F(FetchSession, CurrentOfNamesThePositionedTableRowAndARefreshRereadsIt) {
    Numbers(4);
    int plan = Query("SELECT v FROM n ORDER BY v DESC");
    const std::string cursor = "SQL_CUR" + std::to_string(plan);
    RowsetSize(plan, 2);
    ASSERT_EQ(FirstValues(Block(plan, 1, 0)), (std::vector<std::string>{"4", "3"}));
    EXPECT_EQ(HostError(client.Call(HostFn::kPrepareOld,
                                    Text("UPDATE n SET v = 0 WHERE CURRENT OF " + cursor))),
              "1991")
        << "a rowset but no positioned row";
    EXPECT_EQ(
        HostError(client.Call(HostFn::kPrepareOld, Text("DELETE FROM n WHERE CURRENT OF nosuch"))),
        "1991");

    // Row 2 of the rowset is the table row holding 3, whatever its place in the table.
    ASSERT_EQ(Position(plan, 2).qualifier, kSuccess);
    Run("update n set v = v * 10 where current of " + cursor + " ;");
    auto table = [&] { return FirstValues(Fetch(Query("SELECT v FROM n ORDER BY rowid"))); };
    EXPECT_EQ(table(), (std::vector<std::string>{"1", "2", "30", "4"}));

    // The kept rows show the write only once refreshed.
    EXPECT_EQ(FirstValues(Block(plan, 2, 0)), (std::vector<std::string>{"4", "3"}));
    ASSERT_EQ(Position(plan, 2, 1).qualifier, kSuccess);
    EXPECT_EQ(FirstValues(Block(plan, 2, 0)), (std::vector<std::string>{"4", "30"}));

    ASSERT_EQ(Position(plan, 1).qualifier, kSuccess);
    Run("DELETE FROM n WHERE CURRENT OF " + cursor);
    EXPECT_EQ(table(), (std::vector<std::string>{"1", "2", "30"}));
}

class SharedTableSession : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(client.Logon("u", "a"), 0); }
    int Prepare(const std::string& sql) {
        Reply reply = client.Call(HostFn::kPrepareOld, Text(sql));
        EXPECT_EQ(reply.qualifier, kSuccess) << sql;
        last = reply.data;
        return reply.qualifier == kSuccess && !reply.data.empty() ? reply.data[0] : 0;
    }
    int Query(const std::string& sql) {
        int plan = Prepare(sql);
        EXPECT_EQ(client.Call(HostFn::kExecute, Fields({std::to_string(plan)})).qualifier, kSuccess)
            << sql;
        return plan;
    }
    Reply Fetch(int plan, uint16_t function = HostFn::kFetch) {
        return client.Call(function, Fields({std::to_string(plan)}));
    }
    // The flag word of result column `column` in the last prepare reply (level 23 and up: the
    // parameter count, the column count, then twelve fields per column).
    uint32_t ColumnFlags(size_t column) {
        std::vector<std::string> fields(1);
        for (size_t i = 2; i < last.size(); ++i) {
            if (last[i] == 0)
                fields.emplace_back();
            else
                fields.back().push_back(static_cast<char>(last[i]));
        }
        size_t at = 2 + (column - 1) * 12 + 8;
        return at < fields.size() ? static_cast<uint32_t>(std::stoul(fields[at], nullptr, 16)) : 0;
    }

    HostEmulator host{{"--level", "25", "--info", "1000=SNULL"}};
    FrameClient client{host.port()};
    ByteVec last;
};

TEST_F(SharedTableSession, SharedTablesFlagTheirColumnsAndSendNullAsTheNullTextInTextRows) {
    for (const char* sql :
         {"CREATE TABLE t (a INTEGER, b VARCHAR(10))", "INSERT INTO t VALUES (1, NULL)",
          "CREATE TABLE s (a INTEGER, b VARCHAR(10))", "INSERT INTO s VALUES (1, NULL)"})
        Query(sql);
    ASSERT_TRUE(host.TryControl("sharedtable t").ok);
    constexpr uint32_t kSharedFlag = 1u << 21;
    struct Case {
        const char* table;
        bool shared;
        ByteVec nullText;
    };
    const Case cases[] = {{"t", true, Text("NULL")}, {"s", false, {}}};
    for (const Case& c : cases) {
        int plan = Query(std::string("SELECT a, b FROM ") + c.table);
        EXPECT_EQ((ColumnFlags(2) & kSharedFlag) != 0, c.shared) << c.table;
        EXPECT_EQ(Fetch(plan, HostFn::kFetchText).data,
                  Concat({{static_cast<uint8_t>(plan), 0, '1', 0}, c.nullText, {0x00, 0xFE, 0xFF}}))
            << c.table;
        // The counted form has a NULL of its own and never uses the text.
        plan = Query(std::string("SELECT b FROM ") + c.table);
        EXPECT_EQ(Fetch(plan).data, Concat({{static_cast<uint8_t>(plan), 0},
                                            Text("1"),
                                            {0xFE},
                                            Text("-1"),
                                            {0xFE, 0x01, 0x02}}))
            << c.table;
    }
    ASSERT_TRUE(host.TryControl("sharedtable -").ok);
    int plan = Query("SELECT a, b FROM t");
    EXPECT_EQ(ColumnFlags(2) & kSharedFlag, 0u);
    EXPECT_EQ(Fetch(plan, HostFn::kFetchText).data,
              (ByteVec{static_cast<uint8_t>(plan), 0, '1', 0, 0, 0xFE, 0xFF}));
}

// --- rows read ahead --------------------------------------------------------------------------
// Turned on (it is off at start), the emulator reads the next reply's rows after a reply that
// leaves rows to come, while the client works: each fetch below waits a little first, so that
// the rows it gets were read ahead. What the client sees must not change.

void LetTheHostReadAhead() { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }

// The rows of a fetch reply without its head (plan, 00, and in the counted form the count) and,
// in the text form, without the closing FF.
ByteVec RowsOf(const Reply& reply, uint16_t function) {
    ByteVec rows(reply.data.begin() + std::min<size_t>(2, reply.data.size()), reply.data.end());
    if (function == HostFn::kFetch) {
        auto fe = std::find(rows.begin(), rows.end(), 0xFE);
        rows.erase(rows.begin(), fe == rows.end() ? fe : fe + 1);
    } else if (!rows.empty()) {
        rows.pop_back();
    }
    return rows;
}

TEST_F(FetchSession, RowsReadAheadGoOutByteForByteAsTheyWouldInOneReply) {
    host.Control("readahead on");
    Run("CREATE TABLE r (a INTEGER, b TEXT, c REAL, d BLOB)");
    Run("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 150) "
        "INSERT INTO r SELECT x * 7919 - 1000000, CASE WHEN x % 5 = 0 THEN NULL ELSE substr('" +
        kDistinct +
        "', 1 + x % 9, x % 61) END, x / 7.0, "
        "CASE WHEN x % 3 = 0 THEN CAST(printf('%x', x * 31) AS BLOB) END FROM c");
    const std::string query = "SELECT a, b, c, d FROM r ORDER BY rowid";
    for (uint16_t function : {HostFn::kFetch, HostFn::kFetchText}) {
        // One reply: every row read straight from the statement.
        host.Control("fetchbytes 16777216");
        int plan = Query(query);
        Reply whole = Fetch(plan, function);
        ASSERT_EQ(whole.qualifier, kSuccess);
        const ByteVec expected = RowsOf(whole, function);
        client.Call(HostFn::kCancel, Fields({std::to_string(plan)}));
        for (const char* limit : {"fetchbytes 1000", "fetchbatch 7", "fetchbytes 150"}) {
            host.Control(limit);
            plan = Query(query);
            ByteVec rows;
            size_t replies = 0;
            for (;;) {
                LetTheHostReadAhead();
                Reply reply = Fetch(plan, function);
                if (reply.qualifier == kNoData) break;
                ASSERT_EQ(reply.qualifier, kSuccess) << limit;
                ByteVec more = RowsOf(reply, function);
                rows.insert(rows.end(), more.begin(), more.end());
                ASSERT_LT(++replies, 200u) << limit;
            }
            EXPECT_GT(replies, 1u) << limit;
            EXPECT_EQ(rows, expected) << limit << " function " << function;
            client.Call(HostFn::kCancel, Fields({std::to_string(plan)}));
        }
    }
}

// An FF where a text row may begin is the end of the reply to the driver. A row whose first
// value begins with FF goes in no reply, whatever the limit or rows read ahead: the reply ends in
// front of it, and the fetch that reaches it gets host error 1988 and passes over it. An FF
// elsewhere in a row, and a blob's hexadecimal digits, go as they are.
TEST_F(FetchSessionLevel25, ARowBeginningWithFFIsNeverSentItsFetchFailsAndPassesOverIt) {
    Run("CREATE TABLE f (k INTEGER, v VARCHAR(10), w VARCHAR(10))");
    Run("INSERT INTO f VALUES (1, 'a', 'x'), (2, CAST(X'FF62' AS TEXT), 'y'), "
        "(3, X'FF63', 'z'), (4, 'c', CAST(X'FF64' AS TEXT))");
    // Each row of the text form, as it reaches the client, or the error of a fetch.
    const std::vector<ByteVec> expected = {
        Concat({Text("a"), {0x00}, Text("x"), {0x00}}),
        Text("error 1988"),
        Concat({Text("FF63"), {0x00}, Text("z"), {0x00}}),
        Concat({Text("c"), {0x00}, {0xFF, 'd', 0x00}}),
    };
    const std::vector<std::string> controls[] = {
        {"fetchbytes 65536"}, {"fetchbatch 1"}, {"fetchbytes 65536", "readahead on"}};
    for (const auto& control : controls) {
        SCOPED_TRACE(control.back());
        for (const std::string& command : control) host.Control(command);
        int plan = Query("SELECT v, w FROM f ORDER BY k");
        std::vector<ByteVec> got;
        for (int fetches = 0; fetches < 10; ++fetches) {
            LetTheHostReadAhead();
            Reply reply = Fetch(plan, HostFn::kFetchText);
            if (reply.qualifier == kNoData) break;
            if (reply.qualifier != kSuccess) {
                got.push_back(Text("error " + HostError(reply)));
                continue;
            }
            ASSERT_GE(reply.data.size(), 3u);
            EXPECT_EQ(reply.data.back(), 0xFF);
            ByteVec row;
            for (auto at = reply.data.begin() + 2; at + 1 != reply.data.end(); ++at) {
                if (*at != 0xFE) {
                    row.push_back(*at);
                    continue;
                }
                // The driver's view: after a row's end, FF ends the reply.
                EXPECT_TRUE(at + 2 == reply.data.end() || at[1] != 0xFF);
                got.push_back(row);
                row.clear();
            }
            EXPECT_TRUE(row.empty()) << "a reply that does not end with a row";
        }
        EXPECT_EQ(got, expected);
        client.Call(HostFn::kCancel, Fields({std::to_string(plan)}));
    }
}

// The rows of the numbers table take 5 bytes each up to 9 and 6 from 10 in the counted form.
TEST_F(FetchSession, ALimitSetBetweenTwoFetchesRulesTheNextReply) {
    host.Control("readahead on");
    Numbers(100);
    host.Control("fetchbatch 10");
    int plan = Query("SELECT v FROM n ORDER BY v");
    struct Step {
        const char* limit;  // set before the fetch, after the rows were read ahead
        int first;
        size_t rows;
    };
    const Step steps[] = {{"fetchbatch 10", 1, 10},
                          {"fetchbatch 4", 11, 4},
                          {"fetchbatch 20", 15, 20},
                          {"fetchbytes 18", 35, 3},
                          {"fetchbytes 600", 38, 63}};
    for (const Step& step : steps) {
        LetTheHostReadAhead();
        host.Control(step.limit);
        std::vector<std::string> values = FirstValues(Fetch(plan));
        ASSERT_EQ(values.size(), step.rows) << step.limit;
        for (size_t i = 0; i < values.size(); ++i)
            EXPECT_EQ(values[i], std::to_string(step.first + static_cast<int>(i))) << step.limit;
    }
    LetTheHostReadAhead();
    EXPECT_EQ(Fetch(plan).qualifier, kNoData);
}

TEST_F(FetchSession, BlockFetchAfterSingleRowFetchesHasEveryRowLeftOnce) {
    host.Control("readahead on");
    Numbers(50);
    host.Control("fetchbatch 10");
    int plan = Query("SELECT v FROM n ORDER BY v");
    EXPECT_EQ(FirstValues(Fetch(plan)).size(), 10u);
    LetTheHostReadAhead();
    RowsetSize(plan, 100);
    std::vector<std::string> expected;
    for (int v = 11; v <= 50; ++v) expected.push_back(std::to_string(v));
    EXPECT_EQ(FirstValues(Block(plan, 1, 0)), expected);
    EXPECT_EQ(FirstValues(Block(plan, 2, 0)), expected);
}

// Row `bad` cannot be computed: the fetch that reaches it answers the failure instead of the
// rows before it in its reply, as without reading ahead, and the result has ended. Every row of
// a reply but its first is read ahead.
TEST_F(FetchSession, AFailureMetReadingAheadIsReportedByTheFetchThatReachesIt) {
    host.Control("readahead on");
    Numbers(60);
    host.Control("fetchbatch 10");
    for (int bad : {15, 25, 11, 20, 21, 22, 31}) {
        int plan = Query("SELECT CASE WHEN v = " + std::to_string(bad) +
                         " THEN abs(-9223372036854775807 - 1) ELSE v END FROM n ORDER BY rowid");
        // A fetch steps onto the row after its reply's last: reply k meets rows 10k + 2 to 10k + 11.
        int failing = (bad - 2) / 10;
        for (int reply = 0; reply < failing; ++reply) {
            LetTheHostReadAhead();
            Reply rows = Fetch(plan);
            ASSERT_EQ(rows.qualifier, kSuccess) << "row " << bad;
            std::vector<std::string> values = FirstValues(rows);
            ASSERT_EQ(values.size(), 10u) << "row " << bad;
            EXPECT_EQ(values.front(), std::to_string(reply * 10 + 1)) << "row " << bad;
        }
        LetTheHostReadAhead();
        Reply failed = Fetch(plan);
        ASSERT_FALSE(failed.qualifier.empty());
        EXPECT_EQ(failed.qualifier[0], 2) << "row " << bad;
        EXPECT_EQ(Fetch(plan).qualifier, kNoData) << "row " << bad;
        client.Call(HostFn::kCancel, Fields({std::to_string(plan)}));
    }
}

TEST_F(FetchSession, ClosingOrExecutingAgainAfterReadingAheadStartsFresh) {
    host.Control("readahead on");
    Numbers(30);
    host.Control("fetchbatch 10");
    int plan = Query("SELECT v FROM n ORDER BY v");
    const std::vector<std::string> first{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"};
    EXPECT_EQ(FirstValues(Fetch(plan)), first);
    LetTheHostReadAhead();
    ASSERT_EQ(client.Call(HostFn::kExecute, Fields({std::to_string(plan)})).qualifier, kSuccess);
    EXPECT_EQ(FirstValues(Fetch(plan)), first) << "executed again";
    LetTheHostReadAhead();
    ASSERT_EQ(client.Call(HostFn::kClosePlan, Fields({std::to_string(plan), "0"})).qualifier,
              kSuccess);
    EXPECT_EQ(Fetch(plan).qualifier, kNoData) << "closed";
    ASSERT_EQ(client.Call(HostFn::kExecute, Fields({std::to_string(plan)})).qualifier, kSuccess);
    EXPECT_EQ(FirstValues(Fetch(plan)), first) << "closed, executed again";
    // A new text on the plan.
    LetTheHostReadAhead();
    ByteVec body = Fields({std::to_string(plan)});
    ByteVec text = Text("SELECT v + 100 FROM n ORDER BY v");
    body.insert(body.end(), text.begin(), text.end());
    body.push_back(0xFE);
    body.push_back(0xFF);
    ASSERT_EQ(client.Call(HostFn::kPrepareOnPlan, body).qualifier, kSuccess);
    ASSERT_EQ(client.Call(HostFn::kExecute, Fields({std::to_string(plan)})).qualifier, kSuccess);
    EXPECT_EQ(FirstValues(Fetch(plan)).front(), "101") << "prepared again";
}

// Executes a query whose row after the second takes billions of steps to find, and fetches its
// first row, one row per reply.
void StartLongGapQuery(HostEmulator& host, FrameClient& client, std::string* plan) {
    host.Control("fetchbatch 1");
    Reply prepared = client.Call(
        HostFn::kPrepareOld, Text("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                                  "SELECT x FROM c WHERE x <= 2 OR x > 4000000000000"));
    ASSERT_EQ(prepared.qualifier, kSuccess);
    *plan = std::to_string(prepared.data.at(0));
    ASSERT_EQ(client.Call(HostFn::kExecute, Fields({*plan})).qualifier, kSuccess);
    EXPECT_EQ(FirstValues(client.Call(HostFn::kFetch, Fields({*plan}))),
              std::vector<std::string>{"1"});
}

// The row after the second takes billions of steps to find: reading ahead is inside that step
// when SIGTERM comes, and the emulator still ends (the step alone would run for hours).
TEST(FetchReadAhead, SigtermEndsALongReadAhead) {
    HostEmulator host({"--read-ahead"});
    FrameClient client(host.port());
    ASSERT_EQ(client.Logon("u", "a"), 0);
    std::string plan;
    ASSERT_NO_FATAL_FAILURE(StartLongGapQuery(host, client, &plan));
    // With every request answered, a tenth of a second of processor time is the read-ahead's.
    const long before = CpuTicks(host.pid());
    ASSERT_TRUE(Eventually(
        [&] { return CpuTicks(host.pid()) - before >= ::sysconf(_SC_CLK_TCK) / 10; }, kMustHappen))
        << "nothing reads ahead";
    std::optional<int> status = host.SignalAndWait(SIGTERM, kMustHappen);
    ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
    EXPECT_EQ(*status, 0);
}

// The client's next request stops reading ahead before the next row: a close that comes while
// slow rows are read ahead is answered once the row being read is, not a batch of rows later.
// Rows from 65 on take a count over a million pairs each; the first reply ends on row 64, and
// reading ahead to the next reply's end would take 63 such rows more. What one of them takes
// alone, measured first, is the scale, as a busy machine or the sanitizers slow both alike: the
// close may wait for the one row being read, not for eight.
TEST(FetchReadAhead, ARequestIsAnsweredAfterTheRowBeingReadAhead) {
    HostEmulator host({"--read-ahead"});
    FrameClient client(host.port());
    ASSERT_EQ(client.Logon("u", "a"), 0);
    auto prepare = [&](const std::string& sql) {
        Reply prepared = client.Call(HostFn::kPrepareOld, Text(sql));
        EXPECT_EQ(prepared.qualifier, kSuccess) << sql;
        return std::to_string(prepared.data.at(0));
    };
    auto run = [&](const std::string& sql) {
        std::string plan = prepare(sql);
        EXPECT_EQ(client.Call(HostFn::kExecute, Fields({plan})).qualifier, kSuccess) << sql;
        return plan;
    };
    client.Call(HostFn::kCancel, Fields({run("CREATE TABLE n (v INTEGER)")}));
    client.Call(HostFn::kCancel, Fields({run("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x "
                                             "+ 1 FROM c WHERE x < 1100) INSERT INTO n SELECT x "
                                             "FROM c")}));
    const std::string slowRow = "(SELECT count(*) FROM n a, n b WHERE a.v + b.v > x.v)";
    // The execute steps onto the query's one row.
    std::string alone = prepare("SELECT " + slowRow + " FROM n x WHERE x.v = 65");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(client.Call(HostFn::kExecute, Fields({alone})).qualifier, kSuccess);
    const auto oneRow = std::chrono::steady_clock::now() - started;
    client.Call(HostFn::kCancel, Fields({alone}));

    host.Control("fetchbatch 64");
    std::string plan =
        run("SELECT x.v, CASE WHEN x.v <= 64 THEN 0 ELSE " + slowRow + " END FROM n x");
    ASSERT_EQ(FirstValues(client.Call(HostFn::kFetch, Fields({plan}))).size(), 64u);
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(client.Call(HostFn::kClosePlan, Fields({plan, "0"})).qualifier, kSuccess);
    const auto closing = std::chrono::steady_clock::now() - sent;
    EXPECT_LT(closing, 8 * oneRow)
        << "the close took " << std::chrono::duration_cast<milliseconds>(closing).count()
        << " ms, one row alone " << std::chrono::duration_cast<milliseconds>(oneRow).count()
        << " ms";
}

// The row after the second takes billions of steps to find. Without reading ahead (at start)
// nothing looks for it until the client fetches again: the close after the first reply is
// answered at once. (Reading ahead would be inside that one step, which no request cuts short.)
TEST(FetchReadAhead, OffAtStartACloseAfterARowBeforeALongGapIsAnsweredAtOnce) {
    HostEmulator host;
    FrameClient client(host.port());
    ASSERT_EQ(client.Logon("u", "a"), 0);
    std::string plan;
    ASSERT_NO_FATAL_FAILURE(StartLongGapQuery(host, client, &plan));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    client.SendRequest(HostFn::kClosePlan, Fields({plan, "0"}));
    std::optional<Reply> closed = client.ReadReply();
    ASSERT_TRUE(closed.has_value()) << "the close waited";
    EXPECT_EQ(closed->qualifier, kSuccess);
}

// A write of the same session between two fetches. Without reading ahead the rows not yet
// read show it, as SQLite shows them to the statement (row 11, on which the statement stood
// after the first reply, was read before); rows read ahead would not.
TEST_F(FetchSession, OffAtStartRowsFetchedAfterAnUpdateOfTheSessionShowIt) {
    Numbers(30);
    host.Control("fetchbatch 10");
    int plan = Query("SELECT v FROM n");
    EXPECT_EQ(FirstValues(Fetch(plan)).front(), "1");
    LetTheHostReadAhead();
    Run("UPDATE n SET v = v + 1000");
    std::vector<std::string> expected{"11"};
    for (int v = 1012; v <= 1020; ++v) expected.push_back(std::to_string(v));
    EXPECT_EQ(FirstValues(Fetch(plan)), expected);
}

// Reading ahead meets the end of the result, 5 rows on: the query still reads until the fetch
// that reaches the end, as it would without reading ahead, so the table it reads cannot be
// dropped by the session meanwhile; it can once that fetch has answered.
TEST_F(FetchSession, ATableReadAheadToItsEndIsStillReadUntilTheFetchThatEndsIt) {
    host.Control("readahead on");
    Numbers(15);
    host.Control("fetchbatch 10");
    int plan = Query("SELECT v FROM n");
    EXPECT_EQ(FirstValues(Fetch(plan)).size(), 10u);
    LetTheHostReadAhead();
    int drop = Prepare("DROP TABLE n");
    Reply refused = client.Call(HostFn::kExecute, Fields({std::to_string(drop)}));
    ASSERT_FALSE(refused.qualifier.empty());
    EXPECT_EQ(refused.qualifier[0], 2) << "dropped while read";
    EXPECT_EQ(FirstValues(Fetch(plan)), (std::vector<std::string>{"11", "12", "13", "14", "15"}));
    EXPECT_EQ(client.Call(HostFn::kExecute, Fields({std::to_string(drop)})).qualifier, kSuccess);
    EXPECT_EQ(Fetch(plan).qualifier, kNoData);
}

// A query that reads no table of the file, read ahead to its end, leaves the file free: another
// session's write goes through at once, as without reading ahead (a read held for it would make
// that write wait out the lock's time-out and fail).
TEST(FetchOnAFile, AQueryReadingNoTableReadAheadToItsEndLeavesTheFileFreeForWriters) {
    testsupport::TempDir dir;
    HostEmulator host({"--read-ahead", "--database", "DEMO=" + (dir.path() / "demo.db").string()});
    FrameClient reader(host.port());
    FrameClient writer(host.port());
    ASSERT_EQ(reader.Logon("u", "a"), 0);
    ASSERT_EQ(writer.Logon("u", "a"), 0);
    auto prepare = [](FrameClient& client, const std::string& sql) {
        Reply prepared = client.Call(HostFn::kPrepareOld, Text(sql));
        EXPECT_EQ(prepared.qualifier, kSuccess) << sql;
        return std::to_string(prepared.data.empty() ? 0 : prepared.data[0]);
    };
    ASSERT_EQ(writer.Call(HostFn::kExecute, Fields({prepare(writer, "CREATE TABLE w (v INTEGER)")}))
                  .qualifier,
              kSuccess);
    host.Control("fetchbatch 2");
    std::string plan =
        prepare(reader,
                "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 4) "
                "SELECT x FROM c");
    ASSERT_EQ(reader.Call(HostFn::kExecute, Fields({plan})).qualifier, kSuccess);
    EXPECT_EQ(FirstValues(reader.Call(HostFn::kFetch, Fields({plan}))),
              (std::vector<std::string>{"1", "2"}));
    LetTheHostReadAhead();
    std::string insert = prepare(writer, "INSERT INTO w VALUES (1)");
    EXPECT_EQ(writer.Call(HostFn::kExecute, Fields({insert})).qualifier, kSuccess);
    EXPECT_EQ(FirstValues(reader.Call(HostFn::kFetch, Fields({plan}))),
              (std::vector<std::string>{"3", "4"}));
}

}  // namespace
