// What a fetched row costs once its reply is in the statement's row buffer: SQLFetch in both
// row forms, bound as text and as the columns' own C types, SQLGetData for the same row, and
// SQLExtendedFetch rowsets. Plus, for comparison, SQLFetch with the host's requests included.
//
// The rows are real: velmhost runs the SELECT and its fetch reply lands in the row buffer the
// ordinary way. The measured loop then rewinds the buffer's read position (three fields, the
// same ones a freshly received reply sets) instead of asking the host again, so no network
// time is in the per-row figures. Every fetch still parses the row where it lies and converts
// the bound columns into the application's buffers.
//
// Allocations are counted inside the measured loop only: the driver's heap (its calls are
// wrapped at link time) and, outside sanitizer builds, every operator new and malloc family
// call of the process. The design wants 0 of each per row.
#include "bench/bench_connection.h"
#include "driver/handles.h"
#include "driver/heap.h"
#include "driver/row_format.h"
#include "netlib/winwkz.h"
#include "tests/support/host_emulator.h"
#include "tests/support/odbc_env.h"

#include <benchmark/benchmark.h>
#include <sql.h>
#include <sqlext.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define VELM_BENCH_COUNT_PROCESS 0  // the sanitizer owns malloc and operator new
#else
#define VELM_BENCH_COUNT_PROCESS 1
#endif

// ---- allocation counting ----

namespace {

std::atomic<bool> counting{false};
std::atomic<uint64_t> heapCalls{0};
std::atomic<uint64_t> processCalls{0};

inline void CountProcess() {
    if (counting.load(std::memory_order_relaxed))
        processCalls.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

extern "C" void* __real__Z15GlobalAllocZerom(size_t size);
extern "C" __attribute__((visibility("default"))) void* __wrap__Z15GlobalAllocZerom(size_t size) {
    if (counting.load(std::memory_order_relaxed)) heapCalls.fetch_add(1, std::memory_order_relaxed);
    return __real__Z15GlobalAllocZerom(size);
}

#if VELM_BENCH_COUNT_PROCESS
// The C library's own entry points, so the counting versions below need no allocator of their
// own. Default visibility: the shared libraries in the process must bind to these too.
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void* __libc_memalign(size_t, size_t);
extern "C" void __libc_free(void*);

#define VELM_VISIBLE __attribute__((visibility("default")))

extern "C" VELM_VISIBLE void* malloc(size_t size) {
    CountProcess();
    return __libc_malloc(size);
}
extern "C" VELM_VISIBLE void* calloc(size_t count, size_t size) {
    CountProcess();
    return __libc_calloc(count, size);
}
extern "C" VELM_VISIBLE void* realloc(void* block, size_t size) {
    CountProcess();
    return __libc_realloc(block, size);
}
extern "C" VELM_VISIBLE void free(void* block) { __libc_free(block); }

namespace {
void* CountedNew(size_t size) {
    CountProcess();
    void* block = __libc_malloc(size ? size : 1);
    if (!block) throw std::bad_alloc();
    return block;
}
void* CountedAlignedNew(size_t size, std::align_val_t align) {
    CountProcess();
    void* block = __libc_memalign(static_cast<size_t>(align), size ? size : 1);
    if (!block) throw std::bad_alloc();
    return block;
}
}  // namespace

VELM_VISIBLE void* operator new(size_t size) { return CountedNew(size); }
VELM_VISIBLE void* operator new[](size_t size) { return CountedNew(size); }
VELM_VISIBLE void* operator new(size_t size, const std::nothrow_t&) noexcept {
    CountProcess();
    return __libc_malloc(size ? size : 1);
}
VELM_VISIBLE void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    CountProcess();
    return __libc_malloc(size ? size : 1);
}
VELM_VISIBLE void* operator new(size_t size, std::align_val_t align) {
    return CountedAlignedNew(size, align);
}
VELM_VISIBLE void* operator new[](size_t size, std::align_val_t align) {
    return CountedAlignedNew(size, align);
}
VELM_VISIBLE void operator delete(void* block) noexcept { __libc_free(block); }
VELM_VISIBLE void operator delete[](void* block) noexcept { __libc_free(block); }
VELM_VISIBLE void operator delete(void* block, size_t) noexcept { __libc_free(block); }
VELM_VISIBLE void operator delete[](void* block, size_t) noexcept { __libc_free(block); }
VELM_VISIBLE void operator delete(void* block, std::align_val_t) noexcept { __libc_free(block); }
VELM_VISIBLE void operator delete[](void* block, std::align_val_t) noexcept { __libc_free(block); }
VELM_VISIBLE void operator delete(void* block, size_t, std::align_val_t) noexcept {
    __libc_free(block);
}
VELM_VISIBLE void operator delete[](void* block, size_t, std::align_val_t) noexcept {
    __libc_free(block);
}
#endif

namespace {

// Counts what the measured loop allocates and reports it per row.
class AllocationWindow {
public:
    AllocationWindow() {
        heap_ = heapCalls.load();
        process_ = processCalls.load();
        counting.store(true);
    }
    void Report(benchmark::State& state, uint64_t rows) {
        counting.store(false);
        double perRow = rows ? 1.0 / static_cast<double>(rows) : 0.0;
        state.counters["heap/row"] = static_cast<double>(heapCalls.load() - heap_) * perRow;
        if (VELM_BENCH_COUNT_PROCESS)
            state.counters["allocs/row"] =
                static_cast<double>(processCalls.load() - process_) * perRow;
        state.SetItemsProcessed(static_cast<int64_t>(rows));
    }

private:
    uint64_t heap_ = 0;
    uint64_t process_ = 0;
};

// ---- the data ----

constexpr int kTableRows = 1000;
// Large enough that one fetch reply carries a whole table.
constexpr int kFetchBatch = 1000;
constexpr size_t kMaxRowset = 100;
constexpr SQLLEN kCharSize = 32;

struct Mix {
    const char* name;
    const char* table;
    const char* columns;  // the column list of CREATE TABLE
    const char* values;   // the row made from x = 1 .. kTableRows
    std::vector<SQLSMALLINT> natural;
};

const std::array<Mix, 3> kMixes = {{
    {"int4",
     "BI",
     "A INTEGER, B INTEGER, C INTEGER, D INTEGER",
     "x, x * 7, -x, x * 1000",
     {SQL_C_SLONG, SQL_C_SLONG, SQL_C_SLONG, SQL_C_SLONG}},
    {"varchar4",
     "BV",
     "A VARCHAR(20), B VARCHAR(20), C VARCHAR(20), D VARCHAR(20)",
     "'alpha ' || x, 'beta ' || (x * 3), 'gamma ' || (x * 7), 'delta value ' || x",
     {SQL_C_CHAR, SQL_C_CHAR, SQL_C_CHAR, SQL_C_CHAR}},
    {"mixed",
     "BM",
     "A INTEGER, B DOUBLE, C VARCHAR(20), D DATE, E TIMESTAMP",
     "x, x * 0.25, 'name ' || x, date('2024-01-01', '+' || (x % 365) || ' days'), "
     "datetime('2024-01-01 08:00:00', '+' || x || ' minutes')",
     {SQL_C_SLONG, SQL_C_DOUBLE, SQL_C_CHAR, SQL_C_DATE, SQL_C_TIMESTAMP}},
}};

SQLLEN CTypeSize(SQLSMALLINT cType) {
    switch (cType) {
    case SQL_C_SLONG:
        return sizeof(SQLINTEGER);
    case SQL_C_DOUBLE:
        return sizeof(double);
    case SQL_C_DATE:
        return sizeof(DATE_STRUCT);
    case SQL_C_TIMESTAMP:
        return sizeof(TIMESTAMP_STRUCT);
    default:
        return kCharSize;
    }
}

SQLCHAR* Text(const std::string& text) {
    return reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.c_str()));
}

std::string SelectOf(const Mix& mix) {
    std::string list;
    for (size_t i = 0; i < mix.natural.size(); ++i)
        list += (i ? ", " : "") + std::string(1, 'A' + i);
    return "SELECT " + list + " FROM " + mix.table + " ORDER BY A";
}

// ---- the host and the connections ----

// A statement dropped when the benchmark run ends.
class Statement {
public:
    explicit Statement(SQLHDBC hdbc) { SQLAllocStmt(hdbc, &hstmt_); }
    ~Statement() {
        if (hstmt_) SQLFreeStmt(hstmt_, SQL_DROP);
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    SQLHSTMT handle() const { return hstmt_; }
    StmtRecord* record() const { return static_cast<StmtRecord*>(hstmt_); }
    bool Run(const std::string& sql) {
        return SQLExecDirect(hstmt_, Text(sql), SQL_NTS) == SQL_SUCCESS;
    }

private:
    SQLHSTMT hstmt_ = nullptr;
};

// One velmhost for the whole run, with a connection per row form, each holding the tables.
class Rig {
public:
    static Rig& Get() {
        static Rig rig;
        return rig;
    }
    const std::string& error() const { return error_; }
    SQLHDBC Hdbc(int level) const { return (level >= 26 ? counted_ : text_)->hdbc(); }

private:
    Rig() : host_({"--user", "u:p"}), odbc_(host_.port()) {
        host_.Control("fetchbatch " + std::to_string(kFetchBatch));
        text_ = std::make_unique<BenchConnection>(25);
        counted_ = std::make_unique<BenchConnection>(27);
        if (!text_->open() || !counted_->open()) {
            error_ = "cannot open a session to velmhost";
            return;
        }
        for (SQLHDBC hdbc : {text_->hdbc(), counted_->hdbc()}) {
            Statement stmt(hdbc);
            for (const Mix& mix : kMixes) {
                std::string create =
                    std::string("CREATE TABLE ") + mix.table + " (" + mix.columns + ")";
                std::string fill = std::string(
                                       "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 "
                                       "FROM c WHERE x < ") +
                                   std::to_string(kTableRows) + ") INSERT INTO " + mix.table +
                                   " SELECT " + mix.values + " FROM c";
                // A table already there (sessions sharing one database) is filled already.
                if (stmt.Run(create) && !stmt.Run(fill))
                    error_ = std::string("cannot fill ") + mix.table;
            }
        }
    }

    testsupport::HostEmulator host_;
    testsupport::OdbcEnvironment odbc_;
    std::unique_ptr<BenchConnection> text_, counted_;
    std::string error_;
};

// ---- rewinding the row buffer ----

// Where the rows of the reply in the row buffer begin, and what a fresh reply leaves in the
// row counters: the counted form's row count, or 1 in the text form, whose rows run to the FF.
struct RowsStart {
    unsigned char* position = nullptr;
    int32_t rows = 0;
};

bool FindRowsStart(StmtRecord* stmt, RowsStart* start) {
    RowForm form = RowFormOf(stmt->lpdbc->ServerVersion);
    if (!stmt->lpRowBuf || stmt->RowDataLength < kRowHeaderLength) return false;
    RowReader reader(stmt->lpRowBuf, stmt->RowDataLength, kRowHeaderLength, form);
    int32_t rows = 1;
    if (form == RowForm::Counted && !reader.ReadRowCount(&rows)) return false;
    start->position = stmt->lpRowBuf + reader.Position();
    start->rows = rows;
    return true;
}

// The reply's rows are unread again, as right after it was received.
inline void Rewind(StmtRecord* stmt, const RowsStart& start) {
    stmt->lpRowPos = start.position;
    stmt->iRowsLeftInBuffer = start.rows;
    stmt->RowsInBuf = 1;
}

// Application buffers for every column: kMaxRowset values each, column-wise.
class Bindings {
public:
    explicit Bindings(const std::vector<SQLSMALLINT>& types) : types_(types) {
        for (SQLSMALLINT type : types_) {
            values_.emplace_back(static_cast<size_t>(CTypeSize(type)) * kMaxRowset);
            lengths_.emplace_back(kMaxRowset);
        }
    }
    bool BindAll(SQLHSTMT hstmt) {
        for (size_t i = 0; i < types_.size(); ++i)
            if (SQLBindCol(hstmt, static_cast<SQLUSMALLINT>(i + 1), types_[i], values_[i].data(),
                           CTypeSize(types_[i]), lengths_[i].data()) != SQL_SUCCESS)
                return false;
        return true;
    }
    bool GetAll(SQLHSTMT hstmt) {
        for (size_t i = 0; i < types_.size(); ++i)
            if (SQLGetData(hstmt, static_cast<SQLUSMALLINT>(i + 1), types_[i], values_[i].data(),
                           CTypeSize(types_[i]), lengths_[i].data()) != SQL_SUCCESS)
                return false;
        return true;
    }

private:
    std::vector<SQLSMALLINT> types_;
    std::vector<std::vector<unsigned char>> values_;
    std::vector<std::vector<SQLLEN>> lengths_;
};

std::vector<SQLSMALLINT> AllChar(const Mix& mix) {
    return std::vector<SQLSMALLINT>(mix.natural.size(), SQL_C_CHAR);
}

// Executes the mix's SELECT and fetches its first row, which brings the whole table into the
// row buffer; then checks the reply holds every row by reading them all once.
bool PrepareRows(benchmark::State& state, Statement& stmt, const Mix& mix, RowsStart* start) {
    if (!stmt.Run(SelectOf(mix))) {
        state.SkipWithError("SELECT failed");
        return false;
    }
    if (SQLFetch(stmt.handle()) != SQL_SUCCESS || !FindRowsStart(stmt.record(), start)) {
        state.SkipWithError("first fetch failed");
        return false;
    }
    Rewind(stmt.record(), *start);
    int rows = 0;
    while (stmt.record()->RowsInBuf && SQLFetch(stmt.handle()) == SQL_SUCCESS) ++rows;
    if (rows != kTableRows) {
        state.SkipWithError("the fetch reply does not hold the whole table");
        return false;
    }
    state.counters["rows/reply"] = rows;
    return true;
}

// ---- the benchmarks ----

void FetchBound(benchmark::State& state, int level, const Mix& mix, bool natural) {
    Rig& rig = Rig::Get();
    if (!rig.error().empty()) return state.SkipWithError(rig.error().c_str());
    Statement stmt(rig.Hdbc(level));
    Bindings bindings(natural ? mix.natural : AllChar(mix));
    if (!bindings.BindAll(stmt.handle())) return state.SkipWithError("SQLBindCol failed");
    RowsStart start;
    if (!PrepareRows(state, stmt, mix, &start)) return;
    StmtRecord* record = stmt.record();
    SQLHSTMT hstmt = stmt.handle();
    uint64_t rows = 0;
    AllocationWindow window;
    for (auto _ : state) {
        if (!record->RowsInBuf) Rewind(record, start);
        if (SQLFetch(hstmt) != SQL_SUCCESS) {
            state.SkipWithError("SQLFetch failed");
            break;
        }
        ++rows;
    }
    window.Report(state, rows);
}

void FetchGetData(benchmark::State& state, int level, const Mix& mix) {
    Rig& rig = Rig::Get();
    if (!rig.error().empty()) return state.SkipWithError(rig.error().c_str());
    Statement stmt(rig.Hdbc(level));
    Bindings bindings(mix.natural);
    RowsStart start;
    if (!PrepareRows(state, stmt, mix, &start)) return;
    StmtRecord* record = stmt.record();
    SQLHSTMT hstmt = stmt.handle();
    uint64_t rows = 0;
    AllocationWindow window;
    for (auto _ : state) {
        if (!record->RowsInBuf) Rewind(record, start);
        if (SQLFetch(hstmt) != SQL_SUCCESS || !bindings.GetAll(hstmt)) {
            state.SkipWithError("SQLFetch or SQLGetData failed");
            break;
        }
        ++rows;
    }
    window.Report(state, rows);
}

void ExtendedFetch(benchmark::State& state, const Mix& mix, SQLULEN rowset) {
    Rig& rig = Rig::Get();
    if (!rig.error().empty()) return state.SkipWithError(rig.error().c_str());
    Statement stmt(rig.Hdbc(27));
    SQLHSTMT hstmt = stmt.handle();
    Bindings bindings(mix.natural);
    if (SQLSetStmtOption(hstmt, SQL_ROWSET_SIZE, rowset) != SQL_SUCCESS || !bindings.BindAll(hstmt))
        return state.SkipWithError("rowset set-up failed");
    if (!stmt.Run(SelectOf(mix))) return state.SkipWithError("SELECT failed");
    std::array<SQLUSMALLINT, kMaxRowset> status{};
    SQLULEN fetched = 0;
    RowsStart start;
    if (SQLExtendedFetch(hstmt, SQL_FETCH_NEXT, 0, &fetched, status.data()) != SQL_SUCCESS ||
        fetched != rowset || !FindRowsStart(stmt.record(), &start) ||
        start.rows != static_cast<int32_t>(rowset))
        return state.SkipWithError("first SQLExtendedFetch failed");
    StmtRecord* record = stmt.record();
    uint64_t rows = 0;
    AllocationWindow window;
    for (auto _ : state) {
        // Each call takes the whole reply: its rowset is the reply.
        Rewind(record, start);
        if (SQLExtendedFetch(hstmt, SQL_FETCH_NEXT, 0, &fetched, status.data()) != SQL_SUCCESS ||
            fetched != rowset) {
            state.SkipWithError("SQLExtendedFetch failed");
            break;
        }
        rows += fetched;
    }
    window.Report(state, rows);
    state.counters["rowset"] = static_cast<double>(rowset);
}

// The same fetch with its requests: a reply of kFetchBatch rows per request, and a new
// execution (not timed) at the end of the result.
void FetchThroughHost(benchmark::State& state, int level, const Mix& mix) {
    Rig& rig = Rig::Get();
    if (!rig.error().empty()) return state.SkipWithError(rig.error().c_str());
    Statement stmt(rig.Hdbc(level));
    SQLHSTMT hstmt = stmt.handle();
    Bindings bindings(mix.natural);
    if (!bindings.BindAll(hstmt)) return state.SkipWithError("SQLBindCol failed");
    if (!stmt.Run(SelectOf(mix))) return state.SkipWithError("SELECT failed");
    uint64_t rows = 0;
    AllocationWindow window;
    for (auto _ : state) {
        SQLRETURN rc = SQLFetch(hstmt);
        if (rc == SQL_NO_DATA_FOUND) {
            state.PauseTiming();
            counting.store(false);
            bool again = SQLFreeStmt(hstmt, SQL_CLOSE) == SQL_SUCCESS && stmt.Run(SelectOf(mix));
            counting.store(true);
            state.ResumeTiming();
            rc = again ? SQLFetch(hstmt) : SQL_ERROR;
        }
        if (rc != SQL_SUCCESS) {
            state.SkipWithError("SQLFetch failed");
            break;
        }
        ++rows;
    }
    window.Report(state, rows);
}

struct Form {
    const char* name;
    int level;
};
constexpr Form kForms[] = {{"text25", 25}, {"counted27", 27}};

void RegisterAll() {
    for (const Form& form : kForms)
        for (const Mix& mix : kMixes)
            for (bool natural : {false, true}) {
                std::string name = std::string("Fetch/") + form.name + "/" + mix.name +
                                   (natural ? "/natural" : "/char");
                benchmark::RegisterBenchmark(name.c_str(), FetchBound, form.level, mix, natural);
            }
    for (const Form& form : kForms)
        for (const Mix& mix : kMixes) {
            std::string name = std::string("GetData/") + form.name + "/" + mix.name + "/natural";
            benchmark::RegisterBenchmark(name.c_str(), FetchGetData, form.level, mix);
        }
    for (const Mix& mix : kMixes)
        for (SQLULEN rowset : {1, 10, 100}) {
            std::string name = std::string("ExtendedFetch/counted27/") + mix.name +
                               "/rowset:" + std::to_string(rowset);
            benchmark::RegisterBenchmark(name.c_str(), ExtendedFetch, mix, rowset);
        }
    for (const Form& form : kForms) {
        std::string name = std::string("FetchThroughHost/") + form.name + "/mixed/natural";
        // The host works in its own process: only the wall clock sees its time.
        benchmark::RegisterBenchmark(name.c_str(), FetchThroughHost, form.level, kMixes[2])
            ->UseRealTime();
    }
}

// A zero is worth reporting only if the counters see allocations made on purpose.
bool CountersWork() {
    uint64_t heap = heapCalls.load();
    uint64_t process = processCalls.load();
    counting.store(true);
    GlobalFreeMem(GlobalAllocZero(16));
    auto owned = std::make_unique<int>(1);
    benchmark::DoNotOptimize(owned.get());
    // Through a volatile pointer, so the pair is neither elided nor split.
    static void* volatile raw = nullptr;
    raw = std::malloc(8);
    std::free(raw);
    counting.store(false);
    // The heap's block comes from calloc: three calls of the process in all.
    return heapCalls.load() == heap + 1 &&
           (!VELM_BENCH_COUNT_PROCESS || processCalls.load() == process + 3);
}

}  // namespace

int main(int argc, char** argv) {
    if (!CountersWork()) {
        std::fprintf(stderr, "bench_fetch: the allocation counters do not see allocations\n");
        return 1;
    }
    RegisterAll();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
