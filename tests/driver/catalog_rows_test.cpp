// Catalog functions end to end: a real connect to the emulator at host levels 9, 15, 23, 26
// and 27, a small schema on its SQLite (a primary key, an index, a foreign key), and the rows
// each call brings back, fetched in the text row form (below 26) and the counted one.
#include <sql.h>
#include <sqlext.h>

#include "protocol/host_protocol.h"
#include "tests/support/connected_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using testsupport::Text;

using Rows = std::vector<std::vector<std::string>>;

// The parameter interface comes first: the host's arguments read the parameter.
class CatalogRowsTest : public ::testing::WithParamInterface<int>,
                        public testsupport::ConnectedSession {
protected:
    // The host is started with a user and the suite's level, and the session is opened through the
    // driver with no data source name.
    CatalogRowsTest()
        : ConnectedSession({.hostArgs = {"--user", "u:p", "--level", std::to_string(GetParam())},
                            .open = testsupport::OpenWith::kDriver,
                            .dsn = nullptr}) {}
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ConnectedSession::SetUp());
        // The schema sets up DEPT with a primary key, and EMP with a primary key, a foreign key to
        // DEPT(ID) and an index on ENAME. The tests below look for these objects in the catalog
        // rows.
        for (const char* sql :
             {"CREATE TABLE DEPT (ID INTEGER PRIMARY KEY, NAME VARCHAR(40) NOT NULL)",
              "CREATE TABLE EMP (EMPNO INTEGER NOT NULL PRIMARY KEY, "
              "DEPTID INTEGER REFERENCES DEPT(ID), ENAME VARCHAR(30))",
              "CREATE INDEX EMP_NAME ON EMP(ENAME)"}) {
            ASSERT_TRUE(SQL_SUCCEEDED(SQLExecDirect(hstmt, Text(sql), SQL_NTS))) << sql;
            // The cursor is closed after each statement so the same `hstmt` can run the next one.
            SQLFreeStmt(hstmt, SQL_CLOSE);
        }
    }
    // Every row of the result, the given columns as text ("<null>" for NULL), read with
    // SQLGetData; the cursor is closed afterwards.
    Rows Fetch(SQLRETURN rc, std::vector<SQLUSMALLINT> columns) {
        Rows rows;
        EXPECT_TRUE(SQL_SUCCEEDED(rc)) << Diag();
        if (!SQL_SUCCEEDED(rc)) return rows;
        // Fetching stops on any result other than success. The check after the loop then fails
        // unless that result was `SQL_NO_DATA_FOUND`.
        while ((rc = SQLFetch(hstmt)) == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) {
            std::vector<std::string> row;
            for (SQLUSMALLINT icol : columns) {
                // Each column is read once into a zeroed 256-byte buffer, so a value of 255 bytes
                // or fewer arrives whole and terminated.
                char value[256] = {};
                SQLLEN length = 0;
                EXPECT_TRUE(SQL_SUCCEEDED(
                    SQLGetData(hstmt, icol, SQL_C_CHAR, value, sizeof value, &length)))
                    << Diag();
                row.push_back(length == SQL_NULL_DATA ? "<null>" : std::string(value));
            }
            rows.push_back(row);
        }
        EXPECT_EQ(rc, SQL_NO_DATA_FOUND) << Diag();
        SQLFreeStmt(hstmt, SQL_CLOSE);
        return rows;
    }
    std::string Diag() {
        testsupport::Diagnostic d = testsupport::FirstDiagnostic(nullptr, nullptr, hstmt);
        return d.state + " " + d.message;
    }
    int Level() const { return GetParam(); }
};

// Rows are sorted lexicographically, so the comparison does not depend on the order in which
// columns come back. For example, DEPTID sorts before EMPNO and ENAME.
Rows Sorted(Rows rows) {
    std::sort(rows.begin(), rows.end());
    return rows;
}

TEST_P(CatalogRowsTest, TablesAreListedWithoutSystemTablesUnlessAsked) {
    // Columns 3 and 4 are the table name and type. Only the two created tables are expected when
    // no argument is given.
    Rows tables = Fetch(SQLTables(hstmt, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0), {3, 4});
    EXPECT_EQ(tables, (Rows{{"DEPT", "TABLE"}, {"EMP", "TABLE"}}));

    Rows named = Fetch(
        SQLTables(hstmt, nullptr, 0, nullptr, 0, Text("E%"), SQL_NTS, Text("TABLE,VIEW"), SQL_NTS),
        {3});
    EXPECT_EQ(named, (Rows{{"EMP"}}));

    // A quote in a pattern is a character to match, not SQL.
    EXPECT_TRUE(
        Fetch(SQLTables(hstmt, nullptr, 0, nullptr, 0, Text("E' OR 'A'='A"), SQL_NTS, nullptr, 0),
              {3})
            .empty());
}

TEST_P(CatalogRowsTest, ColumnsCarryTheirTypes) {
    Rows columns = Fetch(
        SQLColumns(hstmt, nullptr, 0, nullptr, 0, Text("EMP"), SQL_NTS, nullptr, 0), {3, 4, 5, 11});
    EXPECT_EQ(Sorted(columns), (Rows{{"EMP", "DEPTID", "4", "1"},
                                     {"EMP", "EMPNO", "4", "0"},
                                     {"EMP", "ENAME", "12", "1"}}));
    Rows one =
        Fetch(SQLColumns(hstmt, nullptr, 0, nullptr, 0, Text("DE%"), SQL_NTS, Text("NA%"), SQL_NTS),
              {4, 7});
    // Column 7 is the precision, so VARCHAR(40) gives "40".
    EXPECT_EQ(one, (Rows{{"NAME", "40"}}));
}

TEST_P(CatalogRowsTest, StatisticsAndSpecialColumnsFindTheIndexAndTheKey) {
    Rows stats = Fetch(SQLStatistics(hstmt, nullptr, 0, nullptr, 0, Text("EMP"), SQL_NTS,
                                     SQL_INDEX_ALL, SQL_QUICK),
                       {6, 9});
    // Columns 6 and 9 are the index and column names. Other index rows may also be present, so
    // only this one row is looked for.
    EXPECT_NE(std::find(stats.begin(), stats.end(), std::vector<std::string>{"EMP_NAME", "ENAME"}),
              stats.end());

    Rows key = Fetch(SQLSpecialColumns(hstmt, SQL_BEST_ROWID, nullptr, 0, nullptr, 0, Text("EMP"),
                                       SQL_NTS, SQL_SCOPE_SESSION, SQL_NULLABLE),
                     {2});
    // The best row identifier is the primary key column EMPNO, and no row-version columns are
    // reported.
    EXPECT_EQ(key, (Rows{{"EMPNO"}}));
    Rows versions = Fetch(SQLSpecialColumns(hstmt, SQL_ROWVER, nullptr, 0, nullptr, 0, Text("EMP"),
                                            SQL_NTS, SQL_SCOPE_SESSION, SQL_NULLABLE),
                          {2});
    EXPECT_TRUE(versions.empty());
}

TEST_P(CatalogRowsTest, TypeInformationAnswersForOneTypeOrAll) {
    Rows varchar = Fetch(SQLGetTypeInfo(hstmt, SQL_VARCHAR), {1, 2});
    ASSERT_FALSE(varchar.empty());
    // Every row for `SQL_VARCHAR` must carry data type 12 in its second column.
    for (const auto& row : varchar) EXPECT_EQ(row[1], "12") << row[0];
    Rows all = Fetch(SQLGetTypeInfo(hstmt, SQL_ALL_TYPES), {2});
    EXPECT_GT(all.size(), varchar.size());
    // The data types must be in ascending numeric order. Comparing with `stoi` keeps negative
    // types before positive ones, which a text comparison would not.
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](const auto& a, const auto& b) {
        return std::stoi(a[0]) < std::stoi(b[0]);
    }));
}

TEST_P(CatalogRowsTest, KeysNeedTheNewestHost) {
    SQLRETURN rc = SQLPrimaryKeys(hstmt, nullptr, 0, nullptr, 0, Text("EMP"), SQL_NTS);
    // Below `HostLevel::kKeysAndPrivileges`, `SQLPrimaryKeys` fails with S1C00 and the rest of the
    // test is skipped.
    if (Level() < HostLevel::kKeysAndPrivileges) {
        EXPECT_EQ(rc, SQL_ERROR);
        EXPECT_EQ(testsupport::FirstDiagnostic(nullptr, nullptr, hstmt).state, "S1C00");
        return;
    }
    EXPECT_EQ(Fetch(rc, {3, 4}), (Rows{{"EMP", "EMPNO"}}));
    // Bound columns this time.
    ASSERT_TRUE(SQL_SUCCEEDED(SQLForeignKeys(hstmt, nullptr, 0, nullptr, 0, Text("DEPT"), SQL_NTS,
                                             nullptr, 0, nullptr, 0, nullptr, 0)))
        << Diag();
    // Columns 4, 7 and 8 of the foreign key result are the primary key column, the foreign key
    // table and the foreign key column. EMP.DEPTID referencing DEPT(ID) must be the only row.
    char pkColumn[64] = {}, fkTable[64] = {}, fkColumn[64] = {};
    SQLLEN l1 = 0, l2 = 0, l3 = 0;
    ASSERT_EQ(SQLBindCol(hstmt, 4, SQL_C_CHAR, pkColumn, sizeof pkColumn, &l1), SQL_SUCCESS);
    ASSERT_EQ(SQLBindCol(hstmt, 7, SQL_C_CHAR, fkTable, sizeof fkTable, &l2), SQL_SUCCESS);
    ASSERT_EQ(SQLBindCol(hstmt, 8, SQL_C_CHAR, fkColumn, sizeof fkColumn, &l3), SQL_SUCCESS);
    ASSERT_EQ(SQLFetch(hstmt), SQL_SUCCESS) << Diag();
    EXPECT_STREQ(pkColumn, "ID");
    EXPECT_STREQ(fkTable, "EMP");
    EXPECT_STREQ(fkColumn, "DEPTID");
    EXPECT_EQ(SQLFetch(hstmt), SQL_NO_DATA_FOUND);
}

// Each level runs the whole suite under its own name, such as "Level9" or "Level27".
INSTANTIATE_TEST_SUITE_P(HostLevels, CatalogRowsTest, ::testing::Values(9, 15, 23, 26, 27),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "Level" + std::to_string(info.param);
                         });

}  // namespace
