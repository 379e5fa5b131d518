// The ODBC application of the side-by-side suite (bench/compare/run.sh): one workload per run,
// against any data source, through the driver manager it is linked with. It prints one line of
// `key=value` words on stdout and nothing else there; a failure goes to stderr with the
// diagnostic, and the exit status is 1 (2 for a bad command line).
//
//   compare_client fetch   DSN UID PWD QUERY bound|getdata EXPECTED [SAMPLE_EVERY]
//   compare_client insert  DSN UID PWD TABLE COUNT
//   compare_client connect DSN UID PWD COUNT
//
// fetch    executes QUERY (four columns: INTEGER, VARCHAR(20), DOUBLE, TIMESTAMP) and reads every
//          row, either with the columns bound to their own C types or with SQLGetData per
//          column; the timed part runs from the execute to the close of the cursor, because a
//          driver may read the whole result inside the execute. The process's memory is read
//          before the execute and every SAMPLE_EVERY rows (0: never).
// insert   empties TABLE, prepares an INSERT of four parameters and executes it COUNT times with
//          autocommit on; the timed part is the loop of executes. The rows are counted after.
// connect  connects once untimed (the driver library is loaded then), then times COUNT rounds of
//          allocate, connect, disconnect, free.
#include <sql.h>
#include <sqlext.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change to the wall clock during a run cannot bend the timing.
double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// ODBC takes non-const SQLCHAR* even for input text. A temporary string such as "DELETE FROM " +
// table lives until the end of the full expression, which covers the call it is passed to.
SQLCHAR* Text(const std::string& text) {
    return reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.c_str()));
}

// The first diagnostic of the handle, for the failure message.
std::string Diagnostic(SQLSMALLINT type, SQLHANDLE handle) {
    SQLCHAR state[6] = {0};
    SQLCHAR message[512] = {0};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    // Only record 1 is read, into 5 state characters plus a NUL and at most 512 message bytes.
    // With no record, or if the read fails, a placeholder is returned instead.
    if (!SQL_SUCCEEDED(SQLGetDiagRec(type, handle, 1, state, &native, message,
                                     static_cast<SQLSMALLINT>(sizeof message), &length)))
        return "(no diagnostic)";
    return std::string(reinterpret_cast<char*>(state)) + " " + reinterpret_cast<char*>(message);
}

// A null handle prints an empty diagnostic; this happens when the environment itself cannot be
// allocated.
[[noreturn]] void Fail(const char* what, SQLSMALLINT type, SQLHANDLE handle) {
    std::fprintf(stderr, "compare_client: %s failed: %s\n", what,
                 handle ? Diagnostic(type, handle).c_str() : "");
    std::exit(1);
}

// SQL_SUCCEEDED also accepts SQL_SUCCESS_WITH_INFO, so warnings pass here.
void Check(SQLRETURN rc, const char* what, SQLSMALLINT type, SQLHANDLE handle) {
    if (!SQL_SUCCEEDED(rc)) Fail(what, type, handle);
}

// VmRSS and VmHWM of this process, in KiB.
struct Memory {
    long rss = 0;
    long hwm = 0;
};

Memory ReadMemory() {
    Memory memory;
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // atol skips the blanks after the 6-character prefix and stops at " kB". A field that is
        // missing, or a status file that is missing, leaves its value at 0.
        if (line.rfind("VmRSS:", 0) == 0) memory.rss = std::atol(line.c_str() + 6);
        if (line.rfind("VmHWM:", 0) == 0) memory.hwm = std::atol(line.c_str() + 6);
    }
    return memory;
}

// The process's CPU time and voluntary context switches so far.
std::string ResourceUsage() {
    // The figures add up from the start of the process, so they include untimed work such as the
    // first connect.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    char text[160];
    std::snprintf(text, sizeof text, "user_s=%.3f sys_s=%.3f vcsw=%ld ivcsw=%ld",
                  seconds(usage.ru_utime), seconds(usage.ru_stime), usage.ru_nvcsw,
                  usage.ru_nivcsw);
    return text;
}

// The constructor ends the process through Fail on any error, so the destructor only ever sees a
// connected handle. Copying is deleted so the handle is freed once.
class Connection {
public:
    Connection(SQLHENV henv, const std::string& dsn, const std::string& uid,
               const std::string& pwd) {
        Check(SQLAllocHandle(SQL_HANDLE_DBC, henv, &hdbc_), "SQLAllocHandle(DBC)", SQL_HANDLE_ENV,
              henv);
        Check(SQLConnect(hdbc_, Text(dsn), SQL_NTS, Text(uid), SQL_NTS, Text(pwd), SQL_NTS),
              "SQLConnect", SQL_HANDLE_DBC, hdbc_);
    }
    ~Connection() {
        // Disconnect comes before the handle is freed, as ODBC requires.
        SQLDisconnect(hdbc_);
        SQLFreeHandle(SQL_HANDLE_DBC, hdbc_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    SQLHDBC handle() const { return hdbc_; }

private:
    SQLHDBC hdbc_ = nullptr;
};

SQLHENV NewEnvironment() {
    SQLHENV henv = nullptr;
    Check(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &henv), "SQLAllocHandle(ENV)",
          SQL_HANDLE_ENV, nullptr);
    // The ODBC version must be set on the environment before any connection is allocated from it.
    Check(SQLSetEnvAttr(henv, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0),
          "SQLSetEnvAttr", SQL_HANDLE_ENV, henv);
    return henv;
}

SQLHSTMT NewStatement(SQLHDBC hdbc) {
    SQLHSTMT hstmt = nullptr;
    Check(SQLAllocHandle(SQL_HANDLE_STMT, hdbc, &hstmt), "SQLAllocHandle(STMT)", SQL_HANDLE_DBC,
          hdbc);
    return hstmt;
}

// 32 bytes hold a VARCHAR(20) value plus its NUL, with room to spare.
constexpr SQLLEN kNameSize = 32;

// The application's buffers for one row.
struct Row {
    SQLINTEGER id = 0;
    char name[kNameSize] = {0};
    double amount = 0;
    SQL_TIMESTAMP_STRUCT stamp{};
    // One length or indicator per column, in column order.
    SQLLEN lengths[4] = {0, 0, 0, 0};
};

int Fetch(const std::string& dsn, const std::string& uid, const std::string& pwd,
          const std::string& query, bool bound, long expected, long sampleEvery) {
    SQLHENV henv = NewEnvironment();
    int status = 0;
    {
        Connection connection(henv, dsn, uid, pwd);
        SQLHSTMT hstmt = NewStatement(connection.handle());
        Row row;
        // In bound mode the buffers are bound once, before the execute, and each SQLFetch writes
        // straight into row.
        if (bound) {
            Check(SQLBindCol(hstmt, 1, SQL_C_SLONG, &row.id, 0, &row.lengths[0]), "SQLBindCol",
                  SQL_HANDLE_STMT, hstmt);
            Check(SQLBindCol(hstmt, 2, SQL_C_CHAR, row.name, kNameSize, &row.lengths[1]),
                  "SQLBindCol", SQL_HANDLE_STMT, hstmt);
            Check(SQLBindCol(hstmt, 3, SQL_C_DOUBLE, &row.amount, 0, &row.lengths[2]), "SQLBindCol",
                  SQL_HANDLE_STMT, hstmt);
            Check(SQLBindCol(hstmt, 4, SQL_C_TYPE_TIMESTAMP, &row.stamp, 0, &row.lengths[3]),
                  "SQLBindCol", SQL_HANDLE_STMT, hstmt);
        }
        std::vector<Memory> samples;
        std::vector<long> sampledAt;
        // Memory is read before the execute so that rss_before_kb leaves out the result set.
        Memory before = ReadMemory();
        long rows = 0;
        long long idSum = 0;
        Clock::time_point start = Clock::now();
        Check(SQLExecDirect(hstmt, Text(query), SQL_NTS), "SQLExecDirect", SQL_HANDLE_STMT, hstmt);
        for (;;) {
            SQLRETURN rc = SQLFetch(hstmt);
            // SQL_NO_DATA is the only clean end; any other return that does not succeed ends the
            // process.
            if (rc == SQL_NO_DATA) break;
            Check(rc, "SQLFetch", SQL_HANDLE_STMT, hstmt);
            // In getdata mode each column is read once, in order 1 to 4, after every fetch.
            if (!bound) {
                Check(SQLGetData(hstmt, 1, SQL_C_SLONG, &row.id, 0, &row.lengths[0]), "SQLGetData",
                      SQL_HANDLE_STMT, hstmt);
                Check(SQLGetData(hstmt, 2, SQL_C_CHAR, row.name, kNameSize, &row.lengths[1]),
                      "SQLGetData", SQL_HANDLE_STMT, hstmt);
                Check(SQLGetData(hstmt, 3, SQL_C_DOUBLE, &row.amount, 0, &row.lengths[2]),
                      "SQLGetData", SQL_HANDLE_STMT, hstmt);
                Check(SQLGetData(hstmt, 4, SQL_C_TYPE_TIMESTAMP, &row.stamp, 0, &row.lengths[3]),
                      "SQLGetData", SQL_HANDLE_STMT, hstmt);
            }
            idSum += row.id;
            ++rows;
            // SAMPLE_EVERY 0 turns sampling off. For example, with 1000 and 2500 rows, samples are
            // taken at rows 1000 and 2000.
            if (sampleEvery > 0 && rows % sampleEvery == 0) {
                samples.push_back(ReadMemory());
                sampledAt.push_back(rows);
            }
        }
        // Closing the cursor falls inside the timed part because a driver may still hold or drain
        // rows until the close.
        Check(SQLFreeStmt(hstmt, SQL_CLOSE), "SQLFreeStmt(CLOSE)", SQL_HANDLE_STMT, hstmt);
        double seconds = Seconds(start);
        // hwm_kb is the peak of the whole process, taken after the fetch.
        Memory after = ReadMemory();
        SQLFreeHandle(SQL_HANDLE_STMT, hstmt);

        // The rows are 1 .. expected: their sum tells a short or repeated result.
        long long wantSum = static_cast<long long>(expected) * (expected + 1) / 2;
        // For example, EXPECTED 3 gives wantSum 6, and rows with ids 1, 2, 2 sum to 5 and are
        // reported.
        if (rows != expected || idSum != wantSum) {
            std::fprintf(stderr, "compare_client: %ld rows (id sum %lld), expected %ld (%lld)\n",
                         rows, idSum, expected, wantSum);
            // The result line is still printed; only the exit status marks the mismatch.
            status = 1;
        }
        std::string memory;
        // Each sample is written as row:rss:hwm, and the samples are joined by commas, for example
        // "1000:5120:5300,2000:5200:5400".
        for (size_t i = 0; i < samples.size(); ++i)
            memory += (i ? "," : "") + std::to_string(sampledAt[i]) + ":" +
                      std::to_string(samples[i].rss) + ":" + std::to_string(samples[i].hwm);
        std::printf(
            "rows=%ld seconds=%.6f rows_per_s=%.1f rss_before_kb=%ld hwm_kb=%ld rss_after_kb=%ld "
            "samples=%s %s\n",
            rows, seconds, seconds > 0 ? static_cast<double>(rows) / seconds : 0.0, before.rss,
            after.hwm, after.rss, memory.empty() ? "-" : memory.c_str(), ResourceUsage().c_str());
    }
    // The inner block has already run the Connection destructor, so the connection is disconnected
    // and freed before its environment.
    SQLFreeHandle(SQL_HANDLE_ENV, henv);
    return status;
}

int Insert(const std::string& dsn, const std::string& uid, const std::string& pwd,
           const std::string& table, long count) {
    SQLHENV henv = NewEnvironment();
    int status = 0;
    {
        Connection connection(henv, dsn, uid, pwd);
        SQLHSTMT hstmt = NewStatement(connection.handle());
        // An empty table: a searched DELETE that deletes nothing answers SQL_NO_DATA.
        SQLRETURN deleted = SQLExecDirect(hstmt, Text("DELETE FROM " + table), SQL_NTS);
        // Only SQL_NO_DATA from an already empty table is accepted besides success.
        if (deleted != SQL_NO_DATA) Check(deleted, "DELETE", SQL_HANDLE_STMT, hstmt);
        // Closing frees the statement for the SQLPrepare that follows; its result is not checked.
        SQLFreeStmt(hstmt, SQL_CLOSE);
        Row row;
        Check(SQLPrepare(
                  hstmt,
                  Text("INSERT INTO " + table + " (id, name, amount, stamp) VALUES (?, ?, ?, ?)"),
                  SQL_NTS),
              "SQLPrepare", SQL_HANDLE_STMT, hstmt);
        // Parameters are bound to row once. SQLExecute reads row each time, so changing its fields
        // in the loop changes the inserted values.
        Check(SQLBindParameter(hstmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &row.id,
                               0, &row.lengths[0]),
              "SQLBindParameter", SQL_HANDLE_STMT, hstmt);
        Check(SQLBindParameter(hstmt, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 20, 0, row.name,
                               kNameSize, &row.lengths[1]),
              "SQLBindParameter", SQL_HANDLE_STMT, hstmt);
        Check(SQLBindParameter(hstmt, 3, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 15, 0,
                               &row.amount, 0, &row.lengths[2]),
              "SQLBindParameter", SQL_HANDLE_STMT, hstmt);
        Check(SQLBindParameter(hstmt, 4, SQL_PARAM_INPUT, SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP,
                               19, 0, &row.stamp, 0, &row.lengths[3]),
              "SQLBindParameter", SQL_HANDLE_STMT, hstmt);
        row.lengths[0] = row.lengths[2] = row.lengths[3] = 0;
        // SQL_NTS lets the driver find the end of name at its NUL. The other lengths are for
        // fixed-size C types.
        row.lengths[1] = SQL_NTS;
        // The date stays the same for every row; only the minute and second change below.
        row.stamp = {2024, 1, 1, 8, 0, 0, 0};
        Clock::time_point start = Clock::now();
        for (long i = 1; i <= count; ++i) {
            row.id = static_cast<SQLINTEGER>(i);
            // For example, i=7 gives "name 7". snprintf cuts the text to 31 characters.
            std::snprintf(row.name, sizeof row.name, "name %ld", i);
            row.amount = static_cast<double>(i) * 0.25;
            // For example, i=125 gives minute 5 and second 2.
            row.stamp.minute = static_cast<SQLUSMALLINT>(i % 60);
            row.stamp.second = static_cast<SQLUSMALLINT>((i / 60) % 60);
            SQLRETURN rc = SQLExecute(hstmt);
            // Only plain SQL_SUCCESS passes here. Unlike Check, a SQL_SUCCESS_WITH_INFO also ends
            // the run.
            if (rc != SQL_SUCCESS) Fail("SQLExecute", SQL_HANDLE_STMT, hstmt);
        }
        double seconds = Seconds(start);
        // Usage is taken right after the loop, so the COUNT check below does not add to it.
        std::string usage = ResourceUsage();
        SQLFreeHandle(SQL_HANDLE_STMT, hstmt);

        hstmt = NewStatement(connection.handle());
        SQLINTEGER stored = 0;
        SQLLEN length = 0;
        Check(SQLExecDirect(hstmt, Text("SELECT COUNT(*) FROM " + table), SQL_NTS), "COUNT",
              SQL_HANDLE_STMT, hstmt);
        Check(SQLFetch(hstmt), "SQLFetch(COUNT)", SQL_HANDLE_STMT, hstmt);
        Check(SQLGetData(hstmt, 1, SQL_C_SLONG, &stored, 0, &length), "SQLGetData(COUNT)",
              SQL_HANDLE_STMT, hstmt);
        SQLFreeHandle(SQL_HANDLE_STMT, hstmt);
        // COUNT(*) is read as a 32-bit integer and compared with the requested count.
        if (stored != count) {
            std::fprintf(stderr, "compare_client: %d rows stored, expected %ld\n", stored, count);
            status = 1;
        }
        std::printf("statements=%ld seconds=%.6f statements_per_s=%.1f %s\n", count, seconds,
                    seconds > 0 ? static_cast<double>(count) / seconds : 0.0, usage.c_str());
    }
    SQLFreeHandle(SQL_HANDLE_ENV, henv);
    return status;
}

int ConnectLoop(const std::string& dsn, const std::string& uid, const std::string& pwd,
                long count) {
    SQLHENV henv = NewEnvironment();
    { Connection warm(henv, dsn, uid, pwd); }
    Clock::time_point start = Clock::now();
    // Each pass constructs and then destroys a Connection: allocate, connect, disconnect, free.
    for (long i = 0; i < count; ++i) Connection connection(henv, dsn, uid, pwd);
    double seconds = Seconds(start);
    SQLFreeHandle(SQL_HANDLE_ENV, henv);
    std::printf("connects=%ld seconds=%.6f ms_per_connect=%.3f %s\n", count, seconds,
                count ? seconds * 1000.0 / static_cast<double>(count) : 0.0,
                ResourceUsage().c_str());
    // Any failure has already ended the process through Fail, so reaching this point means
    // success.
    return 0;
}

[[noreturn]] void Usage(const char* program) {
    std::fprintf(stderr,
                 "usage: %s fetch   DSN UID PWD QUERY bound|getdata EXPECTED [SAMPLE_EVERY]\n"
                 "       %s insert  DSN UID PWD TABLE COUNT\n"
                 "       %s connect DSN UID PWD COUNT\n",
                 program, program, program);
    // Status 2 sets a bad command line apart from a workload failure, which gives 1.
    std::exit(2);
}

long Number(const char* text, const char* program) {
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    // Empty text, trailing characters (for example "12x") and negative values all end in Usage.
    if (*text == '\0' || *end != '\0' || value < 0) Usage(program);
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    const char* program = argv[0];
    if (argc < 2) Usage(program);
    std::string command = argv[1];
    // fetch takes 8 arguments, or 9 with SAMPLE_EVERY; without it, sampling is off.
    if (command == "fetch" && (argc == 8 || argc == 9)) {
        std::string mode = argv[6];
        if (mode != "bound" && mode != "getdata") Usage(program);
        return Fetch(argv[2], argv[3], argv[4], argv[5], mode == "bound", Number(argv[7], program),
                     argc == 9 ? Number(argv[8], program) : 0);
    }
    if (command == "insert" && argc == 7)
        return Insert(argv[2], argv[3], argv[4], argv[5], Number(argv[6], program));
    if (command == "connect" && argc == 6)
        return ConnectLoop(argv[2], argv[3], argv[4], Number(argv[5], program));
    // Usage never returns, so main needs no return statement after it.
    Usage(program);
}
