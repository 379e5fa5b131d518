// What a trace line costs: nothing measurable while tracing is off (one flag test), and one
// write() per line while on, with the file kept open or opened around every line.
#include "driver/common/thread_block.h"
#include "driver/common/trace.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// Makes one temporary folder per process on the first call and reuses it after that. Each call
// rewrites velmsql.ini there with the given TraceFlags, adds a LogFile line only when withLog is
// set, and points VELMSQL_CONFIG_DIR at the folder.
std::string MakeConfig(int traceFlags, bool withLog) {
    static std::string dir;
    if (dir.empty()) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "velmbench.XXXXXX").string();
        dir = mkdtemp(pattern.data());
    }
    // The ofstream is a temporary, so it is flushed and closed at the end of this statement,
    // before the variable is set and before the benchmark creates its trace.
    std::ofstream(dir + "/velmsql.ini") << "[QVLSQL32.DLL]\n"
                                        << (withLog ? "LogFile=" + dir + "/bench.log\n" : "")
                                        << "TraceFlags=" << traceFlags << "\n";
    setenv("VELMSQL_CONFIG_DIR", dir.c_str(), 1);
    return dir;
}

void TraceOff(benchmark::State& state) {
    MakeConfig(0, false);
    // Each traced benchmark writes its configuration first, then takes a thread slot and creates
    // the trace, and deletes the trace after the loop.
    AllocThreadSlot(nullptr);
    CreateTrace();
    for (auto _ : state) {
        // ClobberMemory acts as a compiler barrier, so TraceLevel is read again on every pass and
        // the test cannot be hoisted out of the loop.
        if (TraceLevel >= 4) TraceEnter("SQLFetch: hstmt=%p", static_cast<void*>(&state));
        benchmark::ClobberMemory();
    }
    DeleteTrace();
}
BENCHMARK(TraceOff);

void TraceLine(benchmark::State& state) {
    MakeConfig(static_cast<int>(state.range(0)), true);
    AllocThreadSlot(nullptr);
    CreateTrace();
    for (auto _ : state) {
        if (TraceLevel >= 4) TraceMsg("SQLFetch: hstmt=%p", static_cast<void*>(&state));
    }
    DeleteTrace();
}
// The argument goes into TraceFlags through state.range(0) and is reported under the name
// keepOpen, once as 1 and once as 0.
BENCHMARK(TraceLine)->Arg(1)->Arg(0)->ArgName("keepOpen");

void CutArgument(benchmark::State& state) {
    AllocThreadSlot(nullptr);
    // Cutting a 400-byte argument needs only a thread slot: there is no configuration and no
    // trace. DoNotOptimize keeps each result alive.
    std::string text(400, 'q');
    for (auto _ : state)
        benchmark::DoNotOptimize(TraceStr(text.data(), static_cast<int32_t>(text.size())));
}
BENCHMARK(CutArgument);

void DumpReply(benchmark::State& state) {
    MakeConfig(1, true);
    AllocThreadSlot(nullptr);
    CreateTrace();
    std::string reply(4000, 'r');
    // A 4000-byte reply is dumped on every pass, with TraceFlags=1 and a log file.
    for (auto _ : state) TraceDump(reply.data(), static_cast<int32_t>(reply.size()));
    DeleteTrace();
}
BENCHMARK(DumpReply);

}  // namespace

BENCHMARK_MAIN();
