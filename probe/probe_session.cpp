/*
 * Runs the probe against the driver manager: RunProbe parses the command line, prints its report
 * or the usage text, then works through one or two ConnectionSlots. Every routine acts on the slot
 * gSlot points at, so RunProbe sets it before each round, and each ODBC result lands in that
 * slot's lastRc. A slot is opened, then either its properties are listed or its statement runs,
 * followed by rows or a row-count message. Slots are closed only after all have run.
 */
#include "probe/probe_session.h"

#include "probe/probe_core.h"

#include <sql.h>
#include <sqlext.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace drvprobe {
namespace {

// Entry 0 is unused so the index is the column number; displaySize, read with the heading, later
// sets the width of each value cell.
struct ColumnEntry {
    SQLUSMALLINT columnNumber = 0;
    SQLLEN displaySize = 0;
    SQLSMALLINT nameLength = 0;
    SQLCHAR name[kValueBufferSize] = {};
};

// One environment with its connection and statement. The handles stay until the final close
// loop, so with -e both connections are open together.
struct ConnectionSlot {
    SQLHENV henv = SQL_NULL_HENV;
    SQLHDBC hdbc = SQL_NULL_HDBC;
    SQLHSTMT hstmt = SQL_NULL_HSTMT;
    SQLSMALLINT columnCount = 0;
    SQLLEN rowCount = 0;
    // The latest call's result; ShowError stores its own SQLError result here too, replacing the
    // one it reports on.
    SQLRETURN lastRc = SQL_SUCCESS;
    std::unique_ptr<ColumnEntry[]> columns;
    ProbeOptions options;
};

ConnectionSlot gSlots[2];
// The slot every routine below acts on; RunProbe points it at each slot in turn.
ConnectionSlot* gSlot = &gSlots[0];

// Writes the bytes as they are, so a % in the text is never read as a format.
void Print(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

bool Succeeded(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

// The first stored diagnostic of the current slot. 0 when there was nothing to report (or only
// a truncation), -1 after printing one.
int ShowError() {
    // Set before the call: a failing SQLError may leave the buffers untouched.
    SQLCHAR state[6] = {};
    // Two bytes more than the length SQLError is given, so forcing the last byte to NUL never cuts
    // what it wrote.
    SQLCHAR message[kErrorMessageMax + 2] = {};
    SQLINTEGER nativeError = 0;
    SQLSMALLINT messageLength = 0;
    gSlot->lastRc = SQLError(gSlot->henv, gSlot->hdbc, gSlot->hstmt, state, &nativeError, message,
                             static_cast<SQLSMALLINT>(kErrorMessageMax), &messageLength);
    state[sizeof state - 1] = '\0';
    message[sizeof message - 1] = '\0';
    if (gSlot->lastRc == SQL_NO_DATA_FOUND) return 0;
    // SQLSTATE 01004 is string data truncated on the right; comparing 6 bytes takes in the NUL, so
    // only that exact state matches.
    if (std::memcmp(state, "01004", 6) == 0) return 0;
    std::printf("SQL_ERROR: SQLState='%s'\n           Message ='%s'\n",
                reinterpret_cast<char*>(state), reinterpret_cast<char*>(message));
    return -1;
}

// One SQLGetInfo text into `value` (kValueBufferSize bytes), empty when the call leaves it
// without a defined text.
bool GetInfoValue(SQLUSMALLINT infoType, SQLCHAR* value) {
    std::memset(value, 0, kValueBufferSize);
    SQLSMALLINT length = 0;
    // One byte less than the buffer, keeping the last byte for the NUL set below.
    gSlot->lastRc = SQLGetInfo(gSlot->hdbc, infoType, value,
                               static_cast<SQLSMALLINT>(kValueBufferSize - 1), &length);
    value[kValueBufferSize - 1] = '\0';
    // Only plain success returns true; with info the text, possibly cut, is kept, ShowError runs
    // and the result is false.
    if (gSlot->lastRc == SQL_SUCCESS) return true;
    if (!Succeeded(gSlot->lastRc)) value[0] = '\0';
    ShowError();
    return false;
}

// Allocates the slot's environment and connection, then connects by connection string with -c or
// by DSN otherwise. A failed allocation returns false with no message, its handle reset to null so
// CloseConnection skips it.
bool OpenConnection() {
    const ProbeOptions& opt = gSlot->options;
    gSlot->lastRc = SQLAllocEnv(&gSlot->henv);
    if (gSlot->lastRc != SQL_SUCCESS) {
        gSlot->henv = SQL_NULL_HENV;
        return false;
    }
    gSlot->lastRc = SQLAllocConnect(gSlot->henv, &gSlot->hdbc);
    if (gSlot->lastRc != SQL_SUCCESS) {
        gSlot->hdbc = SQL_NULL_HDBC;
        return false;
    }

    if (opt.connStrGiven) {
        std::string connStrIn = ConnectionStringIn(opt.connStr).value_or(std::string());
        SQLCHAR connStrOut[kConnStrInSize] = {};
        SQLSMALLINT outLength = 0;
        // No window and SQL_DRIVER_NOPROMPT keep the driver manager from prompting; the completed
        // string in connStrOut is not used.
        gSlot->lastRc = SQLDriverConnect(
            gSlot->hdbc, nullptr, reinterpret_cast<SQLCHAR*>(connStrIn.data()), SQL_NTS, connStrOut,
            static_cast<SQLSMALLINT>(sizeof connStrOut), &outLength, SQL_DRIVER_NOPROMPT);
    } else {
        auto text = [](const char* value) {
            return reinterpret_cast<SQLCHAR*>(const_cast<char*>(value));
        };
        // User and password go as null pointers when -u was not given or held no comma.
        gSlot->lastRc = SQLConnect(gSlot->hdbc, text(opt.dsn), SQL_NTS,
                                   opt.hasUserId ? text(opt.userId.c_str()) : nullptr, SQL_NTS,
                                   opt.password ? text(opt.password->c_str()) : nullptr, SQL_NTS);
    }

    if (Succeeded(gSlot->lastRc)) {
        SQLCHAR databaseName[kValueBufferSize];
        GetInfoValue(SQL_DATABASE_NAME, databaseName);
        if (opt.verbose) std::printf("Connected.\n");
        return true;
    }
    ShowError();
    std::printf("\nUnable to connect.\n");
    return false;
}

// Each value is printed even after a failed call, empty then; a blank line sets the database group
// apart from the driver group.
void ShowProperties() {
    struct Property {
        SQLUSMALLINT infoType;
        const char* label;
        bool blankLineBefore;
    };
    static constexpr Property kProperties[] = {
        {SQL_DRIVER_NAME, "Driver name        ", false},
        {SQL_DRIVER_VER, "Driver version     ", false},
        {SQL_DRIVER_ODBC_VER, "Driver ODBC version", false},
        {SQL_DATABASE_NAME, "Database name      ", true},
        {SQL_DBMS_NAME, "DBMS name          ", false},
        {SQL_DBMS_VER, "DBMS version       ", false},
    };
    SQLCHAR value[kValueBufferSize];
    for (const Property& property : kProperties) {
        if (property.blankLineBefore) std::printf("\n");
        GetInfoValue(property.infoType, value);
        std::printf("%s: '%s'\n", property.label, reinterpret_cast<char*>(value));
    }
}

// Allocates the slot's statement and runs the -s text directly. Only SQL_SUCCESS goes on: any
// other result goes through ShowError and drops the statement.
bool ExecuteStatement() {
    const ProbeOptions& opt = gSlot->options;
    gSlot->lastRc = SQLAllocStmt(gSlot->hdbc, &gSlot->hstmt);
    if (gSlot->lastRc != SQL_SUCCESS) {
        gSlot->hstmt = SQL_NULL_HSTMT;
        ShowError();
        std::printf("unable to allocate statement.\n");
        ShowError();
        return false;
    }
    // Handles are pointers on one build and integers on another: one width for both.
    if (opt.verbose)
        std::printf("Statement handle allocated 0x%" PRIx64 "\n",
                    static_cast<uint64_t>(reinterpret_cast<uintptr_t>(gSlot->hstmt)));

    gSlot->lastRc = SQLExecDirect(gSlot->hstmt,
                                  reinterpret_cast<SQLCHAR*>(const_cast<char*>(opt.sql)), SQL_NTS);
    if (gSlot->lastRc == SQL_SUCCESS) return true;
    ShowError();
    SQLFreeStmt(gSlot->hstmt, SQL_DROP);
    // Forgotten, so the final close does not drop it a second time.
    gSlot->hstmt = SQL_NULL_HSTMT;
    std::printf("Unable to execute statement '%s'\n", opt.sql);
    return false;
}

bool GetNumResultCols() {
    gSlot->lastRc = SQLNumResultCols(gSlot->hstmt, &gSlot->columnCount);
    if (gSlot->lastRc == SQL_SUCCESS) return true;
    ShowError();
    return false;
}

bool GetRowCount() {
    gSlot->lastRc = SQLRowCount(gSlot->hstmt, &gSlot->rowCount);
    if (gSlot->lastRc == SQL_SUCCESS) return true;
    ShowError();
    return false;
}

// Allocates count + 1 entries so each is indexed by its column number; a negative count gives no
// columns. A failed allocation returns false without a message.
bool ShowColumnHeadings() {
    size_t count = gSlot->columnCount > 0 ? static_cast<size_t>(gSlot->columnCount) : 0;
    gSlot->columns.reset(new (std::nothrow) ColumnEntry[count + 1]);
    if (!gSlot->columns) return false;

    std::string line = "\n";
    for (size_t i = 1; i <= count; ++i) {
        ColumnEntry& entry = gSlot->columns[i];
        entry.columnNumber = static_cast<SQLUSMALLINT>(i);
        gSlot->lastRc =
            SQLColAttributes(gSlot->hstmt, entry.columnNumber, SQL_COLUMN_NAME, entry.name,
                             static_cast<SQLSMALLINT>(kMaxCellWidth), &entry.nameLength, nullptr);
        entry.name[kValueBufferSize - 1] = '\0';
        gSlot->lastRc = SQLColAttributes(gSlot->hstmt, entry.columnNumber, SQL_COLUMN_DISPLAY_SIZE,
                                         nullptr, 0, nullptr, &entry.displaySize);
        std::string_view name(reinterpret_cast<char*>(entry.name), kValueBufferSize);
        name = name.substr(0, name.find('\0'));
        line += HeadingCell(name, entry.displaySize);
    }
    line += "\n";
    Print(line);
    return true;
}

// Fetches until SQL_NO_DATA_FOUND, printing one cell per column and counting rows in the slot's
// rowCount; the total line is printed only when the fetch ran out.
void ListRows() {
    gSlot->rowCount = 0;
    SQLCHAR value[kValueBufferSize];
    for (;;) {
        // The loop follows SQLFetch's own answer: a failed ShowError must not end or prolong it.
        gSlot->lastRc = SQLFetch(gSlot->hstmt);
        if (gSlot->lastRc == SQL_NO_DATA_FOUND) break;
        if (!Succeeded(gSlot->lastRc)) {
            ShowError();
            return;
        }
        // An int: a 16-bit counter would wrap past the largest column count, 32767.
        for (int col = 1; col <= gSlot->columnCount; ++col) {
            std::memset(value, 0, sizeof value);
            SQLLEN indicator = 0;
            // Told 511 of the 512 bytes, and ValueCell is told the same 511, so it reads at most
            // 510 characters.
            SQLRETURN rc = SQLGetData(gSlot->hstmt, static_cast<SQLUSMALLINT>(col), SQL_C_CHAR,
                                      value, static_cast<SQLLEN>(kMaxCellWidth), &indicator);
            gSlot->lastRc = rc;
            // A failure that left no diagnostic behind is still a failure; only a truncation
            // lets the row go on with the part that fitted.
            if (rc != SQL_SUCCESS && (ShowError() != 0 || !Succeeded(rc))) {
                std::printf("SQLGetData returned error.\n");
                return;
            }
            Print(ValueCell(reinterpret_cast<char*>(value), kMaxCellWidth, indicator,
                            gSlot->columns[col].displaySize));
        }
        ++gSlot->rowCount;
        std::printf("\n");
    }
    std::printf("%lld Rows Listed.\n", static_cast<long long>(gSlot->rowCount));
}

// Frees in the reverse order of allocation: statement, then the connection after a disconnect,
// then the environment. Each handle is set to null once freed, so a second call frees nothing.
void CloseConnection() {
    gSlot->columns.reset();
    if (gSlot->hstmt != SQL_NULL_HSTMT) {
        SQLFreeStmt(gSlot->hstmt, SQL_DROP);
        gSlot->hstmt = SQL_NULL_HSTMT;
    }
    if (gSlot->hdbc != SQL_NULL_HDBC) {
        SQLDisconnect(gSlot->hdbc);
        SQLFreeConnect(gSlot->hdbc);
        gSlot->hdbc = SQL_NULL_HDBC;
    }
    if (gSlot->henv != SQL_NULL_HENV) {
        SQLFreeEnv(gSlot->henv);
        gSlot->henv = SQL_NULL_HENV;
    }
    if (gSlot->options.verbose) std::printf("Disconnected.\n");
}

}  // namespace

// Returns 0 on every path. A refused -c prints the report with its reason and no usage text.
int RunProbe(int argc, const char* const* argv) {
    ParseResult parsed = ParseArgs(argc, argv);
    Print(parsed.output);
    if (parsed.outcome == ParseOutcome::kUsage) Print(UsageText());
    if (parsed.outcome != ParseOutcome::kRun) {
        std::fflush(stdout);
        return 0;
    }

    int envCount = parsed.options.envCount;
    for (int i = 0; i < envCount; ++i) {
        gSlot = &gSlots[i];
        gSlot->options = parsed.options;
        // A failed open moves on to the next slot; its handles are still freed below.
        if (!OpenConnection()) continue;
        if (gSlot->options.properties) {
            ShowProperties();
            // Properties end the loop, so with -e and -p the second slot never opens; its handles
            // stay null and its options default, so closing it frees and prints nothing.
            break;
        }
        if (!ExecuteStatement() || !GetNumResultCols()) continue;
        if (gSlot->columnCount > 0) {
            if (ShowColumnHeadings()) ListRows();
        } else if (GetRowCount()) {
            Print(RowCountMessage(gSlot->options.statementClass, gSlot->rowCount));
        }
    }
    for (int i = 0; i < envCount; ++i) {
        gSlot = &gSlots[i];
        CloseConnection();
    }
    std::fflush(stdout);
    return 0;
}

}  // namespace drvprobe
