// velmhost answering catalog questions: the catalog requests of function 0x8021 (each code, its
// column shapes and rows, refusals) and the catalog views older hosts are queried through, with
// the driver's own query texts. Raw frames over 127.0.0.1 against a small schema with a primary
// key, an index, a foreign key, a view and a table without a key.
#include "protocol/host_protocol.h"
#include "tests/support/host_emulator.h"
#include "tests/velmhost/velmhost_client.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace testsupport;

// Reply qualifiers are compared as whole three-byte values. A first byte of 0 is success.
// kNoData's first byte of 3 is what Rows takes as the normal end of fetching.
const ByteVec kSuccess{0x00, 0x00, 0x00};
const ByteVec kNoData{0x03, 0x00, 0x00};

// Gives the host error number only for a qualifier whose first byte is 2: the data bytes up to the
// first FE, or all of them if there is no FE. For example, data "1999\xFE..." gives "1999". Any
// other qualifier, including an empty one, gives "", so tests compare with "" to mean no error.
std::string HostError(const Reply& reply) {
    if (reply.qualifier.empty() || reply.qualifier[0] != 2) return "";
    auto fe = std::find(reply.data.begin(), reply.data.end(), 0xFE);
    return std::string(reply.data.begin(), fe);
}

// A catalog request body: the code, FD before each field, FE at the end.
ByteVec CatalogBody(std::string_view code, std::initializer_list<std::string_view> fields) {
    // The body is the code's text, each field preceded by FD, then one closing FE. For example,
    // CatalogBody("12", {"%", "%", "dept"}) is "12\xFD%\xFD%\xFDdept\xFE", and CatalogBody("4",
    // {}) is "4\xFE".
    ByteVec out = Text(code);
    for (std::string_view field : fields) {
        out.push_back(0xFD);
        out.insert(out.end(), field.begin(), field.end());
    }
    out.push_back(0xFE);
    return out;
}

// Only the three description fields the tests check: the column name and the numbers Describe
// takes from the fourth, sixth and seventh fields of each column.
struct ColumnInfo {
    std::string name;
    int sqlType = 0;
    int precision = 0;
};

// The columns of a prepare reply, read with the test's own bounded parsing.
std::vector<ColumnInfo> Describe(const Reply& reply, bool withParams) {
    // Fields in a prepare reply each end in a NUL byte. The lambda returns the text before the
    // next NUL and steps past it. With no NUL left it returns nullopt and leaves i where it was,
    // so a cut reply ends the parse instead of running past the data.
    std::vector<ColumnInfo> out;
    const ByteVec& d = reply.data;
    // Parsing starts at offset 2. The first data byte is the plan number that Rows and the cancel
    // call send back.
    size_t i = 2;
    auto field = [&]() -> std::optional<std::string> {
        size_t end = i;
        while (end < d.size() && d[end] != 0) ++end;
        if (end >= d.size()) return std::nullopt;
        std::string text(d.begin() + static_cast<long>(i), d.begin() + static_cast<long>(end));
        i = end + 1;
        return text;
    };
    // With parameter counts in the reply, one field comes before the column count and is skipped.
    // If it is missing, no columns are reported.
    if (withParams && !field()) return out;
    auto count = field();
    if (!count) return out;
    // A column takes 12 fields when parameters are described and 9 otherwise. A wrong count would
    // shift every later column's fields.
    int perColumn = withParams ? 12 : 9;
    // The count text goes through std::stoi on each pass. A count that is not a number makes it
    // throw, which gtest reports as an exception in the test.
    for (int c = 0; c < std::stoi(*count); ++c) {
        std::vector<std::string> f;
        for (int k = 0; k < perColumn; ++k) {
            auto value = field();
            if (!value) {
                // A column that runs out of fields is a test failure. The columns read so far are
                // still returned.
                ADD_FAILURE() << "column description cut short";
                return out;
            }
            f.push_back(*value);
        }
        // Fields 3, 5 and 6 are the name, SQL type and precision, as
        // AnswerColumnsAreDescribedWithTheirTypesEvenWhenEmpty reads them.
        out.push_back({f[3], std::stoi(f[5]), std::stoi(f[6])});
    }
    // The last column must end exactly at the end of the data, so extra trailing bytes are caught.
    EXPECT_EQ(i, d.size()) << "bytes after the last column";
    return out;
}

// Keeps column order, so a shape comparison fails on a reordered, missing or extra column.
std::vector<std::string> Names(const std::vector<ColumnInfo>& columns) {
    std::vector<std::string> out;
    for (const ColumnInfo& column : columns) out.push_back(column.name);
    return out;
}

// Rows of counted replies as `a|b|c`, NULL written ~.
bool AppendCountedRows(const Reply& reply, std::vector<std::string>* rows) {
    // Counted form from offset 2. First comes the row count ended by FE. Each value is a length
    // ended by FE, that many bytes, then 0x01. Each row ends with 0x02. For example, "2\xFE"
    // "3\xFE" "abc\x01" "-1\xFE\x01" "\x02" ... gives the row "abc|~".
    const ByteVec& d = reply.data;
    size_t i = 2;
    // Reads the text up to the next FE as a signed decimal, so "-1" comes back negative. It
    // returns nullopt when no FE follows or the text is empty.
    auto number = [&]() -> std::optional<long> {
        std::string digits;
        while (i < d.size() && d[i] != 0xFE) digits.push_back(static_cast<char>(d[i++]));
        if (i >= d.size() || digits.empty()) return std::nullopt;
        ++i;
        return std::stol(digits);
    };
    auto count = number();
    if (!count) return false;
    // The row count read first decides how many rows are taken. Rows already appended stay in
    // *rows even if a later one is malformed.
    for (long r = 0; r < *count; ++r) {
        std::string row;
        bool first = true;
        // Values are read until the row-end byte 0x02.
        while (i < d.size() && d[i] != 0x02) {
            auto length = number();
            // The >= keeps one byte after the value bytes for the 0x01 check below. For example,
            // length 3 at i = 5 in 9 bytes passes (8 < 9), and d[8] must then be 0x01.
            if (!length || (*length >= 0 && i + static_cast<size_t>(*length) >= d.size()))
                return false;
            if (!first) row += '|';
            first = false;
            // A negative length is NULL. No bytes follow, only the 0x01.
            if (*length < 0) {
                row += '~';
            } else {
                row.append(d.begin() + static_cast<long>(i),
                           d.begin() + static_cast<long>(i + static_cast<size_t>(*length)));
                i += static_cast<size_t>(*length);
            }
            if (d[i++] != 0x01) return false;
        }
        // The row must still have its 0x02 byte. ++i steps over it.
        if (i >= d.size()) return false;
        ++i;
        rows->push_back(row);
    }
    // Success means the data ends exactly after the last counted row.
    return i == d.size();
}

// Rows of text replies the same way; NULL and the empty text are both empty in this form.
bool AppendTextRows(const Reply& reply, std::vector<std::string>* rows) {
    // Text form from offset 2. Each value ends in NUL, each row ends in FE, and the reply closes
    // with FF. For example, "dept\0id\0\0\xFE\xFF" gives the row "dept|id|". This is why counted
    // "~" becomes nothing here.
    const ByteVec& d = reply.data;
    size_t i = 2;
    std::string row, value;
    bool any = false;
    while (i < d.size() && d[i] != 0xFF) {
        uint8_t b = d[i++];
        if (b == 0x00) {
            // Only the first value of a row goes in without a leading bar. An empty value still
            // adds its bar.
            row += (any ? "|" : "") + value;
            any = true;
            value.clear();
        } else if (b == 0xFE) {
            // FE closes the row even if it has no values, and resets the bar rule for the next
            // row.
            rows->push_back(row);
            row.clear();
            any = false;
        } else {
            value.push_back(static_cast<char>(b));
        }
    }
    // True only when the loop stopped at an FF that is the very last byte. Running off the end
    // leaves i == d.size(), which fails this check.
    return i + 1 == d.size();
}

// Run in this order by SetUp. It gives dept a rowid-alias key, and gives emp a declared key (seen
// as sqlite_autoindex_emp_1), a unique descending index, a two-column index and a cascading
// reference to dept. It adds a view on emp and a table with no key, whose best row id falls back
// to rowid.
constexpr const char* kSchema[] = {
    "CREATE TABLE dept (id INTEGER PRIMARY KEY, name VARCHAR(40) NOT NULL)",
    "CREATE TABLE emp (eno INT, dept_id INTEGER REFERENCES dept ON DELETE CASCADE, "
    "ename VARCHAR(30), salary DECIMAL(9,2), PRIMARY KEY (eno))",
    "CREATE UNIQUE INDEX emp_name ON emp (ename DESC)",
    "CREATE INDEX emp_dept ON emp (dept_id, eno)",
    "CREATE VIEW rich AS SELECT ename FROM emp WHERE salary > 1000",
    "CREATE TABLE note (body TEXT)",
};

// Each test gets its own emulator at the chosen level and a client on its port. SetUp logs on and
// builds the schema before the test body runs.
class CatalogSession : public ::testing::Test {
protected:
    // Members are built in declaration order: level_, then host, then client. client needs
    // host.port(), so host must stay declared before it.
    explicit CatalogSession(int level = 27)
        : level_(level), host({"--level", std::to_string(level)}), client(host.port()) {}
    void SetUp() override {
        // An ASSERT in SetUp stops the fixture before the schema is built when logon fails.
        ASSERT_EQ(client.Logon("u", "a"), 0);
        for (const char* sql : kSchema) Run(sql);
    }

    // Both forms are chosen by comparing the level with HostLevel thresholds. Level 25 is below
    // kCountedValues, as the text-row test expects, and 27 is at or above both thresholds.
    bool Counted() const { return level_ >= HostLevel::kCountedValues; }
    bool WithParams() const { return level_ >= HostLevel::kHostParamCount; }

    // Prepares with the older function, takes the plan from the first data byte, executes it, then
    // cancels it. A failed ASSERT here returns only from Run, so SetUp goes on to the next
    // statement.
    void Run(const std::string& sql) {
        Reply prepared = client.Call(HostFn::kPrepareOld, Text(sql));
        ASSERT_EQ(prepared.qualifier, kSuccess) << sql << ": " << HostError(prepared);
        std::string plan = std::to_string(prepared.data[0]);
        ASSERT_EQ(client.Call(HostFn::kExecute, Fields({plan})).qualifier, kSuccess) << sql;
        // The cancel releases the plan. The refusal test expects plan 1 after SetUp's six
        // statements, which rests on each of their plans being released here. The cancel reply
        // itself is not checked.
        client.Call(HostFn::kCancel, Fields({plan}));
    }

    // Executes a prepared plan and reads all its rows in the level's row form.
    std::vector<std::string> Rows(uint8_t plan) {
        // Executes the plan, then fetches batches until the kNoData qualifier. Each batch is
        // parsed in the level's form and appended. Any error, malformed batch or run of 100
        // batches ends the read with a failure recorded.
        std::vector<std::string> rows;
        EXPECT_EQ(client.Call(HostFn::kExecute, Fields({std::to_string(plan)})).qualifier,
                  kSuccess);
        // The cap keeps a host that never answers kNoData from hanging the test.
        for (int batch = 0; batch < 100; ++batch) {
            // Counted levels use kFetch and text levels use kFetchText. The parser chosen below
            // must match this choice.
            Reply reply = client.Call(Counted() ? HostFn::kFetch : HostFn::kFetchText,
                                      Fields({std::to_string(plan)}));
            if (reply.qualifier == kNoData) return rows;
            EXPECT_EQ(reply.qualifier, kSuccess) << HostError(reply);
            if (reply.qualifier != kSuccess) return rows;
            bool whole = Counted() ? AppendCountedRows(reply, &rows) : AppendTextRows(reply, &rows);
            EXPECT_TRUE(whole) << "malformed rows";
            if (!whole) return rows;
        }
        ADD_FAILURE() << "the rows never ended";
        return rows;
    }

    struct Result {
        std::string error;  // the host error number, empty on success
        std::vector<ColumnInfo> columns;
        std::vector<std::string> rows;
    };

    // Any non-success prepare fills only error; columns and rows stay empty. On success it
    // describes the columns from the prepare reply, reads every row, then cancels the plan so its
    // number is free for the next request.
    Result Answer(uint16_t function, const ByteVec& body) {
        Result result;
        Reply prepared = client.Call(function, body);
        if (prepared.qualifier != kSuccess) {
            result.error = HostError(prepared);
            return result;
        }
        result.columns = Describe(prepared, WithParams());
        result.rows = Rows(prepared.data[0]);
        client.Call(HostFn::kCancel, Fields({std::to_string(prepared.data[0])}));
        return result;
    }
    // Plain SQL through the older prepare function, as the catalog-view cases and exact-name
    // checks use it.
    Result Sql(const std::string& sql) { return Answer(HostFn::kPrepareOld, Text(sql)); }

    // Kept so Counted and WithParams can pick reply forms after construction.
    int level_;
    HostEmulator host;
    FrameClient client;
};

// Level 25 runs the same catalog requests but fetches rows in the text form.
class CatalogSessionLevel25 : public CatalogSession {
protected:
    CatalogSessionLevel25() : CatalogSession(25) {}
};

// --- catalog requests ----------------------------------------------------------------------

const std::vector<std::string> kTablesShape{"TABLE_QUALIFIER", "TABLE_OWNER", "TABLE_NAME",
                                            "TABLE_TYPE", "REMARKS"};
// Each shape lists column names in order. Names(result.columns) must equal it exactly.
const std::vector<std::string> kColumnsShape{
    "TABLE_QUALIFIER", "TABLE_OWNER", "TABLE_NAME", "COLUMN_NAME", "DATA_TYPE", "TYPE_NAME",
    "PRECISION",       "LENGTH",      "SCALE",      "RADIX",       "NULLABLE",  "REMARKS"};
const std::vector<std::string> kStatisticsShape{
    "TABLE_QUALIFIER", "TABLE_OWNER", "TABLE_NAME",      "NON_UNIQUE",  "INDEX_QUALIFIER",
    "INDEX_NAME",      "TYPE",        "SEQ_IN_INDEX",    "COLUMN_NAME", "COLLATION",
    "CARDINALITY",     "PAGES",       "FILTER_CONDITION"};
const std::vector<std::string> kSpecialShape{"SCOPE",     "COLUMN_NAME",  "DATA_TYPE",
                                             "TYPE_NAME", "PRECISION",    "LENGTH",
                                             "SCALE",     "PSEUDO_COLUMN"};
const std::vector<std::string> kForeignShape{
    "PKTABLE_QUALIFIER", "PKTABLE_OWNER", "PKTABLE_NAME",  "PKCOLUMN_NAME", "FKTABLE_QUALIFIER",
    "FKTABLE_OWNER",     "FKTABLE_NAME",  "FKCOLUMN_NAME", "KEY_SEQ",       "UPDATE_RULE",
    "DELETE_RULE",       "FK_NAME",       "PK_NAME"};
const std::vector<std::string> kTypeInfoShape{
    "TYPE_NAME",     "DATA_TYPE",      "PRECISION",       "LITERAL_PREFIX", "LITERAL_SUFFIX",
    "CREATE_PARAMS", "NULLABLE",       "CASE_SENSITIVE",  "SEARCHABLE",     "UNSIGNED_ATTRIBUTE",
    "MONEY",         "AUTO_INCREMENT", "LOCAL_TYPE_NAME", "MINIMUM_SCALE",  "MAXIMUM_SCALE"};

TEST_F(CatalogSession, EachCatalogCodeAnswersItsShapeWithTheSchemasRows) {
    // FC separates the entries of a type list inside one field, as "VIEW" + fc + "TABLE" does.
    const std::string fc = "\xFC";
    struct Case {
        const char* what;
        ByteVec body;
        std::vector<std::string> shape;  // empty: not checked
        std::vector<std::string> rows;
    };
    // Rows are in counted form at level 27, with "~" for NULL. An empty shape skips the column
    // check. For example, the pattern "%e%" keeps dept, emp and note, while rich has no e. Fourth
    // fields "1","0" give all five statistics rows, and "0","1" keeps the table row and the two
    // unique indexes.
    const Case cases[] = {
        {"tables, no type: system tables left out",
         CatalogBody("2", {"%", "%", "%", ""}),
         kTablesShape,
         {"~|~|dept|TABLE|~", "~|~|emp|TABLE|~", "~|~|note|TABLE|~", "~|~|rich|VIEW|~"}},
        {"tables by pattern and a type list",
         CatalogBody("2", {"%", "%", "%e%", "VIEW" + fc + "TABLE"}),
         {},
         {"~|~|dept|TABLE|~", "~|~|emp|TABLE|~", "~|~|note|TABLE|~"}},
        {"views only", CatalogBody("2", {"%", "%", "%", "VIEW"}), {}, {"~|~|rich|VIEW|~"}},
        {"system tables on request",
         CatalogBody("2", {"%", "%", "ODBC_T%", "SYSTEM TABLE"}),
         {},
         {"~|~|ODBC_TABLES|SYSTEM TABLE|~", "~|~|ODBC_TYPEINFO|SYSTEM TABLE|~"}},
        {"an owner matches nothing: SQLite has none",
         CatalogBody("2", {"%", "SALES", "%", ""}),
         {},
         {}},
        {"owner enumeration", CatalogBody("4", {}), kTablesShape, {}},
        {"table types",
         CatalogBody("5", {}),
         kTablesShape,
         {"~|~|~|SYSTEM TABLE|~", "~|~|~|TABLE|~", "~|~|~|VIEW|~"}},
        {"columns in table order, case ignored",
         CatalogBody("1", {"%", "%", "EMP", "%"}),
         kColumnsShape,
         {"~|~|emp|eno|4|INTEGER|10|4|0|10|1|~", "~|~|emp|dept_id|4|INTEGER|10|4|0|10|1|~",
          "~|~|emp|ename|12|VARCHAR|30|30|~|~|1|~", "~|~|emp|salary|3|DECIMAL|9|11|2|10|1|~"}},
        {"column pattern; rowid alias and NOT NULL are not nullable",
         CatalogBody("1", {"%", "%", "dept", "%"}),
         {},
         {"~|~|dept|id|4|INTEGER|10|4|0|10|0|~", "~|~|dept|name|12|VARCHAR|40|40|~|~|0|~"}},
        {"statistics: table row, unique index, then the others",
         CatalogBody("8", {"%", "%", "emp", "1", "0"}),
         kStatisticsShape,
         {"~|~|emp|~|~|~|0|~|~|~|~|~|~", "~|~|emp|0|~|emp_name|3|1|ename|D|~|~|~",
          "~|~|emp|0|~|sqlite_autoindex_emp_1|3|1|eno|A|~|~|~",
          "~|~|emp|1|~|emp_dept|3|1|dept_id|A|~|~|~", "~|~|emp|1|~|emp_dept|3|2|eno|A|~|~|~"}},
        {"statistics, unique indexes only",
         CatalogBody("8", {"%", "%", "emp", "0", "1"}),
         {},
         {"~|~|emp|~|~|~|0|~|~|~|~|~|~", "~|~|emp|0|~|emp_name|3|1|ename|D|~|~|~",
          "~|~|emp|0|~|sqlite_autoindex_emp_1|3|1|eno|A|~|~|~"}},
        {"best row id: the primary key",
         CatalogBody("7", {"1", "%", "%", "emp", "0", "1"}),
         kSpecialShape,
         {"2|eno|4|INTEGER|10|4|0|1"}},
        {"best row id without a key: the rowid",
         CatalogBody("7", {"1", "%", "%", "note", "2", "1"}),
         {},
         {"2|rowid|4|INTEGER|10|4|0|2"}},
        {"no nulls asked: a nullable key is left out",
         CatalogBody("7", {"1", "%", "%", "emp", "0", "0"}),
         {},
         {}},
        {"row versions: none", CatalogBody("7", {"2", "%", "%", "dept", "0", "1"}), {}, {}},
        {"primary keys",
         CatalogBody("12", {"%", "%", "dept"}),
         (std::vector<std::string>{"TABLE_QUALIFIER", "TABLE_OWNER", "TABLE_NAME", "COLUMN_NAME",
                                   "KEY_SEQ", "PK_NAME"}),
         {"~|~|dept|id|1|~"}},
        {"keys pointing at a table (code 18)",
         CatalogBody("18", {"%", "%", "dept", "%", "%", "%"}),
         kForeignShape,
         {"~|~|dept|id|~|~|emp|dept_id|1|1|0|~|~"}},
        {"keys a table holds (code 19)",
         CatalogBody("19", {"%", "%", "%", "%", "%", "emp"}),
         {},
         {"~|~|dept|id|~|~|emp|dept_id|1|1|0|~|~"}},
        {"a table holding no keys", CatalogBody("19", {"%", "%", "%", "%", "%", "dept"}), {}, {}},
        {"procedures: none",
         CatalogBody("13", {"%", "%", "%"}),
         (std::vector<std::string>{"PROCEDURE_QUALIFIER", "PROCEDURE_OWNER", "PROCEDURE_NAME",
                                   "NUM_INPUT_PARAMS", "NUM_OUTPUT_PARAMS", "NUM_RESULT_SETS",
                                   "REMARKS", "PROCEDURE_TYPE"}),
         {}},
        {"procedure columns: none", CatalogBody("14", {"%", "%", "%", "%"}), {}, {}},
        {"table privileges: a view only reads",
         CatalogBody("17", {"%", "%", "r%"}),
         (std::vector<std::string>{"TABLE_QUALIFIER", "TABLE_OWNER", "TABLE_NAME", "GRANTOR",
                                   "GRANTEE", "PRIVILEGE", "IS_GRANTABLE"}),
         {"~|~|rich|~|PUBLIC|SELECT|NO"}},
        {"column privileges",
         CatalogBody("16", {"%", "%", "dept", "n%"}),
         (std::vector<std::string>{"TABLE_QUALIFIER", "TABLE_OWNER", "TABLE_NAME", "COLUMN_NAME",
                                   "GRANTOR", "GRANTEE", "PRIVILEGE", "IS_GRANTABLE"}),
         {"~|~|dept|name|~|PUBLIC|INSERT|NO", "~|~|dept|name|~|PUBLIC|REFERENCES|NO",
          "~|~|dept|name|~|PUBLIC|SELECT|NO", "~|~|dept|name|~|PUBLIC|UPDATE|NO"}},
        {"type information, one type",
         CatalogBody("6", {"-1"}),
         kTypeInfoShape,
         {"TEXT|-1|65535|'|'|~|1|1|1|~|0|~|TEXT|~|~"}},
        {"type information, a type the host lacks", CatalogBody("6", {"99"}), {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Result result = Answer(HostFn::kPrepareCatalog, c.body);
        // ASSERT stops the whole test at the first refused case, so later cases are not run.
        ASSERT_EQ(result.error, "");
        if (!c.shape.empty()) {
            EXPECT_EQ(Names(result.columns), c.shape);
        }
        EXPECT_EQ(result.rows, c.rows);
    }
}

// Even with no rows, as for the table "nothing", each answer column must carry its type and
// precision. Indexes are 0-based: 2 is TABLE_NAME in kColumnsShape, 4 is DATA_TYPE and 6 is
// PRECISION.
TEST_F(CatalogSession, AnswerColumnsAreDescribedWithTheirTypesEvenWhenEmpty) {
    struct Expect {
        ByteVec body;
        size_t column;
        int sqlType, precision;
    };
    const Expect cases[] = {
        {CatalogBody("1", {"%", "%", "nothing", "%"}), 2, 12, 128},  // TABLE_NAME
        {CatalogBody("1", {"%", "%", "nothing", "%"}), 4, 5, 5},     // DATA_TYPE
        {CatalogBody("1", {"%", "%", "nothing", "%"}), 6, 4, 10},    // PRECISION
        {CatalogBody("13", {"%", "%", "%"}), 3, 4, 10},              // NUM_INPUT_PARAMS
        {CatalogBody("8", {"%", "%", "emp", "1", "0"}), 3, 5, 5},    // NON_UNIQUE
        {CatalogBody("6", {"0"}), 1, 5, 5},                          // DATA_TYPE
        {CatalogBody("4", {}), 3, 12, 128},                          // TABLE_TYPE
    };
    for (const Expect& c : cases) {
        Result result = Answer(HostFn::kPrepareCatalog, c.body);
        ASSERT_EQ(result.error, "");
        ASSERT_LT(c.column, result.columns.size());
        EXPECT_EQ(result.columns[c.column].sqlType, c.sqlType) << result.columns[c.column].name;
        EXPECT_EQ(result.columns[c.column].precision, c.precision) << result.columns[c.column].name;
    }
}

TEST_F(CatalogSession, FieldsReachTheSqlOnlyAsLiterals) {
    // The table and column names hold single quotes. It is created after SetUp, so only this test
    // sees it.
    Run("CREATE TABLE \"O'NEIL\" (\"it's\" INTEGER)");
    struct Case {
        ByteVec body;
        std::vector<std::string> rows;
    };
    const Case cases[] = {
        {CatalogBody("1", {"%", "%", "O'NEIL", "%"}), {"~|~|O'NEIL|it's|4|INTEGER|10|4|0|10|1|~"}},
        {CatalogBody("12", {"%", "%", "x' OR '1'='1"}), {}},
        {CatalogBody("2", {"%", "%", "%", "TABLE') OR ('1'='1"}), {}},
        {CatalogBody("1", {"%", "%", "%\"", "%"}), {}},
    };
    for (const Case& c : cases) {
        Result result = Answer(HostFn::kPrepareCatalog, c.body);
        // EXPECT rather than ASSERT, so every case runs even after one fails.
        EXPECT_EQ(result.error, "");
        EXPECT_EQ(result.rows, c.rows);
    }
}

TEST_F(CatalogSession, RequestsTheHostCannotReadOrDoesNotKnowAreRefused) {
    struct Case {
        const char* what;
        ByteVec body;
        const char* error;
    };
    // The error numbers group the refusals. 1999 is a code the host does not know, 1998 is framing
    // or a wrong field count, and 1994 is a field whose value is not a number or out of range.
    const Case cases[] = {
        {"unknown code", CatalogBody("3", {}), "1999"},
        {"unknown code with fields", CatalogBody("20", {"%", "%", "%"}), "1999"},
        {"not a code", CatalogBody("x", {}), "1999"},
        {"no FE at the end", Text("4"), "1998"},
        {"FE before the end", ByteVec{'1', 0xFE, '%', 0xFD, '%', 0xFE}, "1998"},
        {"a field too few", CatalogBody("1", {"%", "%", "%"}), "1998"},
        {"a field too many", CatalogBody("12", {"%", "%", "%", "%"}), "1998"},
        {"fields for a request without", CatalogBody("4", {"%"}), "1998"},
        {"type not a number", CatalogBody("6", {"twelve"}), "1994"},
        {"unique out of range", CatalogBody("8", {"%", "%", "emp", "2", "0"}), "1994"},
        {"column type out of range", CatalogBody("7", {"3", "%", "%", "emp", "0", "1"}), "1994"},
        {"scope out of range", CatalogBody("7", {"1", "%", "%", "emp", "-1", "1"}), "1994"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reply reply = client.Call(HostFn::kPrepareCatalog, c.body);
        // An empty qualifier compares as -1, so the check fails instead of indexing an empty
        // vector.
        EXPECT_EQ(reply.qualifier.empty() ? -1 : reply.qualifier[0], 2);
        EXPECT_EQ(HostError(reply), c.error);
    }
    // A refusal takes no plan: the next prepare gets plan 1.
    Reply next = client.Call(HostFn::kPrepareCatalog, CatalogBody("4", {}));
    ASSERT_EQ(next.qualifier, kSuccess);
    // The first data byte is the plan number. 1 means none of the refused requests took a plan.
    EXPECT_EQ(next.data[0], 1);
}

TEST_F(CatalogSessionLevel25, TextRowFormCarriesCatalogRows) {
    Result result = Answer(HostFn::kPrepareCatalog, CatalogBody("12", {"%", "%", "%"}));
    ASSERT_EQ(result.error, "");
    // Text form: the NULLs the counted form writes as "~" are empty here. Only dept and emp have
    // key columns; note has none.
    EXPECT_EQ(result.rows, (std::vector<std::string>{"||dept|id|1|", "||emp|eno|1|"}));
}

// The driver's packet-size exchange reads only the plan of request 4 and hangs SQL.SETBUF on it,
// at every level.
TEST(CatalogPacketSize, OwnerRequestGivesAPlanForSetBufferAtEveryLevel) {
    // Request 4 must give a plan at each of these levels, including 9 and 22, which are below the
    // catalog-view levels tested later.
    for (int level : {9, 22, 27}) {
        SCOPED_TRACE(level);
        HostEmulator host({"--level", std::to_string(level)});
        FrameClient client(host.port());
        ASSERT_EQ(client.Logon("u", "a"), 0);
        Reply created = client.Call(HostFn::kPrepareCatalog, ByteVec{'4', 0xFE});
        ASSERT_EQ(created.qualifier, kSuccess);
        ASSERT_FALSE(created.data.empty());
        // The SETBUF body is the plan field, an FE, then the size text 8192.
        ByteVec setbuf = Fields({std::to_string(created.data[0])});
        setbuf.push_back(0xFE);
        setbuf.insert(setbuf.end(), {'8', '1', '9', '2'});
        Reply reply = client.Call(HostFn::kPacketSize, setbuf);
        EXPECT_EQ(reply.qualifier, kSuccess);
        // The expected reply has embedded NULs: two leading NULs, SETBUF, a NUL, 8192 and a
        // closing NUL. The explicit length of 14 keeps the std::string from stopping at the first
        // NUL.
        EXPECT_EQ(reply.data, Text(std::string("\0\0SETBUF\0"
                                               "8192\0",
                                               14)));
    }
}

// --- catalog views for older hosts, queried with the driver's texts --------------------------

struct ViewCase {
    // A case runs only in the session of exactly this level.
    int level;
    const char* what;
    const char* sql;
    std::vector<std::string> rows;
};

// These levels fetch in the text form, so NULL and empty both show as nothing between bars. For
// example, "||dept|TABLE|" has an empty qualifier, owner and remarks.
const ViewCase kViewCases[] = {
    {9,
     "tables: catalog views are tables, left out by name",
     "SELECT DISTINCT TABLE_QUALIFIER,TABLE_OWNER,TABLE_NAME,TABLE_TYPE,REMARKS FROM ODBC_TABLES "
     "WHERE TABLE_NAME NOT LIKE 'ODBC_%' ORDER BY TABLE_TYPE,TABLE_QUALIFIER,TABLE_OWNER,"
     "TABLE_NAME ",
     {"||dept|TABLE|", "||emp|TABLE|", "||note|TABLE|", "||rich|VIEW|"}},
    {9,
     "tables: the views are listed",
     "SELECT DISTINCT TABLE_QUALIFIER,TABLE_OWNER,TABLE_NAME,TABLE_TYPE,REMARKS FROM ODBC_TABLES "
     "WHERE TABLE_NAME LIKE 'ODBC_%' ORDER BY TABLE_TYPE,TABLE_QUALIFIER,TABLE_OWNER,TABLE_NAME ",
     {"||ODBC_COLUMNS|TABLE|", "||ODBC_INDEXES|TABLE|", "||ODBC_TABLES|TABLE|",
      "||ODBC_TYPEINFO|TABLE|"}},
    {15,
     "tables: system tables left out by type",
     "SELECT DISTINCT TABLE_QUALIFIER,TABLE_OWNER,TABLE_NAME,TABLE_TYPE,REMARKS FROM ODBC_TABLES "
     "WHERE TABLE_TYPE <> 'SYSTEM TABLE' ORDER BY TABLE_TYPE,TABLE_QUALIFIER,TABLE_OWNER,"
     "TABLE_NAME ",
     {"||dept|TABLE|", "||emp|TABLE|", "||note|TABLE|", "||rich|VIEW|"}},
    {15,
     "tables: a quoted pattern",
     "SELECT DISTINCT TABLE_QUALIFIER,TABLE_OWNER,TABLE_NAME,TABLE_TYPE,REMARKS FROM ODBC_TABLES "
     "WHERE TABLE_NAME LIKE 'O''NEIL' AND TABLE_TYPE <> 'SYSTEM TABLE' ORDER BY TABLE_TYPE,"
     "TABLE_QUALIFIER,TABLE_OWNER,TABLE_NAME ",
     {}},
    {15,
     "tables: a type list",
     "SELECT DISTINCT TABLE_QUALIFIER,TABLE_OWNER,TABLE_NAME,TABLE_TYPE,REMARKS FROM ODBC_TABLES "
     "WHERE TABLE_TYPE IN ('VIEW','') ORDER BY TABLE_TYPE,TABLE_QUALIFIER,TABLE_OWNER,"
     "TABLE_NAME ",
     {"||rich|VIEW|"}},
    {15,
     "type enumeration",
     "SELECT DISTINCT '','','',TABLE_TYPE FROM ODBC_TABLES",
     {"|||TABLE", "|||VIEW", "|||SYSTEM TABLE"}},
    {15, "owner enumeration", "SELECT DISTINCT '',TABLE_OWNER,'','' FROM ODBC_TABLES", {"|||"}},
    {15,
     "columns",
     "SELECT TABLE_QUALIFIER,TABLE_OWNER,TABLE_NAME,COLUMN_NAME,DATA_TYPE,TYPE_NAME,"
     "\"PRECISION\",LENGTH,SCALE,RADIX,NULLABLE,REMARKS FROM ODBC_COLUMNS WHERE TABLE_NAME LIKE "
     "'dept' AND COLUMN_NAME LIKE 'N%' ORDER BY TABLE_QUALIFIER,TABLE_OWNER,TABLE_NAME ",
     {"||dept|name|12|VARCHAR|40|40|||0|"}},
    {9,
     "statistics below 10: from ODBC_TABLES by the dotted name",
     "SELECT TABLE_QUALIFIER,TABLE_OWNER,TABLE_NAME,NON_UNIQUE,INDEX_QUALIFIER,INDEX_NAME,TYPE,"
     "SEQ_IN_INDEX,COLUMN_NAME,\"COLLATION\",CARDINALITY,PAGES,FILTER_CONDITION FROM ODBC_TABLES "
     "WHERE TABLE_NAME = 'emp' ORDER BY NON_UNIQUE,TYPE,INDEX_QUALIFIER,INDEX_NAME,SEQ_IN_INDEX",
     {"||emp||||0||||||", "||emp|0||emp_name|3|1|ename|D|||",
      "||emp|0||sqlite_autoindex_emp_1|3|1|eno|A|||", "||emp|1||emp_dept|3|1|dept_id|A|||",
      "||emp|1||emp_dept|3|2|eno|A|||"}},
    {9,
     "statistics below 10 with a qualifier: no such dotted table",
     "SELECT TABLE_QUALIFIER,TABLE_OWNER,TABLE_NAME,NON_UNIQUE,INDEX_QUALIFIER,INDEX_NAME,TYPE,"
     "SEQ_IN_INDEX,COLUMN_NAME,\"COLLATION\",CARDINALITY,PAGES,FILTER_CONDITION FROM ODBC_TABLES "
     "WHERE TABLE_NAME = 'Q1.O1.emp' ORDER BY NON_UNIQUE,TYPE,INDEX_QUALIFIER,INDEX_NAME,"
     "SEQ_IN_INDEX",
     {}},
    {10,
     "statistics from 10",
     "SELECT TABLE_QUALIFIER,TABLE_OWNER,TABLE_NAME,NON_UNIQUE,INDEX_QUALIFIER,INDEX_NAME,TYPE,"
     "SEQ_IN_INDEX,COLUMN_NAME,\"COLLATION\",CARDINALITY,PAGES,FILTER_CONDITION FROM ODBC_INDEXES "
     "WHERE TABLE_NAME = 'dept' ORDER BY NON_UNIQUE,TYPE,INDEX_QUALIFIER,INDEX_NAME,SEQ_IN_INDEX",
     {"||dept||||0||||||"}},
    {9,
     "special columns below 10: KEY against the key of the dotted name",
     "SELECT SCOPE,COLUMN_NAME,DATA_TYPE,TYPE_NAME,\"PRECISION\",LENGTH,SCALE,PSEUDO_COLUMN FROM "
     "ODBC_COLUMNS WHERE \"KEY\" = (SELECT PRIMARY_KEY FROM ODBC_TABLES WHERE TABLE_NAME = 'emp'"
     ") ORDER BY SCOPE",
     {"2|eno|4|INTEGER|10|4|0|1"}},
    {9,
     "special columns below 10, row versions",
     "SELECT SCOPE,COLUMN_NAME,DATA_TYPE,TYPE_NAME,\"PRECISION\",LENGTH,SCALE,PSEUDO_COLUMN FROM "
     "ODBC_COLUMNS WHERE \"KEY\" = (SELECT PRIMARY_KEY FROM ODBC_TABLES WHERE TABLE_NAME = 'emp'"
     " AND 1+1 = 3) ORDER BY SCOPE",
     {}},
    {10,
     "special columns from 10",
     "SELECT SCOPE,COLUMN_NAME,DATA_TYPE,TYPE_NAME,\"PRECISION\",LENGTH,SCALE,PSEUDO_COLUMN FROM "
     "ODBC_COLUMNS WHERE TABLE_NAME = 'dept' AND COLUMN_NAME IN (SELECT PRIMARY_KEY FROM "
     "ODBC_TABLES WHERE TABLE_NAME = 'dept') ORDER BY SCOPE",
     {"2|id|4|INTEGER|10|4|0|1"}},
    {10,
     "special columns from 10, row versions",
     "SELECT SCOPE,COLUMN_NAME,DATA_TYPE,TYPE_NAME,\"PRECISION\",LENGTH,SCALE,PSEUDO_COLUMN FROM "
     "ODBC_COLUMNS WHERE TABLE_NAME = 'dept' AND COLUMN_NAME IN (SELECT PRIMARY_KEY FROM "
     "ODBC_TABLES WHERE TABLE_NAME = 'dept' AND 1+1 = 3) ORDER BY SCOPE",
     {}},
    {15,
     "type information with MAX_PRECISION",
     "SELECT TYPE_NAME,DATA_TYPE,MAX_PRECISION,LITERAL_PREFIX,LITERAL_SUFFIX,CREATE_PARAMS,"
     "NULLABLE,CASE_SENSITIVE,SEARCHABLE,UNSIGNED_ATTRIBUTE,MONEY,AUTO_INCREMENT,"
     "LOCAL_TYPE_NAME,MINIMUM_SCALE,MAXIMUM_SCALE FROM ODBC_TYPEINFO WHERE SUPPORTED = 1 AND "
     "DATA_TYPE = 3 ORDER BY DATA_TYPE,TYPE_NAME ",
     {"DECIMAL|3|18|||precision,scale|1|0|2|0|0||DECIMAL|0|18",
      "MONEY|3|19||||1|0|2|0|1||MONEY|4|4"}},
    {20,
     "type information with the delimited PRECISION; unsupported types left out",
     "SELECT TYPE_NAME,DATA_TYPE,\"PRECISION\",LITERAL_PREFIX,LITERAL_SUFFIX,CREATE_PARAMS,"
     "NULLABLE,CASE_SENSITIVE,SEARCHABLE,UNSIGNED_ATTRIBUTE,MONEY,AUTO_INCREMENT,"
     "LOCAL_TYPE_NAME,MINIMUM_SCALE,MAXIMUM_SCALE FROM ODBC_TYPEINFO WHERE SUPPORTED = 1 AND "
     "DATA_TYPE = 1 ORDER BY DATA_TYPE,TYPE_NAME ",
     {"CHAR|1|65535|'|'|length|1|1|3||0||CHAR||"}},
};

TEST(CatalogViews, DriverQueriesRunUnchangedAtTheirLevels) {
    for (int level : {9, 10, 15, 20}) {
        // A local subclass reaches the protected SetUp and Sql and supplies the TestBody that
        // every gtest Test must define. Each level gets its own emulator and schema.
        struct Session : CatalogSession {
            explicit Session(int l) : CatalogSession(l) {}
            void TestBody() override {}
            using CatalogSession::SetUp;
            using CatalogSession::Sql;
        } session(level);
        // No gtest runner drives this fixture, so SetUp must be called by hand before any query.
        session.SetUp();
        for (const ViewCase& c : kViewCases) {
            // Cases of other levels are skipped. Level 20, for example, runs only the
            // delimited-PRECISION type query.
            if (c.level != level) continue;
            SCOPED_TRACE(c.what);
            auto result = session.Sql(c.sql);
            ASSERT_EQ(result.error, "");
            EXPECT_EQ(result.rows, c.rows);
        }
    }
}

TEST_F(CatalogSession, DoubleQuotedTextIsANameNeverAString) {
    struct Case {
        const char* sql;
        const char* error;
    };
    // A double-quoted token must resolve as a column name. The misspelled PRECISON and "no such"
    // give error 1709 instead of being read as strings, while "PRECISION" names a real column and
    // succeeds with no error.
    const Case cases[] = {
        {"SELECT MAX_PRECISION FROM ODBC_TYPEINFO WHERE \"PRECISON\" = 1", "1709"},
        {"SELECT \"no such\" FROM dept", "1709"},
        {"SELECT \"PRECISION\" FROM ODBC_TYPEINFO WHERE TYPE_NAME = 'BIT'", ""},
    };
    for (const Case& c : cases) {
        Reply reply = client.Call(HostFn::kPrepareOld, Text(c.sql));
        EXPECT_EQ(HostError(reply), c.error) << c.sql;
    }
}

TEST_F(CatalogSession, NamesMatchWithoutRegardToCaseInPatternsAndExactNames) {
    struct Case {
        ByteVec body;
        size_t rows;
    };
    // Names match regardless of case. In "d_pT", the _ stands for any one character, so it finds
    // dept. "Emp" with fourth field 0 gives three rows, the same as the unique-only case: the
    // table row and the two unique indexes.
    const Case cases[] = {
        {CatalogBody("2", {"%", "%", "DEPT", ""}), 1},
        {CatalogBody("2", {"%", "%", "d_pT", ""}), 1},
        {CatalogBody("12", {"%", "%", "DEPT"}), 1},
        {CatalogBody("8", {"%", "%", "Emp", "0", "0"}), 3},
        {CatalogBody("18", {"%", "%", "DEPT", "%", "%", "%"}), 1},
    };
    // Only row counts are compared here, since case handling alone is what these cases check.
    for (const Case& c : cases)
        EXPECT_EQ(Answer(HostFn::kPrepareCatalog, c.body).rows.size(), c.rows);
    // The older hosts' exact conditions too.
    EXPECT_EQ(Sql("SELECT COLUMN_NAME FROM ODBC_COLUMNS WHERE TABLE_NAME = 'DEPT' AND "
                  "COLUMN_NAME IN (SELECT PRIMARY_KEY FROM ODBC_TABLES WHERE TABLE_NAME = 'DEPT')")
                  .rows,
              std::vector<std::string>{"id"});
}

}  // namespace
