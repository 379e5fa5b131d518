// An application of the driver manager that drives the calls for which the driver works on
// statements of its own: positioned update, delete and add (a second statement runs the SQL
// the driver writes), the catalog functions, block fetches and output parameters. The driver
// manager has functions of the same names in the process; had the driver called one of them
// instead of its own code, the manager's trace would show a call this program never made
// (or the manager would refuse a handle it never gave out). So after each call the manager's
// trace must hold exactly the entries this program made, in order. Last, the XA switch: its
// xa_open connects through the driver's own functions, so the manager sees nothing of it;
// and a coordinator transaction, whose callbacks the driver answers on its own threads.
//
//   odbc_selfcall LEVEL    (the host level; run under tests/clients/with_host.sh)
#include "platform/dtc/coordinator.h"
#include "xa/xa.h"

#include <dlfcn.h>
#include <sql.h>
#include <sqlext.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

int checks = 0;
int failures = 0;

void Check(const std::string& what, bool ok) {
    ++checks;
    if (!ok) {
        ++failures;
        std::printf("FAILED: %s\n", what.c_str());
    }
}

std::string traceFile;

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The manager writes a header line naming its source file ("...[SQLSetPos.c][123]") before
// each "Entry:" record; the file is named after the function the application called.
std::vector<std::string> EntriesSince(size_t offset) {
    std::string text = ReadAll(traceFile);
    std::vector<std::string> out;
    if (offset > text.size()) return out;
    std::istringstream lines(text.substr(offset));
    std::string line, function;
    while (std::getline(lines, line)) {
        size_t dot = line.find(".c][");
        if (line.rfind("[ODBC]", 0) == 0 && dot != std::string::npos) {
            size_t open = line.rfind('[', dot);
            function = line.substr(open + 1, dot - open - 1);
        } else if (line.find("Entry:") != std::string::npos) {
            out.push_back(function);
        }
    }
    return out;
}

size_t TraceSize() { return ReadAll(traceFile).size(); }

std::string Join(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += (s.empty() ? "" : " ") + x;
    return s;
}

std::string State(SQLHSTMT h, SQLHDBC connection = SQL_NULL_HDBC) {
    SQLCHAR state[6] = {}, text[512] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    if (SQLError(SQL_NULL_HENV, connection, h, state, &native, text, sizeof text, &length) !=
        SQL_SUCCESS)
        return "none";
    return std::string(reinterpret_cast<char*>(state)) + " " + reinterpret_cast<char*>(text);
}

SQLHDBC hdbc = SQL_NULL_HDBC;

// Runs one call and checks that the manager saw that call alone.
template <typename Call>
SQLRETURN Only(const char* function, const std::string& what, Call&& call) {
    size_t before = TraceSize();
    SQLRETURN rc = call();
    std::vector<std::string> seen = EntriesSince(before);
    Check(what + ": the manager saw only " + function + ", saw [" + Join(seen) + "]",
          seen == std::vector<std::string>{function});
    return rc;
}

void Exec(const char* sql) {
    SQLHSTMT h = SQL_NULL_HSTMT;
    SQLAllocStmt(hdbc, &h);
    SQLRETURN rc = SQLExecDirect(h, (SQLCHAR*)sql, SQL_NTS);
    Check(std::string(sql) + ": " + State(h), rc == SQL_SUCCESS);
    SQLFreeStmt(h, SQL_DROP);
}

// Every row of a query as "v1|v2", NULL as "NULL".
std::string Rows(const char* sql) {
    SQLHSTMT h = SQL_NULL_HSTMT;
    SQLAllocStmt(hdbc, &h);
    std::string out;
    if (SQLExecDirect(h, (SQLCHAR*)sql, SQL_NTS) == SQL_SUCCESS) {
        SQLSMALLINT columns = 0;
        SQLNumResultCols(h, &columns);
        while (SQLFetch(h) == SQL_SUCCESS) {
            if (!out.empty()) out += ",";
            for (SQLUSMALLINT c = 1; c <= columns; ++c) {
                char value[256] = {};
                SQLLEN length = 0;
                SQLGetData(h, c, SQL_C_CHAR, value, sizeof value, &length);
                out += (c > 1 ? "|" : "") + std::string(length == SQL_NULL_DATA ? "NULL" : value);
            }
        }
    } else {
        out = "error " + State(h);
    }
    SQLFreeStmt(h, SQL_DROP);
    return out;
}

// A fetch of every row of a catalog result, the names of column `column`.
std::string Names(SQLHSTMT h, SQLUSMALLINT column) {
    std::string out;
    char name[129] = {};
    SQLLEN length = 0;
    SQLBindCol(h, column, SQL_C_CHAR, name, sizeof name, &length);
    while (SQLFetch(h) == SQL_SUCCESS) out += (out.empty() ? "" : ",") + std::string(name);
    SQLFreeStmt(h, SQL_UNBIND);
    SQLFreeStmt(h, SQL_CLOSE);
    return out;
}

void PositionedWrites(SQLHSTMT h) {
    Exec("CREATE TABLE T (ID INTEGER, NAME VARCHAR(20))");
    Exec("INSERT INTO T VALUES (1, 'one'), (2, 'two'), (3, 'three')");
    SQLINTEGER id[3] = {};
    SQLLEN idLength[3] = {};
    char name[3][21] = {};
    SQLLEN nameLength[3] = {};
    SQLULEN fetched = 0;
    SQLUSMALLINT status[3] = {};
    SQLSetStmtOption(h, SQL_ROWSET_SIZE, 3);
    SQLBindCol(h, 1, SQL_C_SLONG, id, 0, idLength);
    SQLBindCol(h, 2, SQL_C_CHAR, name, sizeof name[0], nameLength);
    SQLExecDirect(h, (SQLCHAR*)"SELECT ID, NAME FROM T ORDER BY ID", SQL_NTS);
    SQLRETURN rc = Only("SQLExtendedFetch", "block fetch",
                        [&] { return SQLExtendedFetch(h, SQL_FETCH_NEXT, 0, &fetched, status); });
    Check("block fetch of three rows: " + State(h), rc == SQL_SUCCESS && fetched == 3);

    std::strcpy(name[1], "TWO");
    nameLength[1] = SQL_NTS;
    rc = Only("SQLSetPos", "positioned update",
              [&] { return SQLSetPos(h, 2, SQL_UPDATE, SQL_LOCK_NO_CHANGE); });
    Check("positioned update: " + State(h), rc == SQL_SUCCESS && status[1] == SQL_ROW_UPDATED);
    rc = Only("SQLSetPos", "positioned delete",
              [&] { return SQLSetPos(h, 3, SQL_DELETE, SQL_LOCK_NO_CHANGE); });
    Check("positioned delete: " + State(h), rc == SQL_SUCCESS && status[2] == SQL_ROW_DELETED);
    id[0] = 9;
    std::strcpy(name[0], "nine");
    nameLength[0] = SQL_NTS;
    rc = Only("SQLSetPos", "add", [&] { return SQLSetPos(h, 1, SQL_ADD, SQL_LOCK_NO_CHANGE); });
    Check("add: " + State(h), rc == SQL_SUCCESS);
    SQLFreeStmt(h, SQL_UNBIND);
    SQLFreeStmt(h, SQL_CLOSE);
    std::string rows = Rows("SELECT ID, NAME FROM T ORDER BY ID");
    Check("rows after update, delete and add: " + rows, rows == "1|one,2|TWO,9|nine");
}

void Catalog(SQLHSTMT h, int level) {
    Exec("CREATE TABLE DEPT (ID INTEGER PRIMARY KEY, NAME VARCHAR(40))");
    Exec("CREATE TABLE EMP (NO INTEGER PRIMARY KEY, DEPT INTEGER REFERENCES DEPT(ID))");
    SQLRETURN rc = Only("SQLTables", "tables", [&] {
        return SQLTables(h, nullptr, 0, nullptr, 0, (SQLCHAR*)"%", SQL_NTS, (SQLCHAR*)"TABLE",
                         SQL_NTS);
    });
    std::string names = Names(h, 3);
    Check("tables: " + names, rc == SQL_SUCCESS && names.find("DEPT,EMP") != std::string::npos);
    rc = Only("SQLColumns", "columns", [&] {
        return SQLColumns(h, nullptr, 0, nullptr, 0, (SQLCHAR*)"DEPT", SQL_NTS, nullptr, 0);
    });
    names = Names(h, 4);
    Check("columns: " + names, rc == SQL_SUCCESS && names == "ID,NAME");
    rc = Only("SQLStatistics", "statistics", [&] {
        return SQLStatistics(h, nullptr, 0, nullptr, 0, (SQLCHAR*)"EMP", SQL_NTS, SQL_INDEX_ALL,
                             SQL_QUICK);
    });
    Check("statistics: " + State(h), rc == SQL_SUCCESS);
    SQLFreeStmt(h, SQL_CLOSE);
    rc = Only("SQLGetTypeInfo", "type information", [&] { return SQLGetTypeInfo(h, SQL_VARCHAR); });
    names = Names(h, 1);
    Check("type information for VARCHAR: " + names, rc == SQL_SUCCESS && !names.empty());
    if (level >= 27) {
        rc = Only("SQLForeignKeys", "foreign keys", [&] {
            return SQLForeignKeys(h, nullptr, 0, nullptr, 0, (SQLCHAR*)"DEPT", SQL_NTS, nullptr, 0,
                                  nullptr, 0, nullptr, 0);
        });
        names = Names(h, 7);
        Check("foreign keys: " + names, rc == SQL_SUCCESS && names == "EMP");
    }
}

void OutputParameters(SQLHSTMT h) {
    Exec("CREATE TABLE O (ID INTEGER, V VARCHAR(10))");
    Exec("INSERT INTO O VALUES (1, 'x')");
    // The host echoes an output value as it was sent: a value that comes back shows in the
    // length, which the driver writes only from the host's answer.
    char value[11] = "42";
    SQLLEN valueLength = SQL_NTS;
    SQLINTEGER none = 7;
    SQLLEN noneLength = 99;
    SQLBindParameter(h, 1, SQL_PARAM_INPUT_OUTPUT, SQL_C_CHAR, SQL_VARCHAR, 10, 0, value,
                     sizeof value, &valueLength);
    SQLBindParameter(h, 2, SQL_PARAM_OUTPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &none, 0, &noneLength);
    SQLRETURN rc = Only("SQLExecDirect", "statement with output parameters", [&] {
        return SQLExecDirect(h, (SQLCHAR*)"UPDATE O SET V = ? WHERE ID = 1 OR ID = ?", SQL_NTS);
    });
    Check("statement with output parameters: " + State(h), rc == SQL_SUCCESS);
    Check("input-output value came back: " + std::string(value) + " length " +
              std::to_string(valueLength),
          std::string(value) == "42" && valueLength == 2);
    Check("output value never sent comes back NULL: " + std::to_string(noneLength),
          noneLength == SQL_NULL_DATA);
    SQLFreeStmt(h, SQL_RESET_PARAMS);
    std::string rows = Rows("SELECT V FROM O");
    Check("the update used the input value: " + rows, rows == "42");
}

}  // namespace

// The driver the manager loaded, asked for its XA switch: the XA connection that xa_open makes
// and xa_close ends is the driver's own business, so the manager's trace shows no call.
void XaSwitch() {
    void* driver = dlopen("libqvlsql64.so", RTLD_NOW | RTLD_NOLOAD);
    Check("the manager has loaded the driver", driver != nullptr);
    if (!driver) return;
    auto get = reinterpret_cast<GetXaSwitchFn>(dlsym(driver, "GetXaSwitch"));
    xa_switch_t* sw = nullptr;
    Check("GetXaSwitch gives the switch", get && get(0, &sw) == 0 && sw);
    if (sw) {
        char info[] = "DSN=VelmDemo;UID=demo;PWD=demo";
        XID xid = {};
        xid.formatID = 1;
        xid.gtrid_length = 1;
        xid.bqual_length = 1;
        xid.data[0] = 'g';
        xid.data[1] = 'b';
        size_t before = TraceSize();
        int32_t open = sw->xa_open_entry(info, 1, 0);
        int32_t start = sw->xa_start_entry(&xid, 1, 0);
        int32_t end = sw->xa_end_entry(&xid, 1, 0);
        int32_t rollback = sw->xa_rollback_entry(&xid, 1, 0);
        int32_t close = sw->xa_close_entry(info, 1, 0);
        Check("xa_open, start, end, rollback and close succeed: " + std::to_string(open) + " " +
                  std::to_string(start) + " " + std::to_string(end) + " " +
                  std::to_string(rollback) + " " + std::to_string(close),
              open == 0 && start == 0 && end == 0 && rollback == 0 && close == 0);
        std::vector<std::string> seen = EntriesSince(before);
        Check("the XA connection never reaches the manager, saw [" + Join(seen) + "]",
              seen.empty());
    }
    dlclose(driver);
}

// A coordinator transaction through option 1207: the enlistment is the one call the manager
// sees, and the coordinator's callbacks, which the driver answers on threads of its own over
// the connection, reach the host without passing through the manager.
void Coordinator() {
    const char gtrid[] = "selfcall", bqual[] = "b";
    void* tx = VelmDtcCreateTransaction(1, gtrid, 8, bqual, 1);
    Exec("CREATE TABLE D (ID INTEGER)");
    SQLRETURN rc = Only("SQLSetConnectOption", "enlistment", [&] {
        return SQLSetConnectOption(hdbc, SQL_ATTR_ENLIST_IN_DTC, reinterpret_cast<SQLULEN>(tx));
    });
    Check("enlistment succeeds", rc == SQL_SUCCESS);
    Exec("INSERT INTO D VALUES (1)");
    // The branch waits for the coordinator's outcome: ending the enlistment now is refused.
    rc = SQLSetConnectOption(hdbc, SQL_ATTR_ENLIST_IN_DTC, 0);
    std::string refusal = State(SQL_NULL_HSTMT, hdbc);
    Check("end of an unfinished enlistment is refused: " + refusal,
          rc == SQL_ERROR && refusal.rfind("S1010", 0) == 0);
    size_t before = TraceSize();
    HRESULT prepared = 1, committed = 1;
    Check("prepare asked", VelmDtcDrive(tx, 'P') == Hr::kOk);
    Check("prepare done", VelmDtcWaitDone(tx, kDtcPrepareRequestDone, 10000, &prepared));
    Check("commit asked", VelmDtcDrive(tx, 'C') == Hr::kOk);
    Check("commit done", VelmDtcWaitDone(tx, kDtcCommitRequestDone, 10000, &committed));
    Check("prepared and committed: " + std::to_string(prepared) + " " + std::to_string(committed),
          prepared == Hr::kOk && committed == Hr::kOk);
    std::vector<std::string> seen = EntriesSince(before);
    Check("the callbacks never reach the manager, saw [" + Join(seen) + "]", seen.empty());
    rc = Only("SQLSetConnectOption", "end of enlistment",
              [&] { return SQLSetConnectOption(hdbc, SQL_ATTR_ENLIST_IN_DTC, 0); });
    Check("end of enlistment succeeds", rc == SQL_SUCCESS);
    std::string rows = Rows("SELECT ID FROM D");
    Check("the branch's row is committed: " + rows, rows == "1");

    // A transaction whose branch did nothing is prepared read-only, which fails its prepare;
    // the coordinator's abort of it comes once the connection is in its next transaction, and
    // is answered for the first transaction alone.
    void* readOnly = VelmDtcCreateTransaction(1, "selfcall", 8, "r", 1);
    void* next = VelmDtcCreateTransaction(1, "selfcall", 8, "n", 1);
    HRESULT readOnlyPrepared = 0, aborted = 1, nextPrepared = 1, nextCommitted = 1;
    Check("read-only enlistment succeeds",
          SQLSetConnectOption(hdbc, SQL_ATTR_ENLIST_IN_DTC, reinterpret_cast<SQLULEN>(readOnly)) ==
              SQL_SUCCESS);
    VelmDtcDrive(readOnly, 'P');
    Check("read-only prepare done",
          VelmDtcWaitDone(readOnly, kDtcPrepareRequestDone, 10000, &readOnlyPrepared));
    Check("next enlistment succeeds",
          SQLSetConnectOption(hdbc, SQL_ATTR_ENLIST_IN_DTC, reinterpret_cast<SQLULEN>(next)) ==
              SQL_SUCCESS);
    Exec("INSERT INTO D VALUES (2)");
    VelmDtcDrive(readOnly, 'A');
    Check("the late abort is reported to its own transaction",
          VelmDtcWaitDone(readOnly, kDtcAbortRequestDone, 10000, &aborted));
    VelmDtcDrive(next, 'P');
    Check("next prepare done", VelmDtcWaitDone(next, kDtcPrepareRequestDone, 10000, &nextPrepared));
    VelmDtcDrive(next, 'C');
    Check("next commit done", VelmDtcWaitDone(next, kDtcCommitRequestDone, 10000, &nextCommitted));
    Check("read-only prepare fails, its abort and the next transaction succeed: " +
              std::to_string(readOnlyPrepared) + " " + std::to_string(aborted) + " " +
              std::to_string(nextPrepared) + " " + std::to_string(nextCommitted),
          readOnlyPrepared == Hr::kUnexpected && aborted == Hr::kOk && nextPrepared == Hr::kOk &&
              nextCommitted == Hr::kOk);
    Check("end of the next enlistment succeeds",
          SQLSetConnectOption(hdbc, SQL_ATTR_ENLIST_IN_DTC, 0) == SQL_SUCCESS);
    rows = Rows("SELECT ID FROM D ORDER BY ID");
    Check("the next transaction's row is committed: " + rows, rows == "1,2");
    Exec("DROP TABLE D");
}

int main(int argc, char** argv) {
    int level = argc > 1 ? std::atoi(argv[1]) : 27;
    const char* sysini = std::getenv("ODBCSYSINI");
    if (!sysini) {
        std::printf("ODBCSYSINI not set: run under with_host.sh\n");
        return 1;
    }
    // The manager reads its trace settings when the environment is allocated.
    traceFile = std::string(sysini) + "/manager.trace";
    {
        std::ofstream ini(std::string(sysini) + "/odbcinst.ini", std::ios::app);
        ini << "\n[ODBC]\nTrace=Yes\nTraceFile=" << traceFile << "\n";
    }
    SQLHENV henv = SQL_NULL_HENV;
    SQLAllocEnv(&henv);
    SQLAllocConnect(henv, &hdbc);
    SQLRETURN rc = SQLConnect(hdbc, (SQLCHAR*)"VelmDemo", SQL_NTS, (SQLCHAR*)"demo", SQL_NTS,
                              (SQLCHAR*)"demo", SQL_NTS);
    if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) {
        std::printf("connect failed\n");
        return 1;
    }
    Check("the manager writes its trace", !EntriesSince(0).empty());
    SQLHSTMT h = SQL_NULL_HSTMT;
    SQLAllocStmt(hdbc, &h);

    if (level >= 27) {
        PositionedWrites(h);
    } else {
        SQLULEN fetched = 0;
        SQLUSMALLINT status[1] = {};
        SQLExecDirect(h, (SQLCHAR*)"SELECT 1", SQL_NTS);
        rc = Only("SQLExtendedFetch", "block fetch below level 27",
                  [&] { return SQLExtendedFetch(h, SQL_FETCH_NEXT, 0, &fetched, status); });
        Check("block fetch refused below level 27: " + State(h),
              rc == SQL_ERROR && State(h).rfind("S1C00", 0) == 0);
        SQLFreeStmt(h, SQL_CLOSE);
    }
    Catalog(h, level);
    OutputParameters(h);
    XaSwitch();
    Coordinator();

    SQLFreeStmt(h, SQL_DROP);
    SQLDisconnect(hdbc);
    SQLFreeConnect(hdbc);
    SQLFreeEnv(henv);
    std::printf("odbc_selfcall at level %d: %d passed, %d failed\n", level, checks - failures,
                failures);
    return failures ? 1 : 0;
}
