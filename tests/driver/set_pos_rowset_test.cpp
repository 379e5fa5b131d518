// Rowset operations against the host emulator at level 27 where the rowset the application
// fetched and the rowset size it asks for next are not the same: the application may change
// SQL_ROWSET_SIZE while a rowset is current, and the new size applies only from the next block
// fetch, so the rows, buffers and status entries of the current rowset are those of the fetch.
#include "driver/common/thread_block.h"
#include "driver/common/trace.h"
#include "driver/diagnostics.h"
#include "protocol/host_protocol.h"
#include "tests/support/diagnostic.h"
#include "tests/support/host_emulator.h"
#include "tests/support/odbc_env.h"

#include <gtest/gtest.h>
#include <sqlext.h>

#include <memory>
#include <string>
#include <vector>

using testsupport::HostEmulator;
using testsupport::OdbcEnvironment;

namespace {

SQLCHAR* Text(const std::string& text) {
    return reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.c_str()));
}

// Four rows; the first rowset of two is fetched with buffers and a status array of exactly
// two entries, as an application sizes them for the rowset it asked for.
class FetchedRowsetTest : public ::testing::Test {
protected:
    void SetUp() override {
        AllocThreadSlot(nullptr);
        CreateTrace();
        ASSERT_EQ(SQLAllocEnv(&henv), SQL_SUCCESS);
        ASSERT_EQ(SQLAllocConnect(henv, &hdbc), SQL_SUCCESS);
        dbc = static_cast<DbcRecord*>(hdbc);
        ASSERT_EQ(MqcConnect(&dbc->Session, "DEMO", "u,p", "", "SQLSRVR"), 0);
        dbc->ServerVersion = 27;
        dbc->DbcState = DbcState::kConnected;
        ASSERT_EQ(SQLAllocStmt(hdbc, &hstmt), SQL_SUCCESS);

        Run("CREATE TABLE t (id INTEGER, name VARCHAR(20))");
        Run("INSERT INTO t VALUES (1, 'one'), (2, 'two'), (3, 'three'), (4, 'four')");
        ASSERT_EQ(SQLBindCol(hstmt, 1, SQL_C_SLONG, id.get(), 0, idLength.get()), SQL_SUCCESS);
        ASSERT_EQ(SQLSetStmtOption(hstmt, SQL_ROWSET_SIZE, kFetched), SQL_SUCCESS);
        ASSERT_EQ(SQLExecDirect(hstmt, Text("SELECT id, name FROM t ORDER BY id"), SQL_NTS),
                  SQL_SUCCESS);
        SQLULEN rows = 0;
        ASSERT_EQ(SQLExtendedFetch(hstmt, SQL_FETCH_NEXT, 0, &rows, status.get()), SQL_SUCCESS);
        ASSERT_EQ(rows, kFetched);
        // The next block fetch is to bring four rows; the current rowset still has two.
        ASSERT_EQ(SQLSetStmtOption(hstmt, SQL_ROWSET_SIZE, 4), SQL_SUCCESS);
        host.Control("record clear");
    }
    void TearDown() override {
        SQLFreeStmt(hstmt, SQL_DROP);
        if (dbc->Session) MqcDisconnect(dbc->Session);
        dbc->Session = 0;
        dbc->DbcState = DbcState::kDisconnected;
        SQLFreeConnect(hdbc);
        SQLFreeEnv(henv);
        DeleteTrace();
        FreeThreadBlock();
        FreeThreadSlot();
    }

    void Run(const std::string& sql) {
        SQLHSTMT h = nullptr;
        ASSERT_EQ(SQLAllocStmt(hdbc, &h), SQL_SUCCESS);
        EXPECT_EQ(SQLExecDirect(h, Text(sql), SQL_NTS), SQL_SUCCESS) << sql;
        SQLFreeStmt(h, SQL_DROP);
    }
    std::vector<int32_t> Ids() {
        std::vector<int32_t> out;
        SQLHSTMT h = nullptr;
        EXPECT_EQ(SQLAllocStmt(hdbc, &h), SQL_SUCCESS);
        EXPECT_EQ(SQLExecDirect(h, Text("SELECT id FROM t ORDER BY id"), SQL_NTS), SQL_SUCCESS);
        int32_t value = 0;
        SQLLEN length = 0;
        SQLBindCol(h, 1, SQL_C_SLONG, &value, 0, &length);
        while (SQLFetch(h) == SQL_SUCCESS) out.push_back(value);
        SQLFreeStmt(h, SQL_DROP);
        return out;
    }
    int PositionRequests() {
        int n = 0;
        for (const auto& request : host.Requests()) n += request.function == HostFn::kSetPos;
        return n;
    }
    std::string State() { return testsupport::FirstDiagnostic(nullptr, nullptr, hstmt).state; }

    static constexpr SQLULEN kFetched = 2;
    HostEmulator host{{"--user", "u:p", "--record"}};
    OdbcEnvironment odbc{host.port()};
    SQLHENV henv = nullptr;
    SQLHDBC hdbc = nullptr;
    SQLHSTMT hstmt = nullptr;
    DbcRecord* dbc = nullptr;
    // Heap arrays of the fetched rowset's size, so that a read or write beyond them shows.
    std::unique_ptr<int32_t[]> id{new int32_t[kFetched]()};
    std::unique_ptr<SQLLEN[]> idLength{new SQLLEN[kFetched]()};
    std::unique_ptr<SQLUSMALLINT[]> status{new SQLUSMALLINT[kFetched]()};
};

// Row 0 names every row of the current rowset: the two fetched, not the four the next fetch
// will bring. Walking the new size reads status entries past the application's array and
// positions the host on rows it never returned.
TEST_F(FetchedRowsetTest, RowZeroDeletesOnlyTheRowsOfTheFetchedRowset) {
    EXPECT_EQ(SQLSetPos(hstmt, 0, SQL_DELETE, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << State();
    EXPECT_EQ(PositionRequests(), 2);
    EXPECT_EQ(Ids(), (std::vector<int32_t>{3, 4}));
}

// A row beyond the fetched rowset has no buffers and no status entry: it is refused before
// anything is sent, however large the rowset size set since.
TEST_F(FetchedRowsetTest, ARowBeyondTheFetchedRowsetIsRefusedBeforeAnythingIsSent) {
    EXPECT_EQ(SQLSetPos(hstmt, 3, SQL_UPDATE, SQL_LOCK_NO_CHANGE), SQL_ERROR);
    EXPECT_EQ(State(), "S1107");
    EXPECT_TRUE(host.Requests().empty());
    EXPECT_EQ(Ids(), (std::vector<int32_t>{1, 2, 3, 4}));
}

}  // namespace
