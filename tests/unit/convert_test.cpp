// Conversions of row values to C types, fed by row buffers built here in both row forms.
#include "driver/convert.h"

#include "driver/c_types.h"
#include "driver/common/thread_block.h"
#include "driver/common/trace.h"
#include "driver/diagnostics.h"
#include "platform/dialog.h"
#include "tests/support/scripted_presenter.h"
#include "protocol/host_protocol.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WriteFile;

// Place compares incoming text with this by content and never copies it into the row. At counted
// levels it becomes the count -1 with no text; at lower levels it leaves an empty value.
constexpr const char* kNull = "\x01NULL";  // a NULL value in the case tables

// Builds one row buffer in the layout the connection's level expects, places one column on it, and
// runs the real conversion into a local buffer. Most tests call Place and then Convert, in that
// order, for every value. A converted value can't be read a second time, and Place is what starts
// it afresh.
class ConvertTest : public ::testing::Test {
protected:
    // Linking the statement to `dbc` lets the conversion see the level and NullStr. Level 27 gives
    // the counted form unless a test lowers ServerVersion before its first Place.
    void SetUp() override {
        stmt.lpdbc = &dbc;
        dbc.ServerVersion = 27;
    }
    // `row` is destroyed with the fixture, so the statement is not left pointing into it.
    void TearDown() override { stmt.lpRowBuf = nullptr; }

    // Places one value as the row form of the connection's level holds it; returns the column.
    COLUMN& Place(int16_t sqlType, std::string_view text, uint32_t precision = 100) {
        // Two leading bytes come before the value. PlaceColumnValue is handed row.data() + 2, and
        // tests that patch `row` count their offsets from there.
        row.assign(2, 0x07);
        // Place reads the level at call time, so a test must change ServerVersion before Place,
        // not between Place and Convert.
        if (dbc.ServerVersion >= HostLevel::kCountedValues) {
            if (text == kNull) {
                // A counted null is the count -1 followed directly by the 0x01 byte, with no text
                // at all.
                row.insert(row.end(), {'-', '1', ' ', 0x01});
            } else {
                // Counted form, for example "abc": the decimal count "3", a space, the three
                // bytes, then 0x01, which gives "3 abc" plus 0x01.
                std::string prefix = std::to_string(text.size()) + " ";
                row.insert(row.end(), prefix.begin(), prefix.end());
                row.insert(row.end(), text.begin(), text.end());
                row.push_back(0x01);
            }
            // This byte follows the last value's 0x01. SwitchingColumnsContinuesEachValue writes
            // the same layout by hand with two values.
            row.push_back(0x02);
        } else {
            // In this form a null and an empty string are the same bytes, a lone zero byte. Below
            // level 26 only NullStr and the column flags can tell them apart.
            if (text != kNull) row.insert(row.end(), text.begin(), text.end());
            row.push_back(0x00);
            row.push_back(0xFE);
            row.push_back(0xFF);
        }
        row.push_back(0x00);  // the reply's closing byte
        stmt.lpRowBuf = row.data();
        // The closing byte lies past the size given to the statement. RowBufSize and RowDataLength
        // therefore cover only the two leading bytes and the value.
        stmt.RowBufSize = static_cast<uint32_t>(row.size() - 1);
        stmt.RowDataLength = stmt.RowBufSize;
        // A fresh COLUMN drops any partly returned value from an earlier Place. Tests that need
        // iColFlags or szColName set them on the returned reference, after this reset.
        column = COLUMN{};
        column.iCol = 1;
        column.iColSqlType = sqlType;
        column.iColPrecision = precision;
        // PlaceColumnValue stands in for the fetch: it points the column at its value. ConvVelmToC
        // then reads from there and records how much it has returned.
        PlaceColumnValue(&column, row.data() + 2);
        return column;
    }

    // Converts into `buffer` (size `cbValueMax`, -1 for an unsized SQLSetParam buffer).
    int16_t Convert(int16_t cType, SQLLEN cbValueMax = 64) {
        // Output pointers are set on every call, so a test may reuse the column with a different
        // buffer size. The default of 64 stays below the 80 bytes actually present.
        column.rgbValue = buffer;
        column.cbValueMax = cbValueMax;
        column.pcbValue = &length;
        // Cleared first, so each expectation sees only the state set by this call.
        stmt.StmtErrState = 0;
        return ConvVelmToC(&stmt, &column, cType);
    }

    // Reads up to the first zero byte. It relies on the conversion writing a terminator, or on the
    // test having filled the buffer.
    std::string Text() const { return std::string(buffer); }

    DbcRecord dbc;
    StmtRecord stmt;
    COLUMN column;
    std::vector<unsigned char> row;
    char buffer[80] = {};
    // Starts at -7, which is neither SQL_NULL_DATA nor a real length. It is not reset between
    // conversions in one test.
    SQLLEN length = -7;
};

// ---- the table and its dispatch ----

TEST_F(ConvertTest, DefaultCTypeOfEverySqlType) {
    // Expected default C types. The character, binary, date and time families map to their own C
    // types, while SQL_BIGINT, SQL_NUMERIC and SQL_DECIMAL default to SQL_C_CHAR.
    const struct {
        int16_t sqlType;
        int16_t cType;
    } cases[] = {
        {SQL_CHAR, SQL_C_CHAR},
        {SQL_VARCHAR, SQL_C_CHAR},
        {SQL_LONGVARCHAR, SQL_C_CHAR},
        {SQL_TINYINT, SQL_C_STINYINT},
        {SQL_BIGINT, SQL_C_CHAR},
        {SQL_NUMERIC, SQL_C_CHAR},
        {SQL_DECIMAL, SQL_C_CHAR},
        {SQL_INTEGER, SQL_C_SLONG},
        {SQL_SMALLINT, SQL_C_SSHORT},
        {SQL_FLOAT, SQL_C_DOUBLE},
        {SQL_REAL, SQL_C_FLOAT},
        {SQL_DOUBLE, SQL_C_DOUBLE},
        {SQL_BIT, SQL_C_BIT},
        {SQL_BINARY, SQL_C_BINARY},
        {SQL_VARBINARY, SQL_C_BINARY},
        {SQL_LONGVARBINARY, SQL_C_BINARY},
        {SQL_DATE, SQL_C_DATE},
        {SQL_TIME, SQL_C_TIME},
        {SQL_TIMESTAMP, SQL_C_TIMESTAMP},
    };
    // With SQL_C_DEFAULT, GetTypeIndexes writes the chosen C type back through its first argument
    // and returns 1 once it finds a row and cell. The names are filled for the failure message.
    for (const auto& c : cases) {
        int16_t cType = SQL_C_DEFAULT;
        int32_t row = -1, cell = -1;
        char sqlName[16], cName[16];
        ASSERT_EQ(GetTypeIndexes(&cType, c.sqlType, &row, &cell, sqlName, cName), 1) << c.sqlType;
        EXPECT_EQ(cType, c.cType) << sqlName;
    }
    // SQL type 0 and type 13 have no row, so the result is 0. Null name pointers are accepted
    // here.
    int16_t cType = SQL_C_DEFAULT;
    int32_t row = 0, cell = 0;
    EXPECT_EQ(GetTypeIndexes(&cType, 0, &row, &cell, nullptr, nullptr), 0);
    // Reset, because the previous call may have written through the pointer.
    cType = SQL_C_DEFAULT;
    EXPECT_EQ(GetTypeIndexes(&cType, 13, &row, &cell, nullptr, nullptr), 0);
}

// The one table of C types, walked: a column's element and a parameter's are the C type's
// size, each type converts through the cell of its class, and SQL_C_CHAR through column 0.
TEST(CTypeTable, EachTypeHasItsCSizeAndCell) {
    // Size 0 marks the variable-length C types, whose element is the buffer length instead of a
    // fixed size.
    const struct {
        int16_t cType;
        size_t size;  // 0: as long as the buffer
        int32_t cell;
    } expected[] = {
        {SQL_C_CHAR, 0, 0},
        {SQL_C_BIT, sizeof(SQLCHAR), 1},
        {SQL_C_TINYINT, sizeof(SQLSCHAR), 2},
        {SQL_C_STINYINT, sizeof(SQLSCHAR), 2},
        {SQL_C_UTINYINT, sizeof(SQLCHAR), 2},
        {SQL_C_SHORT, sizeof(SQLSMALLINT), 3},
        {SQL_C_SSHORT, sizeof(SQLSMALLINT), 3},
        {SQL_C_USHORT, sizeof(SQLUSMALLINT), 3},
        {SQL_C_LONG, sizeof(SQLINTEGER), 4},
        {SQL_C_SLONG, sizeof(SQLINTEGER), 4},
        {SQL_C_ULONG, sizeof(SQLUINTEGER), 4},
        {SQL_C_SBIGINT, sizeof(SQLBIGINT), kNoConversion},
        {SQL_C_UBIGINT, sizeof(SQLUBIGINT), kNoConversion},
        {SQL_C_FLOAT, sizeof(SQLREAL), 5},
        {SQL_C_DOUBLE, sizeof(SQLDOUBLE), 6},
        {SQL_C_DATE, sizeof(DATE_STRUCT), 7},
        {SQL_C_TIME, sizeof(TIME_STRUCT), 8},
        {SQL_C_TIMESTAMP, sizeof(TIMESTAMP_STRUCT), 9},
        {SQL_C_BINARY, 0, 10},
    };
    // With equal counts and every row of kCTypes found once in `expected`, the two tables hold
    // exactly the same C types.
    ASSERT_EQ(std::size(kCTypes), std::size(expected));
    for (const CTypeInfo& info : kCTypes) {
        SCOPED_TRACE(info.name);
        // FindCType returns the first match. Getting back this very row shows that no earlier row
        // repeats the type.
        EXPECT_EQ(FindCType(info.cType), &info);  // one row per type
        const auto* want = std::find_if(std::begin(expected), std::end(expected),
                                        [&](const auto& e) { return e.cType == info.cType; });
        ASSERT_NE(want, std::end(expected));
        EXPECT_EQ(static_cast<size_t>(info.size), want->size);
        EXPECT_EQ(info.cell, want->cell);
        EXPECT_LT(info.cell, kCTypeCells);
        int16_t cType = info.cType;
        int32_t row = -1, cell = -1;
        char sqlName[16], cName[16];
        // GetTypeIndexes only locates the row and cell. Whether a pair converts is decided later:
        // SQL_C_BINARY finds its cell here from SQL_VARCHAR, yet TableCellsByTypeClass shows that
        // pair refusing.
        EXPECT_EQ(GetTypeIndexes(&cType, SQL_VARCHAR, &row, &cell, sqlName, cName),
                  info.cell == kNoConversion ? 0 : 1);
        if (info.cell == kNoConversion) {
            // rows of a rowset bound as this type still lie one element apart
            EXPECT_EQ(CTypeElementSize(info.cType, SQL_VARCHAR, 40), info.size);
            continue;
        }
        EXPECT_EQ(cell, info.cell);
        EXPECT_STREQ(cName, info.name);
        // For a variable-length type the element is the buffer length passed in, so 40 here.
        EXPECT_EQ(CTypeElementSize(info.cType, SQL_VARCHAR, 40),
                  info.size ? info.size : SQLLEN{40});
    }
    // SQL_C_DEFAULT is resolved before any lookup and has no row of its own.
    EXPECT_EQ(FindCType(SQL_C_DEFAULT), nullptr);
}

TEST_F(ConvertTest, TableCellsByTypeClass) {
    // Which pairs convert at level 27, as row (SQL class) by cell (C type): 1 converts.
    const int16_t sqlTypes[] = {SQL_VARCHAR, SQL_INTEGER, SQL_BIT,      SQL_BINARY,
                                SQL_DATE,    SQL_TIME,    SQL_TIMESTAMP};
    // Each value is valid for its own class, so a refusal comes from the table and not from the
    // text. SQL_BINARY uses a single byte.
    const char* values[] = {"1", "1", "1", "\x01", "2017-11-13", "10:11:12", "2017-11-13 00:00:00"};
    const int16_t cTypes[] = {SQL_C_CHAR, SQL_C_BIT,       SQL_C_TINYINT, SQL_C_SHORT,
                              SQL_C_LONG, SQL_C_FLOAT,     SQL_C_DOUBLE,  SQL_C_DATE,
                              SQL_C_TIME, SQL_C_TIMESTAMP, SQL_C_BINARY};
    // Each string is one SQL class, with one character per C type in cTypes order. For example,
    // SQL_DATE "10000001010" converts only to SQL_C_CHAR, SQL_C_DATE and SQL_C_TIMESTAMP, and
    // SQL_BINARY "10000001001" only to character and binary.
    const char* expected[] = {
        "11111111110",  // character: to SQL_C_DATE needs a date, given "1": see below
        "11111110000", "11111110000", "10000000001", "10000001010", "10000000110", "10000001110",
    };
    for (int r = 0; r < 7; ++r) {
        for (int c = 0; c < 11; ++c) {
            // Placed again for every cell, since a value returned in full gives SQL_NO_DATA_FOUND
            // on the next call.
            Place(sqlTypes[r], values[r]);
            int16_t rc = Convert(cTypes[c]);
            // Only 07006 counts as unsupported. Any other failure still marks the pair as
            // converting, such as a character "1" read as a date.
            bool unsupported = rc == SQL_ERROR && stmt.StmtErrState == ErrState::k07006;
            EXPECT_EQ(!unsupported, expected[r][c] == '1')
                << "row " << r << " cell " << c << " rc " << rc << " state " << stmt.StmtErrState;
            if (unsupported) {
                // A refused pair reports SQL_NULL_DATA as its length, so a caller never reads
                // stale bytes as a value.
                EXPECT_EQ(length, SQL_NULL_DATA);
            }
        }
    }
}

TEST_F(ConvertTest, PairsWithoutARowOrCellGive07006) {
    // SQL type 0 has no row in the table, so even SQL_C_CHAR is refused with 07006 and a null
    // length.
    Place(0, "x");
    EXPECT_EQ(Convert(SQL_C_CHAR), SQL_ERROR);
    EXPECT_EQ(stmt.StmtErrState, ErrState::k07006);
    EXPECT_EQ(length, SQL_NULL_DATA);
    Place(SQL_VARCHAR, "x");
    // A C type far beyond the table has no cell, so the same 07006 arises from the other side.
    EXPECT_EQ(Convert(SQL_C_BOOKMARK + 1000), SQL_ERROR);
    EXPECT_EQ(stmt.StmtErrState, ErrState::k07006);
}

// A column converts by its C type and SQL type as they are at each call: rebinding it, or a
// new description of it, between two values is followed, also back to a pair it had before.
TEST_F(ConvertTest, EachConversionFollowsTheColumnsCurrentTypes) {
    // Placed once: every step converts the same "1" again after clearing lpColStart, and only the
    // column's types change between steps.
    Place(SQL_INTEGER, "1");
    struct Step {
        int16_t sqlType;
        int16_t cType;
        int16_t rc;
        SQLLEN length;  // SQL_NULL_DATA: the conversion failed with 07006
    };
    // Trace of the steps: INTEGER by default gives a 4-byte 1, then the text "1". SQL type 0
    // fails, and INTEGER to SQL_C_DATE fails. INTEGER then succeeds again, showing that neither
    // failure stuck to the column.
    const Step steps[] = {
        {SQL_INTEGER, SQL_C_DEFAULT, SQL_SUCCESS, sizeof(SQLINTEGER)},
        {SQL_INTEGER, SQL_C_CHAR, SQL_SUCCESS, 1},
        {SQL_VARCHAR, SQL_C_DEFAULT, SQL_SUCCESS, 1},
        {0, SQL_C_DEFAULT, SQL_ERROR, SQL_NULL_DATA},
        {SQL_INTEGER, SQL_C_DATE, SQL_ERROR, SQL_NULL_DATA},
        {SQL_INTEGER, SQL_C_DEFAULT, SQL_SUCCESS, sizeof(SQLINTEGER)},
        {SQL_BIT, SQL_C_DEFAULT, SQL_SUCCESS, 1},
        {SQL_INTEGER, SQL_C_CHAR, SQL_SUCCESS, 1},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(testing::Message() << step.sqlType << " as " << step.cType);
        column.iColSqlType = step.sqlType;
        column.lpColStart = nullptr;  // the same value again, unread
        // Filled with 0x55, so a step that wrote nothing cannot pass on bytes left by the step
        // before it.
        std::memset(buffer, 0x55, sizeof buffer);
        EXPECT_EQ(Convert(step.cType), step.rc);
        EXPECT_EQ(length, step.length);
        if (step.rc == SQL_ERROR) {
            EXPECT_EQ(stmt.StmtErrState, ErrState::k07006);
        } else if (step.cType == SQL_C_CHAR || step.sqlType == SQL_VARCHAR) {
            EXPECT_EQ(Text(), "1");
        } else if (step.sqlType == SQL_BIT) {
            // SQL_BIT by default resolves to SQL_C_BIT, a single byte holding 1.
            EXPECT_EQ(buffer[0], 1);
        } else {
            SQLINTEGER value = 0;
            std::memcpy(&value, buffer, sizeof value);
            EXPECT_EQ(value, 1);
        }
    }
}

// With the trace off a conversion does nothing of the trace: not even the thread's trace
// block, which the indentation of its lines would need, is looked up or made.
TEST_F(ConvertTest, WithTheTraceOffAConversionMakesNoTraceBlock) {
    // The check means something only while tracing is off. Another test that left TraceLevel
    // raised stops here.
    ASSERT_EQ(TraceLevel, 0);
    // LoadThreadBlock needs a thread slot. One is made only if none exists, and only that one is
    // freed at the end.
    const bool ownSlot = !HasThreadSlot();
    if (ownSlot) {
        ASSERT_TRUE(AllocThreadSlot(nullptr));
    }
    // Drops any block from earlier work on this thread, so a null after the conversion can only
    // mean that the conversion made none.
    FreeThreadBlock();
    Place(SQL_INTEGER, "42");
    EXPECT_EQ(Convert(SQL_C_CHAR), SQL_SUCCESS);
    EXPECT_EQ(Text(), "42");
    // Still null after a successful conversion: no block was looked up or created along the way.
    EXPECT_EQ(LoadThreadBlock(), nullptr);
    FreeThreadBlock();
    if (ownSlot) FreeThreadSlot();
}

TEST_F(ConvertTest, LevelGates) {
    // Each gated pair names the lowest level that converts it, while 0 marks a pair with no gate.
    // BINARY to CHAR, for instance, is refused at 25 and converts at 26.
    const struct {
        int16_t sqlType;
        int16_t cType;
        const char* text;
        int16_t level;
    } cases[] = {
        {SQL_VARCHAR, SQL_C_BIT, "1", 23},
        {SQL_VARCHAR, SQL_C_TIME, "10:11:12", 23},
        {SQL_VARCHAR, SQL_C_TIMESTAMP, "10:11:12", 23},
        {SQL_INTEGER, SQL_C_BIT, "1", 23},
        {SQL_BIT, SQL_C_CHAR, "1", 23},
        {SQL_BIT, SQL_C_LONG, "1", 23},
        {SQL_BIT, SQL_C_DOUBLE, "1", 23},
        {SQL_TIME, SQL_C_CHAR, "10:11:12", 23},
        {SQL_TIME, SQL_C_TIME, "10:11:12", 23},
        {SQL_TIMESTAMP, SQL_C_DATE, "2017-01-01 00:00:00", 23},
        {SQL_TIMESTAMP, SQL_C_TIMESTAMP, "2017-01-01 00:00:00", 23},
        {SQL_BINARY, SQL_C_CHAR, "ab", 26},
        {SQL_BINARY, SQL_C_BINARY, "ab", 26},
        // No gate.
        {SQL_VARCHAR, SQL_C_LONG, "1", 0},
        {SQL_DATE, SQL_C_DATE, "2017-01-01", 0},
        {SQL_INTEGER, SQL_C_DOUBLE, "1", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.sqlType) + " to " + std::to_string(c.cType));
        if (c.level > 0) {
            // One level below the gate. The row form is still chosen by Place from this level, so
            // Place must come after this line.
            dbc.ServerVersion = static_cast<int16_t>(c.level - 1);
            Place(c.sqlType, c.text);
            // The 0x55 fill makes a cleared target structure visible as zero bytes.
            std::memset(buffer, 0x55, sizeof buffer);
            EXPECT_EQ(Convert(c.cType), SQL_ERROR);
            EXPECT_EQ(stmt.StmtErrState, ErrState::k07006);
            // The time and timestamp targets leave their structure cleared.
            if (c.sqlType != SQL_VARCHAR && (c.cType == SQL_C_TIME || c.cType == SQL_C_TIMESTAMP)) {
                // Byte 5 falls inside TIME_STRUCT and TIMESTAMP_STRUCT alike, and it would still
                // be 0x55 had nothing been cleared.
                EXPECT_EQ(buffer[5], 0);
            }
        }
        // Ungated pairs run at 22, below every gate in the table, to show that no level check
        // applies to them.
        dbc.ServerVersion = static_cast<int16_t>(c.level > 0 ? c.level : 22);
        Place(c.sqlType, c.text);
        // Any non-negative code passes: success or success with info, since the gate is all this
        // checks.
        EXPECT_GE(Convert(c.cType), 0) << stmt.StmtErrState;
    }
}

TEST_F(ConvertTest, NullDetectionByLevelAndSharedTables) {
    // NULL detection depends on the level, NullStr and the shared-table flag. At 25 an empty value
    // of an unflagged column is null whatever NullStr says. A flagged column is null when its text
    // equals NullStr, so "NULL" is null while "NUL" and "" under "NULL" are not. At 26 only the
    // counted -1 is null.
    const struct {
        int16_t level;
        uint32_t flags;
        const char* nullText;
        const char* value;
        bool isNull;
    } cases[] = {
        {25, 0, "", "", true},
        {25, 0, "NULL", "", true},
        {25, 0, "", "x", false},
        {25, ColFlag::kSharedTable, "", "", true},
        {25, ColFlag::kSharedTable, "NULL", "", false},
        {25, ColFlag::kSharedTable, "NULL", "NULL", true},
        {25, ColFlag::kSharedTable, "NULL", "NUL", false},
        {26, 0, "", kNull, true},
        {26, 0, "", "", false},
        {26, ColFlag::kSharedTable, "NULL", "NULL", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.value) + " at " + std::to_string(c.level));
        dbc.ServerVersion = c.level;
        std::strcpy(dbc.NullStr, c.nullText);
        // iColFlags is set after Place, because Place resets the column.
        Place(SQL_VARCHAR, c.value).iColFlags = c.flags;
        // Filled with 'z', so the test can see exactly which bytes a null result writes.
        std::memset(buffer, 'z', sizeof buffer);
        EXPECT_EQ(Convert(SQL_C_CHAR), SQL_SUCCESS);
        if (c.isNull) {
            // A null writes only a terminator at buffer[0], leaves buffer[1] untouched, and
            // reports SQL_NULL_DATA.
            EXPECT_EQ(buffer[0], 0);
            EXPECT_EQ(length, SQL_NULL_DATA);
            EXPECT_EQ(buffer[1], 'z');
        } else {
            EXPECT_EQ(length, static_cast<SQLLEN>(std::strlen(c.value)));
        }
    }
}

TEST_F(ConvertTest, MalformedValuesAreNotRead) {
    // A count beyond the received data, a missing separator, a value outside the row buffer.
    dbc.ServerVersion = 26;
    Place(SQL_VARCHAR, "abc");
    // row[2] is the first digit of the count "3". Making it "9" claims nine bytes, more than the
    // row holds, and 08S01 is the result instead of an overread.
    row[2] = '9';
    EXPECT_EQ(Convert(SQL_C_CHAR), SQL_ERROR);
    EXPECT_EQ(stmt.StmtErrState, ErrState::k08S01);

    Place(SQL_VARCHAR, "abc");
    stmt.RowBufSize = 2;  // the data ends inside the length prefix
    stmt.RowDataLength = 2;
    // Shrinking a vector never reallocates, so lpRowBuf still points into `row` while the stated
    // size ends before the value.
    row.resize(4);
    EXPECT_EQ(Convert(SQL_C_CHAR), SQL_ERROR);
    EXPECT_EQ(stmt.StmtErrState, ErrState::k08S01);

    Place(SQL_VARCHAR, "abc");
    unsigned char elsewhere[] = "3 abc\x01";
    // This array holds a well-formed counted value, but it lies outside lpRowBuf and RowBufSize,
    // and that alone makes the read fail.
    column.lpColData = elsewhere;
    EXPECT_EQ(Convert(SQL_C_CHAR), SQL_ERROR);
    EXPECT_EQ(stmt.StmtErrState, ErrState::k08S01);
}

TEST_F(ConvertTest, RowsetAddressing) {
    double values[16] = {};
    SQLLEN lengths[16] = {};
    Place(SQL_DOUBLE, "2.5");
    // fCType tells the address functions the element size: 8 bytes for SQL_C_DOUBLE.
    column.fCType = SQL_C_DOUBLE;
    column.rgbValue = values;
    column.pcbValue = lengths;
    stmt.StmtFlags = kRowsetAddressing;
    stmt.RowsetRow = 2;
    // Column-wise binding: row 2 begins 2 × 8 = 16 bytes into `values`, and its length at lengths
    // + 2.
    EXPECT_EQ(GetRowValuePtr(&stmt, &column), reinterpret_cast<char*>(values) + 16);
    EXPECT_EQ(GetRowLengthPtr(&stmt, &column), lengths + 2);
    column.cbValueMax = 8;
    // Called directly because Convert would reset rgbValue and pcbValue to the fixture's buffer
    // and length.
    EXPECT_EQ(ConvVelmToC(&stmt, &column, SQL_C_DOUBLE), SQL_SUCCESS);
    EXPECT_EQ(values[2], 2.5);
    EXPECT_EQ(lengths[2], 8);

    // A nonzero BindType is taken as the row size. Both pointers then move 2 × 40 = 80 bytes,
    // wherever the column's own element size would place them.
    stmt.BindType = 40;
    EXPECT_EQ(GetRowValuePtr(&stmt, &column), reinterpret_cast<char*>(values) + 80);
    EXPECT_EQ(reinterpret_cast<char*>(GetRowLengthPtr(&stmt, &column)),
              reinterpret_cast<char*>(lengths) + 80);
    stmt.StmtFlags = 0;
    // Without the rowset flag the base pointer is used unchanged, whatever RowsetRow holds.
    EXPECT_EQ(GetRowValuePtr(&stmt, &column), values);
    column.pcbValue = nullptr;
    stmt.StmtFlags = kRowsetAddressing;
    // With no length buffer bound there is nothing to offset, so the result stays null.
    EXPECT_EQ(GetRowLengthPtr(&stmt, &column), nullptr);
}

// ---- to character and binary ----

class OverflowTest : public ConvertTest {
protected:
    // A scripted presenter records every message box the conversion asks for, and answers from a
    // script instead of waiting on a user.
    void SetUp() override {
        ConvertTest::SetUp();
        presenter = std::make_shared<testsupport::ScriptedPresenter>();
        platform::SetDialogPresenter(presenter);
    }
    void TearDown() override {
        platform::SetDialogPresenter(nullptr);
        // Reset here because MessageBoxTextWithAndWithoutTheLogFileLine raises it, so a failed
        // check there cannot leave it set for later tests.
        TraceDetail = 0;
        ConvertTest::TearDown();
    }
    void ColOverflow(int value) {
        // The setting is read from this file in `dir`, which `env` points the driver at. Rewriting
        // the file between cases changes the setting for the next conversion.
        WriteFile(dir / "velmsql.ini",
                  "[QVLSQL32.DLL]\nColOverflow=" + std::to_string(value) + "\n");
    }
    // Declared before `env`, so the directory exists by the time the variable naming it is set.
    TempDir dir;
    ScopedEnv env{"VELMSQL_CONFIG_DIR", dir.path().string()};
    std::shared_ptr<testsupport::ScriptedPresenter> presenter;
};

TEST_F(OverflowTest, CharacterValueInPiecesAtBothLevels) {
    // The same pieces come out of the counted form at 26 and the terminated form at 25.
    for (int16_t level : {25, 26}) {
        SCOPED_TRACE(level);
        dbc.ServerVersion = level;
        Place(SQL_VARCHAR, "abcdefghij", 10);
        // Eleven bytes hold all ten characters plus the terminator, so one call returns
        // everything, with length 10.
        EXPECT_EQ(Convert(SQL_C_CHAR, 11), SQL_SUCCESS);
        EXPECT_EQ(Text(), "abcdefghij");
        EXPECT_EQ(length, 10);
        // The value was returned in full.
        EXPECT_EQ(Convert(SQL_C_CHAR, 11), SQL_NO_DATA_FOUND);

        Place(SQL_VARCHAR, "abcdefghij", 10);
        const struct {
            int16_t rc;
            const char* text;
            SQLLEN length;
        } pieces[] = {{1, "abcd", 10}, {1, "efgh", 6}, {0, "ij", 2}};
        for (const auto& piece : pieces) {
            EXPECT_EQ(Convert(SQL_C_CHAR, 5), piece.rc);
            EXPECT_EQ(Text(), piece.text);
            EXPECT_EQ(length, piece.length);
        }
        EXPECT_EQ(Convert(SQL_C_CHAR, 5), SQL_NO_DATA_FOUND);
        // Precision 10 equals the value's length, so no overflow box is raised at either level.
        EXPECT_TRUE(presenter->Boxes().empty());
    }
}

TEST_F(OverflowTest, SwitchingColumnsContinuesEachValue) {
    dbc.ServerVersion = 26;
    // Two values of one row; each column keeps its own progress.
    std::string form = std::string("\x07\x00", 2) +
                       "6 abcdef\x01"
                       "4 wxyz\x01\x02";
    row.assign(form.begin(), form.end());
    row.push_back(0);
    stmt.lpRowBuf = row.data();
    stmt.RowBufSize = static_cast<uint32_t>(row.size() - 1);
    stmt.RowDataLength = stmt.RowBufSize;
    COLUMN first{}, second{};
    first.iCol = 1;
    second.iCol = 2;
    first.iColSqlType = second.iColSqlType = SQL_VARCHAR;
    first.iColPrecision = second.iColPrecision = 10;
    // Each column keeps its own read position, here only at these addresses.
    PlaceColumnValue(&first, row.data() + 2);
    PlaceColumnValue(&second, row.data() + 11);
    auto get = [&](COLUMN& c) {
        c.rgbValue = buffer;
        c.cbValueMax = 4;
        c.pcbValue = &length;
        return ConvVelmToC(&stmt, &c, SQL_C_CHAR);
    };
    // A 4-byte buffer returns 3 characters per call. Taking "wxy" from the second column between
    // two reads of the first does not disturb the first column's place.
    EXPECT_EQ(get(first), 1);
    EXPECT_EQ(Text(), "abc");
    EXPECT_EQ(get(second), 1);
    EXPECT_EQ(Text(), "wxy");
    EXPECT_EQ(get(first), 0);
    EXPECT_EQ(Text(), "def");  // not "6 a..." read as a new length
    EXPECT_EQ(get(first), SQL_NO_DATA_FOUND);
    EXPECT_EQ(get(second), 0);
    EXPECT_EQ(Text(), "z");
    // The fetch placing the next row's value starts it afresh, even at the same address.
    PlaceColumnValue(&first, row.data() + 2);
    EXPECT_EQ(get(first), 1);
    EXPECT_EQ(Text(), "abc");
}

TEST_F(OverflowTest, ValueLongerThanItsColumnByColOverflow) {
    // A 10-character value in a column of precision 8. Setting 0 fails with R1006. Setting 1
    // truncates to "abcd" and reports length 4. Setting 2 asks: yes acts as 1, no as 0. Cancel
    // truncates but reports the full 10, as setting 7 does without asking.
    const struct {
        int setting;
        int answer;  // of the message box, 0 when none is shown
        int16_t rc;
        int32_t state;
        const char* text;
        SQLLEN length;
    } cases[] = {
        {0, 0, SQL_ERROR, ErrState::kR1006, "", 10},
        {1, 0, SQL_SUCCESS_WITH_INFO, ErrState::k01004, "abcd", 4},
        {2, IDYES, SQL_SUCCESS_WITH_INFO, ErrState::k01004, "abcd", 4},
        {2, IDNO, SQL_ERROR, ErrState::kR1006, "", 10},
        {2, IDCANCEL, SQL_SUCCESS_WITH_INFO, ErrState::k01004, "abcd", 10},
        {7, 0, SQL_SUCCESS_WITH_INFO, ErrState::k01004, "abcd", 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.setting) + "/" + std::to_string(c.answer));
        ColOverflow(c.setting);
        // A new presenter per case, so the box count checks only this conversion.
        presenter = std::make_shared<testsupport::ScriptedPresenter>();
        if (c.answer) presenter->AnswerBoxes({c.answer});
        platform::SetDialogPresenter(presenter);
        // Precision 8 is below the value's 10 characters, which is the overflow that triggers the
        // setting. The name appears in the box text.
        Place(SQL_VARCHAR, "abcdefghij", 8).szColName = "NAME";
        EXPECT_EQ(Convert(SQL_C_CHAR, 5), c.rc);
        EXPECT_EQ(stmt.StmtErrState, c.state);
        EXPECT_EQ(Text(), c.text);
        EXPECT_EQ(length, c.length);
        EXPECT_EQ(presenter->Boxes().size(), c.answer ? 1u : 0u);
    }
}

TEST_F(OverflowTest, MessageBoxTextWithAndWithoutTheLogFileLine) {
    ColOverflow(2);
    // Three answers for three conversions. Only the box texts are checked, not the return codes.
    presenter->AnswerBoxes({IDYES, IDYES, IDYES});
    Place(SQL_VARCHAR, "abcdefghij", 8).szColName = "NAME";
    Convert(SQL_C_CHAR, 5);
    // With TraceDetail 1 the second box gains the line naming the trace log file.
    TraceDetail = 1;
    Place(SQL_VARCHAR, "abcdefghij", 8).szColName = "NAME";
    Convert(SQL_C_CHAR, 5);
    TraceDetail = 0;
    Place(SQL_VARCHAR, "abcdefghij", 8);  // an output parameter's column has no name
    // With no column name the box calls it 'parameter N', taking N from iCol.
    column.iCol = 3;
    Convert(SQL_C_CHAR, 5);
    auto boxes = presenter->Boxes();
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_EQ(boxes[0].caption, "Velmora driver - Data conversion error!");
    EXPECT_EQ(boxes[0].style, MB_YESNO | MB_ICONQUESTION);
    EXPECT_EQ(boxes[0].text,
              "Column 'NAME' Data length too long.\n"
              "Run 'SQL VERIFY TableName' from TCL on the Velmora host.\n\n"
              "Would you like to truncate the data and continue without returning an error?");
    EXPECT_EQ(boxes[1].text,
              "Column 'NAME' Data length too long.\n"
              "Run 'SQL VERIFY TableName' from TCL on the Velmora host,\n"
              "see log file '" +
                  std::string(TraceLogFile()) +
                  "' for further details.\n\n"
                  "Would you like to truncate the data and continue without returning an error?");
    EXPECT_EQ(boxes[2].text.substr(0, 35), "Column 'parameter 3' Data length to");
}

TEST_F(ConvertTest, UnsizedBufferTakesMaxLengthOrTheWholeValue) {
    // SQL_SETPARAM_VALUE_MAX as the buffer size means no size was given, so the whole value is
    // written when no maximum length is set.
    Place(SQL_VARCHAR, "abcdefghij", 10);
    EXPECT_EQ(Convert(SQL_C_CHAR, SQL_SETPARAM_VALUE_MAX), SQL_SUCCESS);
    EXPECT_EQ(Text(), "abcdefghij");
    // StmtMaxLength 3 then limits the unsized buffer to "abc" and reports truncation.
    stmt.StmtMaxLength = 3;
    Place(SQL_VARCHAR, "abcdefghij", 10);
    EXPECT_EQ(Convert(SQL_C_CHAR, SQL_SETPARAM_VALUE_MAX), SQL_SUCCESS_WITH_INFO);
    EXPECT_EQ(Text(), "abc");
}

TEST_F(ConvertTest, ZeroLengthBufferGetsOnlyTheLength) {
    Place(SQL_VARCHAR, "abc", 10);
    // Filled with 'z' to show that a zero-size buffer gets no terminator either.
    std::memset(buffer, 'z', sizeof buffer);
    EXPECT_EQ(Convert(SQL_C_CHAR, 0), SQL_SUCCESS_WITH_INFO);
    EXPECT_EQ(length, 3);
    EXPECT_EQ(buffer[0], 'z');
    // Asking for the length took nothing: the value comes whole next.
    EXPECT_EQ(Convert(SQL_C_CHAR, 10), SQL_SUCCESS);
    EXPECT_EQ(Text(), "abc");
}

TEST_F(ConvertTest, BinaryAsHexAndAsBytes) {
    Place(SQL_BINARY, "\xAB\x01", 2);
    // Each byte becomes two hexadecimal digits, so 2 bytes give length 4, and 5 bytes of buffer
    // hold them with the terminator.
    EXPECT_EQ(Convert(SQL_C_CHAR, 5), SQL_SUCCESS);
    EXPECT_EQ(Text(), "AB01");
    EXPECT_EQ(length, 4);

    Place(SQL_BINARY, "\xAB\x01", 2);
    // A 4-byte buffer has room for three characters, so only whole bytes are written: one byte's
    // two digits. DataRemining shows one byte left.
    EXPECT_EQ(Convert(SQL_C_CHAR, 4), SQL_SUCCESS_WITH_INFO);
    EXPECT_EQ(Text(), "ab");
    EXPECT_EQ(length, 4);
    EXPECT_EQ(stmt.DataRemining, 1);
    EXPECT_EQ(Convert(SQL_C_CHAR, 4), SQL_SUCCESS);
    EXPECT_EQ(Text(), "01");
    EXPECT_EQ(length, 2);

    Place(SQL_BINARY, std::string_view("\x00\x01\x02\x03\x04\xFF", 6), 6);
    // Binary to binary copies raw bytes with no terminator: 4 of 6 now, reporting 6, then the last
    // 2, reporting 2.
    EXPECT_EQ(Convert(SQL_C_BINARY, 4), SQL_SUCCESS_WITH_INFO);
    EXPECT_EQ(length, 6);
    EXPECT_EQ(std::memcmp(buffer, "\x00\x01\x02\x03", 4), 0);
    EXPECT_EQ(Convert(SQL_C_BINARY, 4), SQL_SUCCESS);
    EXPECT_EQ(length, 2);
    EXPECT_EQ(std::memcmp(buffer, "\x04\xFF", 2), 0);
}

TEST_F(ConvertTest, FixedTextsToCharacter) {
    // Fixed-format texts need room for themselves plus a terminator, or they fail with 22003. A
    // decimal may lose its fraction with 01004: "12345.678" fits as "12345" in 7 bytes, but fails
    // in 6. Bit text is normalised, so "1.0" gives "1", and "10" gives "1" with 01004.
    const struct {
        int16_t sqlType;
        int16_t cType;
        const char* text;
        SQLLEN buffer;
        int16_t rc;
        int32_t state;
        const char* out;
    } cases[] = {
        {SQL_DECIMAL, SQL_C_CHAR, "12345.678", 7, 1, ErrState::k01004, "12345"},
        {SQL_DECIMAL, SQL_C_CHAR, "12345.678", 6, -1, ErrState::k22003, ""},
        {SQL_DECIMAL, SQL_C_CHAR, "1234567", 5, -1, ErrState::k22003, ""},
        {SQL_DECIMAL, SQL_C_CHAR, "1.5E3", 4, -1, ErrState::k22003, ""},
        {SQL_DECIMAL, SQL_C_CHAR, "12345.678", 10, 0, 0, "12345.678"},
        {SQL_BIT, SQL_C_CHAR, "1", 2, 0, 0, "1"},
        {SQL_BIT, SQL_C_CHAR, "1.0", 2, 0, 0, "1"},
        {SQL_BIT, SQL_C_CHAR, "10", 2, 1, ErrState::k01004, "1"},
        {SQL_DATE, SQL_C_CHAR, "2017-11-13", 10, -1, ErrState::k22003, ""},
        {SQL_DATE, SQL_C_CHAR, "2017-11-13", 11, 0, 0, "2017-11-13"},
        {SQL_TIME, SQL_C_CHAR, "10:11:12", 8, -1, ErrState::k22003, ""},
        {SQL_TIME, SQL_C_CHAR, "10:11:12", 9, 0, 0, "10:11:12"},
        {SQL_TIMESTAMP, SQL_C_CHAR, "2017-11-13 10:11:12.5", 21, -1, ErrState::k22003, ""},
        {SQL_TIMESTAMP, SQL_C_CHAR, "2017-11-13 10:11:12.5", 22, 0, 0, "2017-11-13 10:11:12.5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " in " + std::to_string(c.buffer));
        Place(c.sqlType, c.text);
        EXPECT_EQ(Convert(c.cType, c.buffer), c.rc);
        EXPECT_EQ(stmt.StmtErrState, c.state);
        EXPECT_EQ(Text(), c.out);
    }
    Place(SQL_BIT, "1");
    // A zero-size buffer still learns that the bit text is one character long.
    EXPECT_EQ(Convert(SQL_C_CHAR, 0), SQL_SUCCESS_WITH_INFO);
    EXPECT_EQ(length, 1);
}

// ---- numbers ----

TEST_F(ConvertTest, IntegerTargets) {
    // Character sources are strict: "12abc", "0x10" and "inf" give 22005. Numeric and bit sources
    // read their leading number and ignore the rest. A dropped fraction gives 01004, as "12.7"
    // gives 12, and a value outside the target's range gives 22003.
    const struct {
        int16_t sqlType;
        int16_t cType;
        const char* text;
        int16_t rc;
        int32_t state;
        int64_t value;
    } cases[] = {
        {SQL_VARCHAR, SQL_C_TINYINT, "127", 0, 0, 127},
        {SQL_VARCHAR, SQL_C_TINYINT, "128", -1, ErrState::k22003, 0},
        {SQL_VARCHAR, SQL_C_STINYINT, "-129", -1, ErrState::k22003, 0},
        {SQL_VARCHAR, SQL_C_UTINYINT, "200", 0, 0, 200},
        {SQL_VARCHAR, SQL_C_UTINYINT, "-1", -1, ErrState::k22003, 0},
        {SQL_VARCHAR, SQL_C_USHORT, "65535", 0, 0, 65535},
        {SQL_VARCHAR, SQL_C_USHORT, "65536", -1, ErrState::k22003, 0},
        {SQL_VARCHAR, SQL_C_SHORT, "-32768", 0, 0, -32768},
        {SQL_VARCHAR, SQL_C_LONG, "12.7", 1, ErrState::k01004, 12},
        {SQL_VARCHAR, SQL_C_LONG, "12abc", -1, ErrState::k22005, 0},
        {SQL_VARCHAR, SQL_C_LONG, "abc", -1, ErrState::k22005, 0},
        {SQL_VARCHAR, SQL_C_LONG, "inf", -1, ErrState::k22005, 0},
        {SQL_VARCHAR, SQL_C_LONG, "0x10", -1, ErrState::k22005, 0},
        {SQL_VARCHAR, SQL_C_LONG, "2147483648", -1, ErrState::k22003, 0},
        {SQL_VARCHAR, SQL_C_ULONG, "2147483648", -1, ErrState::k22003, 0},
        {SQL_VARCHAR, SQL_C_LONG, "-2147483648", 0, 0, INT32_MIN},
        {SQL_VARCHAR, SQL_C_LONG, "99999999999999999999", -1, ErrState::k22003, 0},
        {SQL_VARCHAR, SQL_C_LONG, " +42", 0, 0, 42},
        {SQL_VARCHAR, SQL_C_LONG, "-", -1, ErrState::k22005, 0},
        {SQL_VARCHAR, SQL_C_LONG, "--1", -1, ErrState::k22005, 0},
        {SQL_VARCHAR, SQL_C_LONG, "-0", 0, 0, 0},
        {SQL_VARCHAR, SQL_C_LONG, "000000042", 0, 0, 42},
        {SQL_VARCHAR, SQL_C_LONG, "-999999999", 0, 0, -999999999},
        {SQL_VARCHAR, SQL_C_LONG, "0000000000042", 0, 0, 42},
        {SQL_INTEGER, SQL_C_LONG, "42 ", 0, 0, 42},
        {SQL_INTEGER, SQL_C_SHORT, "-32769", -1, ErrState::k22003, 0},
        {SQL_DECIMAL, SQL_C_LONG, "1E3", 0, 0, 1000},
        {SQL_DECIMAL, SQL_C_LONG, "1.5E3", 0, 0, 1500},
        {SQL_DECIMAL, SQL_C_LONG, "1.25E1", 1, ErrState::k01004, 12},
        {SQL_DECIMAL, SQL_C_LONG, "3E10", -1, ErrState::k22003, 0},
        {SQL_DECIMAL, SQL_C_LONG, "7 trailing", 0, 0, 7},
        // a numeric or bit column's text without a number reads as 0; a hexadecimal one is
        // refused rather than read as the 0 in front of its 'x'
        {SQL_DECIMAL, SQL_C_LONG, "nan", 0, 0, 0},
        {SQL_DECIMAL, SQL_C_LONG, "abc", 0, 0, 0},
        {SQL_INTEGER, SQL_C_SHORT, " -", 0, 0, 0},
        {SQL_BIT, SQL_C_BIT, "x", 0, 0, 0},
        {SQL_DECIMAL, SQL_C_LONG, "0x1p3", -1, ErrState::k22005, 0},
        {SQL_INTEGER, SQL_C_LONG, " -0X10", -1, ErrState::k22005, 0},
        {SQL_BIT, SQL_C_BIT, "0x1", -1, ErrState::k22005, 0},
        {SQL_DECIMAL, SQL_C_LONG, "0xyz", 0, 0, 0},
        {SQL_VARCHAR, SQL_C_BIT, "1", 0, 0, 1},
        {SQL_VARCHAR, SQL_C_BIT, "2", -1, ErrState::k22003, 0},
        {SQL_VARCHAR, SQL_C_BIT, "-1", -1, ErrState::k22003, 0},
        {SQL_VARCHAR, SQL_C_BIT, "0.9", 1, ErrState::k01004, 0},
        {SQL_TINYINT, SQL_C_DEFAULT, "-5", 0, 0, -5},
        {SQL_INTEGER, SQL_C_DEFAULT, "-70000", 0, 0, -70000},
        {SQL_BIT, SQL_C_SHORT, "1", 0, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " as " + std::to_string(c.cType));
        Place(c.sqlType, c.text);
        std::memset(buffer, 0, sizeof buffer);
        EXPECT_EQ(Convert(c.cType), c.rc);
        EXPECT_EQ(stmt.StmtErrState, c.state);
        if (c.rc < 0) continue;
        int16_t cType = c.cType;
        int32_t row, cell;
        // Resolves SQL_C_DEFAULT to the type actually written, so that signedness and the expected
        // length come from it.
        GetTypeIndexes(&cType, c.sqlType, &row, &cell, nullptr, nullptr);
        int64_t got = 0;
        // SQL_C_BIT and the unsigned types are read back zero-extended. "200" as SQL_C_UTINYINT
        // would otherwise read as -56.
        bool isSigned = cType != SQL_C_UTINYINT && cType != SQL_C_USHORT && cType != SQL_C_ULONG &&
                        cType != SQL_C_BIT;
        // The byte count written picks how many bytes to read back. It is compared with the
        // element size below.
        if (length == 1) got = isSigned ? int8_t(buffer[0]) : uint8_t(buffer[0]);
        if (length == 2) {
            int16_t v;
            std::memcpy(&v, buffer, 2);
            got = isSigned ? v : uint16_t(v);
        }
        if (length == 4) {
            int32_t v;
            std::memcpy(&v, buffer, 4);
            got = v;
        }
        EXPECT_EQ(got, c.value);
        EXPECT_EQ(length, CTypeElementSize(cType, c.sqlType, 0));
    }
}

TEST_F(ConvertTest, FloatingTargets) {
    // As with integers, a character source must be a complete number or fail with 22005. A numeric
    // source reads its leading number: "1.5x" gives 1.5, and "", "abc" and "inf" give 0. Hex text
    // is refused from every source. A value too large for the target gives 22003 with a null
    // length.
    const struct {
        int16_t level;
        int16_t sqlType;
        int16_t cType;
        const char* text;
        int16_t rc;
        int32_t state;
        double value;
        SQLLEN length;
    } cases[] = {
        {27, SQL_VARCHAR, SQL_C_DOUBLE, "1.5", 0, 0, 1.5, 8},
        {27, SQL_VARCHAR, SQL_C_DOUBLE, "1.5x", -1, ErrState::k22005, 0, SQL_NULL_DATA},
        {27, SQL_VARCHAR, SQL_C_DOUBLE, "1e400", -1, ErrState::k22003, 0, SQL_NULL_DATA},
        {27, SQL_VARCHAR, SQL_C_DOUBLE, "inf", -1, ErrState::k22005, 0, SQL_NULL_DATA},
        {27, SQL_VARCHAR, SQL_C_DOUBLE, "0x1p3", -1, ErrState::k22005, 0, SQL_NULL_DATA},
        {27, SQL_VARCHAR, SQL_C_DOUBLE, "", -1, ErrState::k22005, 0, SQL_NULL_DATA},
        {27, SQL_DOUBLE, SQL_C_DOUBLE, "1.5x", 0, 0, 1.5, 8},
        {27, SQL_DOUBLE, SQL_C_DOUBLE, "", 0, 0, 0, 8},
        {27, SQL_DOUBLE, SQL_C_DOUBLE, "abc", 0, 0, 0, 8},
        {27, SQL_REAL, SQL_C_FLOAT, "inf", 0, 0, 0, 4},
        {25, SQL_DECIMAL, SQL_C_DOUBLE, "n/a", 0, 0, 0, 8},
        {27, SQL_DOUBLE, SQL_C_DOUBLE, "0x1p3", -1, ErrState::k22005, 0, SQL_NULL_DATA},
        {25, SQL_NUMERIC, SQL_C_FLOAT, "-0x.8", -1, ErrState::k22005, 0, SQL_NULL_DATA},
        {27, SQL_BIT, SQL_C_DOUBLE, "x", -1, ErrState::k22005, 0, SQL_NULL_DATA},
        {27, SQL_REAL, SQL_C_DEFAULT, "-2.25", 0, 0, -2.25, 4},
        {27, SQL_DOUBLE, SQL_C_FLOAT, "1e300", -1, ErrState::k22003, 0, SQL_NULL_DATA},
        {27, SQL_BIT, SQL_C_DOUBLE, "1", 0, 0, 1, 8},
        {27, SQL_BIT, SQL_C_DOUBLE, "1x", -1, ErrState::k22005, 0, SQL_NULL_DATA},
        {25, SQL_DECIMAL, SQL_C_DOUBLE, "-3.5E2", 0, 0, -350, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        dbc.ServerVersion = c.level;
        Place(c.sqlType, c.text);
        EXPECT_EQ(Convert(c.cType), c.rc);
        EXPECT_EQ(stmt.StmtErrState, c.state);
        EXPECT_EQ(length, c.length);
        // Length 8 is read back as a double and 4 as a float. A failure's SQL_NULL_DATA skips the
        // read-back.
        if (c.length == 8) {
            double v;
            std::memcpy(&v, buffer, 8);
            EXPECT_EQ(v, c.value);
        } else if (c.length == 4) {
            float v;
            std::memcpy(&v, buffer, 4);
            EXPECT_EQ(v, static_cast<float>(c.value));
        }
    }
}

// A float takes every value that rounds to a finite float, FLT_MAX at most: FLT_MAX written with
// nine digits is just above it as a double. Only a value that rounds to infinity is 22003; the
// line lies at FLT_MAX and half its last place, the tie itself rounding up.
TEST_F(ConvertTest, FloatTargetTakesEveryValueThatRoundsToAFiniteFloat) {
    const struct {
        const char* text;
        // A value of 0 marks an expected 22003, so no case here can expect a converted zero.
        float value;  // 0: 22003
    } cases[] = {
        {"3.40282347e+38", FLT_MAX},
        {"-3.40282347e+38", -FLT_MAX},
        {"340282346638528859811704183484516925440", FLT_MAX},  // FLT_MAX exactly
        {"3.4028235e+38", FLT_MAX},
        {"3.4028235677973362e+38", FLT_MAX},  // the last double below the tie
        {"-3.4028235677973362e+38", -FLT_MAX},
        {"340282356779733661637539395458142568448", 0},  // the tie
        {"3.5e+38", 0},
        {"-3.5e+38", 0},
        {"1e300", 0},
    };
    // Numeric and character sources must draw the same line at the top of the float range.
    for (int16_t sqlType : {SQL_REAL, SQL_FLOAT, SQL_VARCHAR}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.text) + " type " + std::to_string(sqlType));
            Place(sqlType, c.text);
            float got = 0;
            if (c.value == 0) {
                EXPECT_EQ(Convert(SQL_C_FLOAT), SQL_ERROR);
                EXPECT_EQ(stmt.StmtErrState, ErrState::k22003);
                EXPECT_EQ(length, SQL_NULL_DATA);
                continue;
            }
            ASSERT_EQ(Convert(SQL_C_FLOAT), SQL_SUCCESS);
            EXPECT_EQ(length, 4);
            std::memcpy(&got, buffer, sizeof got);
            EXPECT_EQ(got, c.value);
        }
    }
}

// Every decimal text reads as the C++ library's own correctly rounded reading, bit for bit:
// ties and near-ties, the longest digit runs, signed zeros, points at either end, and a
// sweep of short decimals of every length.
TEST_F(ConvertTest, DoublesReadAsTheLibraryReadsThem) {
    // Fixed texts cover rounding ties, signed zeros, points at either end, leading zeros and 16 to
    // 20 digit runs. The loop below adds 20000 generated decimals.
    std::vector<std::string> texts = {"0.1",
                                      "0.2",
                                      "0.3",
                                      "2.675",
                                      "1.005",
                                      "-0",
                                      "-0.0",
                                      "0.",
                                      ".5",
                                      "-.5",
                                      "5.",
                                      "000000000000000.5",
                                      "0.000000000000001",
                                      "999999999999999",
                                      "-999999999999999.",
                                      "9999999999999999",
                                      "9007199254740993",
                                      "0.30000000000000004",
                                      "1.7976931348623157",
                                      "123456789012345",
                                      "1234567890123456",
                                      "0.1234567890123456",
                                      "4.35",
                                      "8.875",
                                      "1e5",
                                      "2.2250738585072014e-308",
                                      "00000000000000000001",
                                      "3.14159265358979"};
    // A fixed seed makes the generated texts the same on every run.
    uint64_t seed = 20261215;
    char text[40];
    for (int i = 0; i < 20000; ++i) {
        // A linear congruential step. Its upper bits choose the digit count and the point
        // position.
        seed = seed * 6364136223846793005u + 1442695040888963407u;
        // 1 to 17 digits. The point goes anywhere from before the first digit to after the last,
        // so ".5" and "5." shapes both occur.
        int digits = 1 + static_cast<int>((seed >> 33) % 17);
        int point = static_cast<int>((seed >> 50) % static_cast<uint64_t>(digits + 1));
        // Setting the top bit keeps the mantissa at or above 2^63, which is at least 19 decimal
        // digits, so 17 can always be taken. For example digits 3 and point 1 turn a leading "922"
        // into "9.22".
        uint64_t mantissa = seed | (uint64_t{1} << 63);  // 19 digits to take from
        std::string d = std::to_string(mantissa).substr(0, static_cast<size_t>(digits));
        // The lowest bit picks the sign, so negative texts and "-.5" shapes are mixed in.
        std::snprintf(text, sizeof text, "%s%s.%s", (seed & 1) ? "-" : "",
                      d.substr(0, static_cast<size_t>(point)).c_str(),
                      d.substr(static_cast<size_t>(point)).c_str());
        texts.emplace_back(text);
    }
    dbc.ServerVersion = 27;
    for (const std::string& t : texts) {
        SCOPED_TRACE(t);
        double expected = 0;
        // from_chars gives the library's correctly rounded reading, with no locale involved, to
        // compare against.
        std::from_chars(t.data(), t.data() + t.size(), expected);
        Place(SQL_DOUBLE, t.c_str());
        ASSERT_EQ(Convert(SQL_C_DOUBLE), SQL_SUCCESS);
        // Compared as bits, so -0.0 must match -0.0, not merely equal 0.0.
        uint64_t got = 0, want = 0;
        std::memcpy(&got, buffer, 8);
        std::memcpy(&want, &expected, 8);
        ASSERT_EQ(got, want);
    }
}

TEST_F(ConvertTest, EmptyTextOfASharedTableColumnBelowLevel26) {
    // Below 26 the empty text of a shared-table column with NullStr "NULL" is not a null string.
    // Most numeric and timestamp targets still report SQL_NULL_DATA, while bit to double and date
    // to date write a value. Every case returns SQL_SUCCESS.
    dbc.ServerVersion = 25;
    std::strcpy(dbc.NullStr, "NULL");
    const struct {
        int16_t sqlType;
        int16_t cType;
        SQLLEN length;
    } cases[] = {
        {SQL_VARCHAR, SQL_C_LONG, SQL_NULL_DATA},
        {SQL_VARCHAR, SQL_C_FLOAT, SQL_NULL_DATA},
        {SQL_DOUBLE, SQL_C_DOUBLE, SQL_NULL_DATA},
        {SQL_BIT, SQL_C_DOUBLE, 8},
        {SQL_DATE, SQL_C_DATE, 6},
        {SQL_DATE, SQL_C_TIMESTAMP, SQL_NULL_DATA},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.sqlType) + " to " + std::to_string(c.cType));
        // The flag is set after Place, which resets the column.
        Place(c.sqlType, "").iColFlags = ColFlag::kSharedTable;
        std::memset(buffer, 0x55, sizeof buffer);
        EXPECT_EQ(Convert(c.cType), SQL_SUCCESS);
        EXPECT_EQ(length, c.length);
    }
}

// ---- dates and times ----

struct DateTimeCase {
    // The expected return code and the fields read back. Fields is empty for a failure, which this
    // reader reports as 22008.
    int16_t sqlType;
    int16_t cType;
    const char* text;
    int16_t rc;
    std::vector<int> fields;  // year month day / hour minute second / all seven
};

// Copies the C structure out of the buffer and lists its fields. Any C type other than date or
// time is read as a timestamp.
std::vector<int> Fields(int16_t cType, const char* buffer) {
    if (cType == SQL_C_DATE) {
        DATE_STRUCT d;
        std::memcpy(&d, buffer, sizeof d);
        return {d.year, d.month, d.day};
    }
    if (cType == SQL_C_TIME) {
        TIME_STRUCT t;
        std::memcpy(&t, buffer, sizeof t);
        return {t.hour, t.minute, t.second};
    }
    TIMESTAMP_STRUCT ts;
    std::memcpy(&ts, buffer, sizeof ts);
    return {
        ts.year, ts.month, ts.day, ts.hour, ts.minute, ts.second, static_cast<int>(ts.fraction)};
}

TEST_F(ConvertTest, StrictDateAndTimeReaders) {
    // Character and timestamp sources are read strictly. Month and day are checked only against 1
    // to 12 and 1 to 31, so "2017-02-31" passes. A date from text with a nonzero time gives 01004.
    // A fraction is scaled to nanoseconds and cut after nine digits without 01004. A timestamp
    // source must carry its time to give a date.
    const DateTimeCase cases[] = {
        {SQL_VARCHAR, SQL_C_DATE, "2017-11-13", 0, {2017, 11, 13}},
        {SQL_VARCHAR, SQL_C_DATE, "2017-11-13 00:00:00", 0, {2017, 11, 13}},
        {SQL_VARCHAR, SQL_C_DATE, "2017-11-13 10:00:00", 1, {2017, 11, 13}},
        {SQL_VARCHAR, SQL_C_DATE, "2017-02-31", 0, {2017, 2, 31}},
        {SQL_VARCHAR, SQL_C_DATE, "2017-13-01", -1, {}},
        {SQL_VARCHAR, SQL_C_DATE, "2017/11/13", -1, {}},
        {SQL_VARCHAR, SQL_C_DATE, "2017-11-13T10:00:00", -1, {}},
        {SQL_VARCHAR, SQL_C_TIME, "2017-11-13 10:11:12", 0, {10, 11, 12}},
        {SQL_VARCHAR, SQL_C_TIME, "24:00:00", -1, {}},
        {SQL_VARCHAR, SQL_C_TIME, "10:11", -1, {}},
        {SQL_VARCHAR, SQL_C_TIMESTAMP, "10:11:12", 0, {0, 0, 0, 10, 11, 12, 0}},
        {SQL_VARCHAR, SQL_C_TIMESTAMP, "2017-11-13", 0, {2017, 11, 13, 0, 0, 0, 0}},
        {SQL_VARCHAR, SQL_C_TIMESTAMP, "2017-11-13 10:11:12.5", -1, {}},
        {SQL_VARCHAR, SQL_C_TIMESTAMP, "x", -1, {}},
        {SQL_TIMESTAMP, SQL_C_DATE, "2017-11-13", -1, {}},
        {SQL_TIMESTAMP, SQL_C_DATE, "2017-11-13 10:11:12.5", -1, {}},
        {SQL_TIMESTAMP, SQL_C_DATE, "2017-11-13 10:11:12", 1, {2017, 11, 13}},
        {SQL_TIMESTAMP, SQL_C_TIME, "2017-11-13 10:11:12", 0, {10, 11, 12}},
        {SQL_TIMESTAMP, SQL_C_TIME, "20171113", -1, {}},
        {SQL_TIMESTAMP, SQL_C_TIMESTAMP, "2017-11-13 10:11:60", -1, {}},
        {SQL_TIMESTAMP, SQL_C_TIMESTAMP, "0000-01-01 00:00:00", -1, {}},
        {SQL_TIMESTAMP,
         SQL_C_TIMESTAMP,
         "2017-11-13 10:11:12.5",
         0,
         {2017, 11, 13, 10, 11, 12, 500000000}},
        {SQL_TIMESTAMP,
         SQL_C_TIMESTAMP,
         "2017-11-13 10:11:12.1234567899",
         0,
         {2017, 11, 13, 10, 11, 12, 123456789}},
        {SQL_TIMESTAMP, SQL_C_TIMESTAMP, "2017-11-13 10:11:12", 0, {2017, 11, 13, 10, 11, 12, 0}},
        // Around the host's own layout: each field's limits, other widths, blanks and signs.
        {SQL_TIMESTAMP, SQL_C_TIMESTAMP, "9999-12-31 23:59:59", 0, {9999, 12, 31, 23, 59, 59, 0}},
        {SQL_TIMESTAMP, SQL_C_TIMESTAMP, "0001-01-01 00:00:00.", 0, {1, 1, 1, 0, 0, 0, 0}},
        {SQL_TIMESTAMP, SQL_C_TIMESTAMP, "2017-1-3 9:05:07", 0, {2017, 1, 3, 9, 5, 7, 0}},
        {SQL_TIMESTAMP, SQL_C_TIMESTAMP, " 2017-11-13 10:11:12", 0, {2017, 11, 13, 10, 11, 12, 0}},
        {SQL_TIMESTAMP, SQL_C_TIMESTAMP, "+2017-11-13 10:11:12", 0, {2017, 11, 13, 10, 11, 12, 0}},
        {SQL_TIMESTAMP, SQL_C_TIMESTAMP, "12017-11-13 10:11:12", -1, {}},
        {SQL_TIMESTAMP, SQL_C_TIMESTAMP, "2017-00-13 10:11:12", -1, {}},
        {SQL_TIMESTAMP, SQL_C_TIMESTAMP, "2017-11-32 10:11:12", -1, {}},
        {SQL_TIMESTAMP, SQL_C_TIMESTAMP, "2017-11-00 10:11:12", -1, {}},
        {SQL_TIMESTAMP, SQL_C_TIMESTAMP, "2017-11-13 24:11:12", -1, {}},
        {SQL_TIMESTAMP, SQL_C_TIMESTAMP, "2017-11-13 10:60:12", -1, {}},
        {SQL_TIMESTAMP, SQL_C_TIMESTAMP, "2017-11-13 10:11:12x", -1, {}},
        {SQL_TIMESTAMP, SQL_C_TIMESTAMP, "2017-11-13 10:11:1", 0, {2017, 11, 13, 10, 11, 1, 0}},
        {SQL_TIMESTAMP, SQL_C_TIMESTAMP, "2017-11-13 10:11:123", -1, {}},
        {SQL_TIMESTAMP, SQL_C_TIMESTAMP, "2017-11-13 10:11:012", 0, {2017, 11, 13, 10, 11, 12, 0}},
        {SQL_TIMESTAMP,
         SQL_C_TIMESTAMP,
         "2017-11-13 10:11:001.5",
         0,
         {2017, 11, 13, 10, 11, 1, 500000000}},
        {SQL_TIMESTAMP, SQL_C_DATE, "2017-11-13 00:00:00", 0, {2017, 11, 13}},
        {SQL_TIMESTAMP, SQL_C_DATE, "2017-11-13 10:11:12x", -1, {}},
    };
    // Both row forms must read every text alike.
    for (int16_t level : {25, 26}) {
        dbc.ServerVersion = level;
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.text) + " at " + std::to_string(level));
            Place(c.sqlType, c.text);
            EXPECT_EQ(Convert(c.cType), c.rc);
            if (c.rc < 0) {
                EXPECT_EQ(stmt.StmtErrState, ErrState::k22008);
                continue;
            }
            // Code 1 always means 01004 here, and 0 means no state.
            EXPECT_EQ(stmt.StmtErrState, c.rc == 1 ? ErrState::k01004 : 0);
            EXPECT_EQ(Fields(c.cType, buffer), c.fields);
            // Every successful conversion reports its structure's size: 16 bytes for a timestamp,
            // 6 for a date or time.
            EXPECT_EQ(length, c.cType == SQL_C_TIMESTAMP ? 16 : 6);
        }
    }
}

TEST_F(ConvertTest, CountedValueEndsBeforeItsMarker) {
    // From level 26 the byte after a value is the row form's marker, never part of the date.
    dbc.ServerVersion = 26;
    Place(SQL_VARCHAR, "2017-11-1");
    // The count 9 is the two bytes at offsets 2 and 3, followed by 9 characters, so the marker
    // sits at offset 13. Writing '3' there would make the day 13 if the reader ran past the count,
    // but it reads 1.
    row[2 + 2 + 9] = '3';  // the marker position now holds a digit
    EXPECT_EQ(Convert(SQL_C_DATE), SQL_SUCCESS);
    EXPECT_EQ(Fields(SQL_C_DATE, buffer), (std::vector<int>{2017, 11, 1}));
}

// A fixed date, 29 February 2020 (tm_mon counts from 0), so that a time-only value converted to a
// timestamp gets a known date.
void FixedToday(struct tm* out) {
    *out = {};
    out->tm_year = 2020 - 1900;
    out->tm_mon = 1;
    out->tm_mday = 29;
}

TEST_F(ConvertTest, LenientReaders) {
    SetConvertToday(FixedToday);
    // Date and time sources are read leniently: the fields need no checks, so "2017" gives 0 for
    // month and day, "2017-11-130" gives day 130, and a field stops at its first non-digit. A
    // fraction is stored as written, not scaled, so ".5" gives 5. A time to a timestamp takes its
    // date from the hook.
    const DateTimeCase cases[] = {
        {SQL_DATE, SQL_C_DATE, "2017-11-13", 0, {2017, 11, 13}},
        {SQL_DATE, SQL_C_DATE, "2017", 0, {2017, 0, 0}},
        {SQL_DATE, SQL_C_DATE, "0000-00-00", 0, {0, 0, 0}},
        {SQL_DATE, SQL_C_DATE, "2017-11-130", 0, {2017, 11, 130}},
        {SQL_DATE, SQL_C_DATE, "2017-11-1x", 0, {2017, 11, 1}},
        {SQL_DATE, SQL_C_DATE, "2017-1x-13", 0, {2017, 1, 13}},
        {SQL_DATE, SQL_C_DATE, " 017-11-13", 0, {17, 11, 13}},
        {SQL_DATE, SQL_C_TIMESTAMP, "2017-11-13", 0, {2017, 11, 13, 0, 0, 0, 0}},
        {SQL_DATE, SQL_C_TIMESTAMP, "2017-11-13 01:02:03-7", 0, {2017, 11, 13, 1, 2, 3, 7}},
        {SQL_TIME, SQL_C_TIME, "10:11:12", 0, {10, 11, 12}},
        {SQL_TIME, SQL_C_TIMESTAMP, "10:11:12.5", 0, {2020, 2, 29, 10, 11, 12, 5}},
        {SQL_TIME, SQL_C_TIMESTAMP, "", 0, {2020, 2, 29, 0, 0, 0, 0}},
    };
    dbc.ServerVersion = 26;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Place(c.sqlType, c.text);
        EXPECT_EQ(Convert(c.cType), c.rc);
        EXPECT_EQ(Fields(c.cType, buffer), c.fields);
    }
    // Unhooked here, so the fixed date does not outlast this table.
    SetConvertToday(nullptr);
    // Empty date texts at level 26: a zero date, and no timestamp at all.
    Place(SQL_DATE, "");
    EXPECT_EQ(Convert(SQL_C_DATE), SQL_SUCCESS);
    EXPECT_EQ(length, 6);
    Place(SQL_DATE, "");
    EXPECT_EQ(Convert(SQL_C_TIMESTAMP), SQL_SUCCESS);
    EXPECT_EQ(length, SQL_NULL_DATA);
}

}  // namespace
