// The driver's start-up and shut-down: the trace object, the thread slot, the per-thread
// blocks, and the detail lines that report them.
#include "driver/common/process_state.h"
#include "driver/common/thread_block.h"
#include "driver/common/trace.h"
#include "driver/dllmain.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <thread>

using testsupport::ReadFile;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

class DllMainTest : public ::testing::Test {
protected:
    // Points the trace at a log file inside the test's own directory, which the tests read back.
    void SetUp() override {
        WriteFile(dir / "velmsql.ini", "[QVLSQL32.DLL]\nLogFile=" + log + "\n");
    }
    // Clears injected faults so that a failing test cannot leave the next one without a thread
    // slot.
    void TearDown() override { SetThreadSlotFaults(false, false); }

    // This value appears in the log lines as hInst=0x1234.
    HINSTANCE module = reinterpret_cast<HINSTANCE>(0x1234);
    TempDir dir;
    // Declared after dir, so the directory exists when the variable is set.
    ScopedEnv config{"VELMSQL_CONFIG_DIR", dir.path().string()};
    std::string log = dir / "velm.log";
};

TEST_F(DllMainTest, AttachAndDetachReportThreadsAndWriteStartAndStopLines) {
    ASSERT_TRUE(DllMain(module, DLL_PROCESS_ATTACH, nullptr));
    EXPECT_EQ(hInst, module);
    EXPECT_EQ(AttachCount, 1);
    ASSERT_NE(LoadThreadBlock(), nullptr);
    // Set on the main thread only, to show that the worker's block is a separate one.
    LoadThreadBlock()->Depth = 3;

    // A thread has no attach event: its block comes with its first trace call, and its
    // exit frees it.
    std::thread([] {
        TraceMsg("worker");
        EXPECT_EQ(AttachCount, 2);
        // A fresh block starts at depth 0, not at the main thread's 3.
        EXPECT_EQ(GetThreadBlock()->Depth, 0);
    }).join();
    // The worker's exit lowered the count again.
    EXPECT_EQ(AttachCount, 1);

    EXPECT_TRUE(DllMain(module, DLL_PROCESS_DETACH, nullptr));
    EXPECT_EQ(AttachCount, 0);
    EXPECT_FALSE(HasThreadSlot());

    std::string text = ReadFile(log);
    const char* inOrder[] = {"Start tracing '",
                             "DllMain: Process_Attach hInst=0x1234 AttachCount=1 TlsIndex=",
                             "DllMain: Thread_Attach hInst=0x1234 AttachCount=2 TlsIndex=",
                             "worker",
                             "DllMain: Thread_Detach hInst=0x1234 AttachCount=1 TlsIndex=",
                             "DllMain: Process_Detach hInst=0x1234 AttachCount=0 TlsIndex=",
                             "Stop tracing '"};
    // Each piece is searched for from where the previous one was found, so the pieces must appear
    // in this order.
    size_t at = 0;
    for (const char* piece : inOrder) {
        size_t found = text.find(piece, at);
        ASSERT_NE(found, std::string::npos) << piece << "\n" << text;
        at = found;
    }
}

TEST_F(DllMainTest, AttachFailsWithoutAThreadSlotAndSaysWhy) {
    struct Case {
        bool failAlloc;
        bool failStore;
        const char* line;
    };
    for (Case c : {Case{true, false, "ProcessAttach: TlsAlloc error"},
                   Case{false, true, "ProcessAttach: TlsSetValue error"}}) {
        // One case fails allocating the slot and the other fails storing into it.
        SetThreadSlotFaults(c.failAlloc, c.failStore);
        EXPECT_FALSE(DllMain(module, DLL_PROCESS_ATTACH, nullptr));
        SetThreadSlotFaults(false, false);
        // The loader still ends the library with a process detach.
        EXPECT_TRUE(DllMain(module, DLL_PROCESS_DETACH, nullptr));
        std::string text = ReadFile(log);
        EXPECT_NE(text.find(c.line), std::string::npos) << text;
        EXPECT_NE(text.find("Stop tracing"), std::string::npos);
    }
}

TEST_F(DllMainTest, XaModeStartsOffAtEveryLoad) {
    // Set before the load to show that attach clears it.
    XaConnection = 1;
    ASSERT_TRUE(DllMain(module, DLL_PROCESS_ATTACH, nullptr));
    EXPECT_EQ(XaConnection, 0);
    DllMain(module, DLL_PROCESS_DETACH, nullptr);
}

}  // namespace
