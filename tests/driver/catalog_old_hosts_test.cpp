// Catalog functions and type information on hosts below level 23: the exact SQL text each call
// prepares over the host's catalog views, arguments reaching it only as literals with their
// quotes doubled, the fixed name limits, the empty-table refusals (by the table's first byte),
// and the precision column of each host level.
#include "driver/handle_alloc.h"
#include "tests/support/connected_session.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sqlext.h>

#include <functional>
#include <string>
#include <vector>

using testsupport::RecordedRequest;

namespace {

using testsupport::Text;

using Call = std::function<SQLRETURN(SQLHSTMT)>;

// One case of the text tests: the call is made with the connection at `level`, and `text` is the
// only request data it may send for the recorded function.
struct TextCase {
    const char* what;
    int level;
    Call call;
    std::string text;
};

class OldHostCatalogTest : public testsupport::ConnectedSession {
protected:
    // Every test starts from level 15, but each case sets its own level on the connection before
    // it runs, so this starting value is overwritten.
    OldHostCatalogTest() : ConnectedSession({.level = 15, .dsn = nullptr}) {}
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ConnectedSession::SetUp());
        madeUpPlan = true;
    }
    // Large host limits: the fixed limits of these queries must apply instead.
    void ConfigureConnection() override {
        // The chained assignment sets all four host limits to 255. The refusal test then shows
        // names of 31, 35 and 36 bytes refused anyway, so those limits come from the queries
        // themselves and not from these fields.
        dbc->MaxQualifierLen = dbc->MaxOwnerLen = dbc->MaxTableLen = dbc->MaxColumnLen = 255;
    }
    // Prepares (plan 9, no columns) and executes succeed without the views existing: the
    // tests here are about the text.
    void AnswerQuery() {
        stmt->AccessPlan = 0;
        // Both the replies and the record are cleared for each case. This keeps the later checks
        // to this case's own requests. The refusal loop relies on it when it expects
        // `host.Requests()` to be empty.
        host.Control("clear");
        host.Control("record clear");
        host.Control("reply 8020 class=0 data=09003000");
        host.Control("reply 8027 class=0");
    }
    std::string PreparedText() {
        // Only the first recorded request with function 0x8020 counts, which is the same function
        // the reply above is set up for.
        for (const RecordedRequest& r : host.Requests())
            if (r.function == 0x8020) return r.data;
        return "<none>";
    }
    // Each call at its level succeeds and prepares exactly the expected text.
    void ExpectTexts(const std::vector<TextCase>& cases) {
        for (const TextCase& c : cases) {
            // The level goes onto the connection before the host is reset, so the call that
            // follows builds its text for this case's level. The value is narrowed to `int16_t` to
            // match the field.
            dbc->ServerVersion = static_cast<int16_t>(c.level);
            AnswerQuery();
            // If the return code is wrong, the first diagnostic state is printed with the case
            // name, so the failing case can be found in a long table.
            EXPECT_EQ(c.call(hstmt), SQL_SUCCESS) << c.what << ": " << Diag().state;
            EXPECT_EQ(PreparedText(), c.text) << c.what;
        }
    }
};

// This is the common head of every non-enumerating table query. Conditions go between it and
// `kTablesOrder`.
const std::string kTables =
    "SELECT DISTINCT TABLE_QUALIFIER,TABLE_OWNER,TABLE_NAME,TABLE_TYPE,REMARKS FROM ODBC_TABLES";
// The order suffix begins with a space and ends with one. The expected texts can therefore append
// it directly after the last condition, or after `kTables` when there is none.
const std::string kTablesOrder = " ORDER BY TABLE_TYPE,TABLE_QUALIFIER,TABLE_OWNER,TABLE_NAME ";

// The helper builds a call that passes a null pointer wherever its text is null, and forwards each
// length as given. This lets cases use lengths such as 1 for "%" or `SQL_NULL_DATA` beside a null
// table.
Call Tables(const char* q, SQLSMALLINT cq, const char* o, SQLSMALLINT co, const char* t,
            SQLSMALLINT ct, const char* types, SQLSMALLINT ctypes) {
    return [=](SQLHSTMT h) {
        return SQLTables(h, q ? Text(q) : nullptr, cq, o ? Text(o) : nullptr, co,
                         t ? Text(t) : nullptr, ct, types ? Text(types) : nullptr, ctypes);
    };
}

TEST_F(OldHostCatalogTest, TablesQueriesByLevelNamesAndTypes) {
    const int N = SQL_NTS;
    // The cases show which filter applies by default. At level 9 it is `NOT LIKE 'ODBC_%'`, placed
    // before the pattern conditions. At 15 it is `TABLE_TYPE <> 'SYSTEM TABLE'`, placed after
    // them. The `<>` filter is present only when no type text is given. The type texts "%", "%X",
    // "%T" and "" add no type condition and drop it. A sole "%" in the qualifier, owner or type
    // slot switches to a DISTINCT enumeration, but only when the other slots are null. For
    // example, qualifier "" with types "%" gives `TABLE_QUALIFIER LIKE ''`. In type lists, quotes
    // and blanks are stripped, and a trailing comma gives a final ''.
    const std::vector<TextCase> cases = {
        {"level 9, nothing given", 9, Tables(nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0),
         kTables + " WHERE TABLE_NAME NOT LIKE 'ODBC_%'" + kTablesOrder},
        {"level 15, nothing given", 15, Tables(nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0),
         kTables + " WHERE TABLE_TYPE <> 'SYSTEM TABLE'" + kTablesOrder},
        {"a quote in a pattern is doubled", 15,
         Tables(nullptr, 0, nullptr, 0, "O'NEIL", N, nullptr, 0),
         kTables + " WHERE TABLE_NAME LIKE 'O''NEIL' AND TABLE_TYPE <> 'SYSTEM TABLE'" +
             kTablesOrder},
        {"SQL in a pattern stays a literal", 15,
         Tables(nullptr, 0, nullptr, 0, "x' OR '1'='1", N, "%", N),
         kTables + " WHERE TABLE_NAME LIKE 'x'' OR ''1''=''1'" + kTablesOrder},
        {"level 9 patterns follow the view filter", 9, Tables("Q", N, "O%", N, "T_", N, "TABLE", N),
         kTables +
             " WHERE TABLE_NAME NOT LIKE 'ODBC_%' AND TABLE_QUALIFIER LIKE 'Q' AND "
             "TABLE_OWNER LIKE 'O%' AND TABLE_NAME LIKE 'T_' AND TABLE_TYPE IN ('TABLE')" +
             kTablesOrder},
        {"type enumeration", 15, Tables(nullptr, 0, nullptr, 0, nullptr, 0, "%", N),
         "SELECT DISTINCT '','','',TABLE_TYPE FROM ODBC_TABLES"},
        {"an empty qualifier is a pattern, no enumeration", 15,
         Tables("", N, nullptr, 0, nullptr, 0, "%", N),
         kTables + " WHERE TABLE_QUALIFIER LIKE ''" + kTablesOrder},
        {"qualifier enumeration", 15, Tables("%", N, nullptr, 0, nullptr, 0, nullptr, 0),
         "SELECT DISTINCT TABLE_QUALIFIER,'','','' FROM ODBC_TABLES"},
        {"qualifier % with empty owner and table", 15, Tables("%", N, "", N, "", N, nullptr, 0),
         kTables +
             " WHERE TABLE_OWNER LIKE '' AND TABLE_NAME LIKE '' AND TABLE_TYPE <> 'SYSTEM "
             "TABLE'" +
             kTablesOrder},
        {"owner enumeration, whatever the type", 15,
         Tables(nullptr, 0, "%", 1, nullptr, SQL_NULL_DATA, "VIEW", N),
         "SELECT DISTINCT '',TABLE_OWNER,'','' FROM ODBC_TABLES"},
        {"plain type list", 15, Tables(nullptr, 0, nullptr, 0, nullptr, 0, "TABLE,VIEW", N),
         kTables + " WHERE TABLE_TYPE IN ('TABLE','VIEW')" + kTablesOrder},
        {"trailing comma gives an empty type", 15,
         Tables(nullptr, 0, nullptr, 0, nullptr, 0, "TABLE,VIEW,", N),
         kTables + " WHERE TABLE_TYPE IN ('TABLE','VIEW','')" + kTablesOrder},
        {"quoted type list with blanks", 15,
         Tables(nullptr, 0, nullptr, 0, nullptr, 0, "'TABLE', 'VIEW'", N),
         kTables + " WHERE TABLE_TYPE IN ('TABLE','VIEW')" + kTablesOrder},
        {"quoted type with a doubled quote", 15,
         Tables(nullptr, 0, nullptr, 0, nullptr, 0, "'O''X','VIEW'", 13),
         kTables + " WHERE TABLE_TYPE IN ('O''X','VIEW')" + kTablesOrder},
        {"unterminated quoted list is read plain, still literals", 15,
         Tables(nullptr, 0, nullptr, 0, nullptr, 0, "'TABLE", N),
         kTables + " WHERE TABLE_TYPE IN ('''TABLE')" + kTablesOrder},
        {"an empty type text adds no condition", 15, Tables(nullptr, 0, nullptr, 0, "T", N, "", N),
         kTables + " WHERE TABLE_NAME LIKE 'T'" + kTablesOrder},
        {"no condition at all", 15, Tables(nullptr, 0, nullptr, 0, nullptr, 0, "%X", N),
         kTables + kTablesOrder},
        {"a marker-like pattern", 15, Tables(nullptr, 0, nullptr, 0, "A=?,B", N, "%T", N),
         kTables + " WHERE TABLE_NAME LIKE 'A=?,B'" + kTablesOrder},
    };
    ExpectTexts(cases);
    EXPECT_EQ(stmt->ParamCount, 0);  // the '?' of the last pattern is no marker
}

// The test covers the column, statistics and special-column texts. Each argument is shown reaching
// the query only as a quoted literal. The choice between LIKE and = depends on the function and
// the level.
TEST_F(OldHostCatalogTest, ColumnsStatisticsAndSpecialColumnsQueries) {
    const int N = SQL_NTS;
    const std::string columns =
        "SELECT TABLE_QUALIFIER,TABLE_OWNER,TABLE_NAME,COLUMN_NAME,DATA_TYPE,TYPE_NAME,"
        "\"PRECISION\",LENGTH,SCALE,RADIX,NULLABLE,REMARKS FROM ODBC_COLUMNS";
    const std::string columnsOrder = " ORDER BY TABLE_QUALIFIER,TABLE_OWNER,TABLE_NAME ";
    // The select list has no FROM because the view depends on the level. It is `ODBC_TABLES` at 9
    // and `ODBC_INDEXES` from 10 on.
    const std::string statistics =
        "SELECT TABLE_QUALIFIER,TABLE_OWNER,TABLE_NAME,NON_UNIQUE,INDEX_QUALIFIER,INDEX_NAME,"
        "TYPE,SEQ_IN_INDEX,COLUMN_NAME,\"COLLATION\",CARDINALITY,PAGES,FILTER_CONDITION";
    const std::string statsOrder =
        " ORDER BY NON_UNIQUE,TYPE,INDEX_QUALIFIER,INDEX_NAME,SEQ_IN_INDEX";
    const std::string special =
        "SELECT SCOPE,COLUMN_NAME,DATA_TYPE,TYPE_NAME,\"PRECISION\",LENGTH,SCALE,PSEUDO_COLUMN "
        "FROM ODBC_COLUMNS";
    // Qualifier and owner always go with `SQL_NTS`. The table is never null here, and only its
    // length `ct` varies. This separates a NUL first byte from a zero or `SQL_NULL_DATA` length.
    auto stats = [](const char* q, const char* o, const char* t, SQLSMALLINT ct = SQL_NTS) -> Call {
        return [=](SQLHSTMT h) {
            return SQLStatistics(h, q ? Text(q) : nullptr, SQL_NTS, o ? Text(o) : nullptr, SQL_NTS,
                                 Text(t), ct, SQL_INDEX_ALL, SQL_QUICK);
        };
    };
    // Qualifier and owner are always null here. Only the identifier type and the table text and
    // length vary.
    auto specialColumns = [](SQLUSMALLINT type, const char* t, SQLSMALLINT ct = SQL_NTS) -> Call {
        return [=](SQLHSTMT h) {
            return SQLSpecialColumns(h, type, nullptr, 0, nullptr, 0, Text(t), ct,
                                     SQL_SCOPE_SESSION, SQL_NULLABLE);
        };
    };
    // These cases trace the level-specific forms. At level 9, statistics joins the given parts
    // with dots into one equality, so "Q1","O1","T1" becomes `TABLE_NAME = 'Q1.O1.T1'` and a quote
    // in "O'1" is doubled. From 10 on, each part is its own exact condition, so "%" matches only a
    // table literally named "%", and an empty owner adds nothing. For special columns,
    // `SQL_ROWVER` adds `1+1 = 3` so the key subquery matches no row. Level 9 compares `"KEY" =`
    // to the subquery where 10 uses `IN`.
    const std::vector<TextCase> cases = {
        {"columns at 15", 15,
         [](SQLHSTMT h) {
             // The owner "%" with length 1 adds no condition, while the table and column texts
             // become LIKE conditions in that order.
             return SQLColumns(h, nullptr, 0, Text("%"), 1, Text("T"), SQL_NTS, Text("C%"), N);
         },
         columns + " WHERE TABLE_NAME LIKE 'T' AND COLUMN_NAME LIKE 'C%'" + columnsOrder},
        {"columns at 9", 9,
         [](SQLHSTMT h) { return SQLColumns(h, nullptr, 0, Text("O"), 1, nullptr, 0, nullptr, 0); },
         columns + " WHERE TABLE_NAME NOT LIKE 'ODBC_%' AND TABLE_OWNER LIKE 'O'" + columnsOrder},
        {"columns at 15, nothing given", 15,
         [](SQLHSTMT h) { return SQLColumns(h, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0); },
         columns + columnsOrder},
        {"statistics at 9: one dotted name", 9, stats("Q1", "O1", "T1"),
         statistics + " FROM ODBC_TABLES WHERE TABLE_NAME = 'Q1.O1.T1'" + statsOrder},
        {"statistics at 9: owner and table", 9, stats(nullptr, "O'1", "T1"),
         statistics + " FROM ODBC_TABLES WHERE TABLE_NAME = 'O''1.T1'" + statsOrder},
        {"statistics at 10: exact conditions", 10, stats("Q1", "O1", "T1"),
         statistics +
             " FROM ODBC_INDEXES WHERE TABLE_QUALIFIER = 'Q1' AND TABLE_OWNER = 'O1' AND "
             "TABLE_NAME = 'T1'" +
             statsOrder},
        {"statistics: % is a table name", 22, stats(nullptr, "", "%"),
         statistics + " FROM ODBC_INDEXES WHERE TABLE_NAME = '%'" + statsOrder},
        // An empty table is one whose first byte is NUL, not one of length 0: a name given
        // with a length of 0 or SQL_NULL_DATA makes no condition, and is not refused.
        {"statistics: a table of length 0", 15, stats(nullptr, nullptr, "T1", 0),
         statistics + " FROM ODBC_INDEXES" + statsOrder},
        {"statistics: a table of SQL_NULL_DATA", 15, stats(nullptr, nullptr, "T1", SQL_NULL_DATA),
         statistics + " FROM ODBC_INDEXES" + statsOrder},
        {"row versions at 10", 10, specialColumns(SQL_ROWVER, "T"),
         special + " WHERE TABLE_NAME = 'T' AND COLUMN_NAME IN (SELECT PRIMARY_KEY FROM "
                   "ODBC_TABLES WHERE TABLE_NAME = 'T' AND 1+1 = 3) ORDER BY SCOPE"},
        {"best row id at 10", 10, specialColumns(SQL_BEST_ROWID, "T"),
         special + " WHERE TABLE_NAME = 'T' AND COLUMN_NAME IN (SELECT PRIMARY_KEY FROM "
                   "ODBC_TABLES WHERE TABLE_NAME = 'T') ORDER BY SCOPE"},
        {"row versions at 10, a table of length 0", 10, specialColumns(SQL_ROWVER, "T", 0),
         special +
             " WHERE COLUMN_NAME IN (SELECT PRIMARY_KEY FROM ODBC_TABLES WHERE 1+1 = 3) ORDER BY "
             "SCOPE"},
        {"best row id at 10, a table of SQL_NULL_DATA", 10,
         specialColumns(SQL_BEST_ROWID, "T", SQL_NULL_DATA),
         special + " WHERE COLUMN_NAME IN (SELECT PRIMARY_KEY FROM ODBC_TABLES) ORDER BY SCOPE"},
        {"row versions at 9", 9, specialColumns(SQL_ROWVER, "T"),
         special + " WHERE \"KEY\" = (SELECT PRIMARY_KEY FROM ODBC_TABLES WHERE TABLE_NAME = 'T' "
                   "AND 1+1 = 3) ORDER BY SCOPE"},
        {"best row id at 9, empty table allowed", 9, specialColumns(SQL_BEST_ROWID, ""),
         special + " WHERE \"KEY\" = (SELECT PRIMARY_KEY FROM ODBC_TABLES WHERE TABLE_NAME = '') "
                   "ORDER BY SCOPE"},
    };
    ExpectTexts(cases);
}

// The precision column's name changes with the level. It is `"PRECISION"` at 9, `MAX_PRECISION` at
// 10, 15 and 17, and `"PRECISION"` again at 18, 20 and 22.
TEST_F(OldHostCatalogTest, TypeInfoReadsThePrecisionColumnOfEachLevel) {
    // The query builder differs between cases only in the precision column and the type condition.
    // `SQL_ALL_TYPES` gives an empty condition, while `SQL_VARCHAR` and `SQL_LONGVARCHAR` add
    // `DATA_TYPE = 12` and `= -1`.
    auto query = [](const char* precision, const std::string& condition) {
        return std::string("SELECT TYPE_NAME,DATA_TYPE,") + precision +
               ",LITERAL_PREFIX,LITERAL_SUFFIX,CREATE_PARAMS,NULLABLE,CASE_SENSITIVE,"
               "SEARCHABLE,UNSIGNED_ATTRIBUTE,MONEY,AUTO_INCREMENT,LOCAL_TYPE_NAME,"
               "MINIMUM_SCALE,MAXIMUM_SCALE FROM ODBC_TYPEINFO WHERE SUPPORTED = 1" +
               condition + " ORDER BY DATA_TYPE,TYPE_NAME ";
    };
    auto types = [](SQLSMALLINT type) -> Call {
        return [=](SQLHSTMT h) { return SQLGetTypeInfo(h, type); };
    };
    const std::vector<TextCase> cases = {
        {"level 9", 9, types(SQL_VARCHAR), query("\"PRECISION\"", " AND DATA_TYPE = 12")},
        {"level 10", 10, types(SQL_VARCHAR), query("MAX_PRECISION", " AND DATA_TYPE = 12")},
        {"level 15, all types", 15, types(SQL_ALL_TYPES), query("MAX_PRECISION", "")},
        {"level 17", 17, types(SQL_VARCHAR), query("MAX_PRECISION", " AND DATA_TYPE = 12")},
        {"level 18", 18, types(SQL_VARCHAR), query("\"PRECISION\"", " AND DATA_TYPE = 12")},
        {"level 20, negative type", 20, types(SQL_LONGVARCHAR),
         query("\"PRECISION\"", " AND DATA_TYPE = -1")},
        {"level 22", 22, types(SQL_ALL_TYPES), query("\"PRECISION\"", "")},
    };
    ExpectTexts(cases);
}

// Refusals before anything is sent, with their trace lines.
class OldHostTraceTest : public OldHostCatalogTest {
protected:
    // Tracing starts only after the session and limits are set up, and the refusal loop then reads
    // the trace file for its expected lines.
    void SetUp() override {
        OldHostCatalogTest::SetUp();
        StartTrace();
    }
};

// The column cases put the column limit between 30 (accepted) and 31 (refused). The 35-byte
// qualifier at level 9 and the 36-byte statistics and special-column tables are refused with
// PatTooLong, although the host limits are 255.
TEST_F(OldHostTraceTest, FixedLimitsAndEmptyTablesAreRefused) {
    const std::string column31(31, 'C');
    const std::string column30(30, 'C');
    const std::string qualifier35(35, 'Q');
    const std::string table36(36, 'T');
    struct Case {
        const char* what;
        int level;
        Call call;
        bool refused;
        const char* line;
    };
    // For statistics and special columns, the refusal of an empty table depends on the table's
    // first byte. A NUL-led text is refused even with a length of 2 or 3, or with `SQL_NULL_DATA`.
    // "T" with a length of 0 or `SQL_NULL_DATA` passes. A length of -7, which is neither `SQL_NTS`
    // nor `SQL_NULL_DATA`, is refused with its own message.
    const Case cases[] = {
        {"column pattern of 31", 15,
         [&](SQLHSTMT h) {
             return SQLColumns(h, nullptr, 0, nullptr, 0, nullptr, 0, Text(column31.c_str()),
                               SQL_NTS);
         },
         true, "SQLColumns: SQL_ERROR: State=S1090, PatTooLong"},
        {"column pattern of 30", 15,
         [&](SQLHSTMT h) {
             return SQLColumns(h, nullptr, 0, nullptr, 0, nullptr, 0, Text(column30.c_str()),
                               SQL_NTS);
         },
         false, nullptr},
        {"qualifier of 35", 9,
         [&](SQLHSTMT h) {
             return SQLTables(h, Text(qualifier35.c_str()), SQL_NTS, nullptr, 0, nullptr, 0,
                              nullptr, 0);
         },
         true, "SQLTables: SQL_ERROR: State=S1090, PatTooLong"},
        {"statistics table of 36", 10,
         [&](SQLHSTMT h) {
             return SQLStatistics(h, nullptr, 0, nullptr, 0, Text(table36.c_str()), SQL_NTS, 0, 0);
         },
         true, "SQLStatistics: SQL_ERROR: State=S1090, PatTooLong"},
        {"special columns table of 36 at 9", 9,
         [&](SQLHSTMT h) {
             return SQLSpecialColumns(h, 1, nullptr, 0, nullptr, 0, Text(table36.c_str()), SQL_NTS,
                                      0, 0);
         },
         true, "SQLSpecialColumns: SQL_ERROR: State=S1090, PatTooLong"},
        {"statistics with an empty table", 9,
         [](SQLHSTMT h) {
             return SQLStatistics(h, nullptr, 0, nullptr, 0, Text(""), SQL_NTS, 0, 0);
         },
         true,
         "SQLStatistics: SQL_ERROR: State=S1090, Method cannot be called with zero-length "
         "tablename."},
        {"special columns with an empty table", 10,
         [](SQLHSTMT h) {
             return SQLSpecialColumns(h, 1, nullptr, 0, nullptr, 0, Text(""), SQL_NTS, 0, 0);
         },
         true,
         "SQLSpecialColumns: SQL_ERROR: State=S1090, Method cannot be called with zero-length "
         "tablename."},
        // The first byte decides, whatever the length says.
        {"special columns with a NUL-led table and a length", 22,
         [](SQLHSTMT h) {
             // The literal holds a NUL and then 'T'. The length 2 covers both, so a length check
             // alone would see a non-empty name.
             return SQLSpecialColumns(h, 1, nullptr, 0, nullptr, 0, Text("\0T"), 2, 0, 0);
         },
         true,
         "SQLSpecialColumns: SQL_ERROR: State=S1090, Method cannot be called with zero-length "
         "tablename."},
        {"statistics with a NUL-led table and a length", 15,
         [](SQLHSTMT h) { return SQLStatistics(h, nullptr, 0, nullptr, 0, Text("\0T1"), 3, 0, 0); },
         true,
         "SQLStatistics: SQL_ERROR: State=S1090, Method cannot be called with zero-length "
         "tablename."},
        {"statistics with a NUL-led table of SQL_NULL_DATA", 9,
         [](SQLHSTMT h) {
             return SQLStatistics(h, nullptr, 0, nullptr, 0, Text("\0T1"), SQL_NULL_DATA, 0, 0);
         },
         true,
         "SQLStatistics: SQL_ERROR: State=S1090, Method cannot be called with zero-length "
         "tablename."},
        {"special columns with a table of length 0", 10,
         [](SQLHSTMT h) {
             return SQLSpecialColumns(h, 1, nullptr, 0, nullptr, 0, Text("T"), 0, 0, 0);
         },
         false, nullptr},
        {"statistics with a table of SQL_NULL_DATA", 10,
         [](SQLHSTMT h) {
             return SQLStatistics(h, nullptr, 0, nullptr, 0, Text("T"), SQL_NULL_DATA, 0, 0);
         },
         false, nullptr},
        {"a negative length that means nothing", 15,
         [](SQLHSTMT h) { return SQLTables(h, nullptr, 0, Text("O"), -7, nullptr, 0, nullptr, 0); },
         true, "SQLTables: SQL_ERROR: State=S1090, invalid string length"},
    };
    // Accepted cases are checked only for success, not for their text. Refused cases must fail
    // with S1090 before any request is recorded, and must have left their line in the trace log.
    for (const Case& c : cases) {
        dbc->ServerVersion = static_cast<int16_t>(c.level);
        AnswerQuery();
        SQLRETURN rc = c.call(hstmt);
        if (!c.refused) {
            EXPECT_EQ(rc, SQL_SUCCESS) << c.what;
            continue;
        }
        EXPECT_EQ(rc, SQL_ERROR) << c.what;
        EXPECT_TRUE(host.Requests().empty()) << c.what;
        EXPECT_EQ(Diag().state, "S1090") << c.what;
        // The whole log written so far is searched for the expected line, not only the part
        // written by this case.
        EXPECT_NE(testsupport::ReadFile(odbc.LogFile()).find(c.line), std::string::npos) << c.what;
    }
}

}  // namespace
