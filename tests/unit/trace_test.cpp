// The trace log's exact lines, settings and rotation, with a fixed clock, process and thread.
#include "driver/common/process_state.h"
#include "driver/common/thread_block.h"
#include "driver/common/trace.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// The fixed clock reads this value. Every test that changes it must set it back to 0, because
// kStamp, kStart and kStop assume January.
int FixedMonth = 0;  // January

// tm_year counts from 1900 and tm_mon from 0, so these fields print as "2024/01/05" and
// "09:05:07".
void FixedTime(struct tm* out) {
    *out = {};
    out->tm_year = 2024 - 1900;
    out->tm_mon = FixedMonth;
    out->tm_mday = 5;
    out->tm_hour = 9;
    out->tm_min = 5;
    out->tm_sec = 7;
}
long FixedPid() { return 42; }
long FixedTid() { return 7; }
const char* FixedProgram() { return "prog"; }
// These are the clock, process id, thread id and program name the trace uses in place of the real
// ones, so every line prefix can be compared exactly.
const TraceSource kFixed = {FixedTime, FixedPid, FixedTid, FixedProgram};

// The pid 42 and tid 7 are padded to four digits. A leading '>' marks a line written outside XA
// mode.
const std::string kStamp = ">09:05:07 P0042 T0007 ";
const std::string kStart = "\n" + kStamp + "2024/01/05. Start tracing 'prog'\n";
const std::string kStop = kStamp + "2024/01/05. Stop tracing 'prog'\n";

class TraceTest : public ::testing::Test {
protected:
    // The source is set before anything creates a trace. The slot lets TraceEnter and TraceLeave
    // keep a per-thread depth.
    void SetUp() override {
        SetTraceSource(&kFixed);
        ASSERT_TRUE(AllocThreadSlot(nullptr));
    }
    // The trace is deleted, which writes its stop line, before the thread block and slot go.
    // XaConnection is a process-wide value that one test sets, so it is cleared here.
    void TearDown() override {
        DeleteTrace();
        FreeThreadBlock();
        FreeThreadSlot();
        SetTraceSource(nullptr);
        XaConnection = 0;
    }

    // velmsql.ini with the log in the temporary folder plus the given extra lines.
    void Configure(const std::string& driverKeys, const std::string& optionKeys = "") {
        // The trace finds this file through the config-folder variable that `config` sets.
        // driverKeys follow LogFile in the driver section; optionKeys go under [Options].
        WriteFile(dir / "velmsql.ini", "[QVLSQL32.DLL]\nLogFile=" + log + "\n" + driverKeys +
                                           "\n[Options]\n" + optionKeys + "\n");
    }
    // DeleteTrace writes the stop line and closes the log, so the file is read only afterwards.
    std::string Finish() {
        DeleteTrace();
        return ReadFile(log);
    }

    // Members are built in declaration order, so dir must come before config and log, which both
    // use its path.
    TempDir dir;
    ScopedEnv config{"VELMSQL_CONFIG_DIR", dir.path().string()};
    std::string log = dir / "velm.log";
};

// Without extra keys the level is 5 and the detail flag is 1. TraceEnter indents before writing
// and TraceLeave writes before outdenting, so the call line, the detail line and the leave line
// each carry one blank. "(nil)" is how the C library prints a null %p.
TEST_F(TraceTest, StartCallAndStopLinesHaveTheExactFormat) {
    Configure("");
    CreateTrace();
    EXPECT_EQ(TraceLevel, 5);
    EXPECT_EQ(TraceDetail, 1);
    TraceMsg("X");
    TraceEnter("SQLAllocEnv: phenv=%p", nullptr);
    TraceMsg("detail %d", 1);
    TraceLeave("SQLAllocEnv (%d)", 0);
    TraceMsg("back");
    EXPECT_EQ(Finish(), kStart + kStamp + "X\n" + kStamp + " SQLAllocEnv: phenv=(nil)\n" + kStamp +
                            " detail 1\n" + kStamp + " SQLAllocEnv (0)\n" + kStamp + "back\n" +
                            kStop);
}

// The months 0 and 11 must appear as 01 and 12. FixedMonth is set back before the check, so a
// failure cannot leave December for later tests.
TEST_F(TraceTest, MonthIsOneBasedAndZeroPadded) {
    for (int month : {0, 11}) {
        FixedMonth = month;
        Configure("");
        CreateTrace();
        std::string text = Finish();
        FixedMonth = 0;
        EXPECT_NE(text.find(month == 0 ? "2024/01/05. Start" : "2024/12/05. Start"),
                  std::string::npos)
            << text;
    }
}

// Eleven enters print "e10" at depth 11, yet it gets only ten blanks, and no line gets eleven. The
// thirteen leaves outnumber the enters by two, and "top" still comes out with no blanks.
TEST_F(TraceTest, IndentationStopsAtTenBlanksAndNeverGoesNegative) {
    Configure("");
    CreateTrace();
    for (int i = 0; i < 11; ++i) TraceEnter("e%d", i);
    TraceMsg("deep");
    for (int i = 0; i < 13; ++i) TraceLeave("l");
    TraceMsg("top");
    std::string text = Finish();
    EXPECT_NE(text.find(kStamp + std::string(10, ' ') + "e10\n"), std::string::npos);
    EXPECT_NE(text.find(kStamp + std::string(10, ' ') + "deep\n"), std::string::npos);
    EXPECT_NE(text.find(kStamp + "top\n"), std::string::npos);
    EXPECT_EQ(text.find(kStamp + std::string(11, ' ')), std::string::npos);
}

// Two indents give "  two". The third outdent, from depth 0, does not keep "zero" from being
// written flush.
TEST_F(TraceTest, IndentAndOutdentMoveTheDepthWithoutWriting) {
    Configure("");
    CreateTrace();
    TraceIndent();
    TraceIndent();
    TraceMsg("two");
    TraceOutdent();
    TraceOutdent();
    TraceOutdent();
    TraceMsg("zero");
    EXPECT_EQ(Finish(), kStart + kStamp + "  two\n" + kStamp + "zero\n" + kStop);
}

// The start line was written before XaConnection was set and keeps '>'. Every later line, the stop
// line included, starts with '#'.
TEST_F(TraceTest, XaModeMarksEveryLineWithHash) {
    Configure("");
    CreateTrace();
    XaConnection = 1;
    TraceMsg("xa");
    EXPECT_EQ(
        Finish(),
        kStart +
            "#09:05:07 P0042 T0007 xa\n#09:05:07 P0042 T0007 2024/01/05. Stop tracing 'prog'\n");
}

TEST_F(TraceTest, LongLinesAreCutToTheLineBuffer) {
    Configure("");
    CreateTrace();
    TraceEnter("%s", std::string(3000, 'a').c_str());
    std::string text = Finish();
    // TraceEnter writes at depth 1, so the long line is found as the stamp, one blank and then
    // 'a'.
    size_t at = text.find(kStamp + " a");
    ASSERT_NE(at, std::string::npos);
    size_t end = text.find('\n', at);
    // one blank of depth, then the text cut so that it, its line end and a NUL fit 1024 bytes
    EXPECT_EQ(end - at - kStamp.size(), 1u + 1022u - 1u);
}

// A dump writes a blank line and then rows of 16 bytes, with no stamp: text, " ----- ", then hex.
// Bytes 0x01, 0x7F and 0x80 show as '.', while the blank and '~' show as themselves. The 21 bytes
// make one full row and a row of 5, padded with 11 blanks to 16 columns. A zero-length dump writes
// only its blank line.
TEST_F(TraceTest, DumpRowsShowTextAndHexWithoutTimePrefix) {
    Configure("");
    CreateTrace();
    std::string bytes = "ABCDEFGHIJKLMNOP";
    bytes += std::string("\x01\x7f\x80 ~", 5);
    TraceDump(bytes.data(), static_cast<int32_t>(bytes.size()));
    TraceDump("", 0);
    TraceDump(bytes.data(), 16);
    std::string rowA = "ABCDEFGHIJKLMNOP ----- 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50\n";
    std::string rowB = "... ~" + std::string(11, ' ') + " ----- 01 7F 80 20 7E\n";
    EXPECT_EQ(Finish(), kStart + "\n" + rowA + rowB + "\n" + "\n" + rowA + kStop);
}

// 1603 bytes make 100 full rows and one row of 3, so 101 separators. The 'z' text can never
// contain " -----".
TEST_F(TraceTest, DumpOfManyRowsKeepsEveryRow) {
    Configure("");
    CreateTrace();
    std::string bytes(16 * 100 + 3, 'z');
    TraceDump(bytes.data(), static_cast<int32_t>(bytes.size()));
    std::string text = Finish();
    size_t rows = 0;
    for (size_t at = text.find(" -----"); at != std::string::npos; at = text.find(" -----", at + 1))
        ++rows;
    EXPECT_EQ(rows, 101u);
}

// Only flag values with the 2 bit set (2 and 3) write lock lines. 0 and 1 write none.
TEST_F(TraceTest, LockLinesOnlyWithTraceFlagsBitOne) {
    for (int flags : {0, 1, 2, 3}) {
        Configure("TraceFlags=" + std::to_string(flags));
        CreateTrace();
        TraceLockEnter("SQLFetch");
        TraceLockLeave("SQLFetch");
        std::string text = Finish();
        bool expected = flags & 2;
        EXPECT_EQ(text.find(kStamp + "CS_ENTER_(SQLFetch)\n" + kStamp + "CS_LEAVE_(SQLFetch)\n") !=
                      std::string::npos,
                  expected)
            << "TraceFlags=" << flags;
    }
}

// Each case deletes the trace so that the next CreateTrace reads the file again. The level is
// copied as it is, and the detail flag is 1 only from level 5 up.
TEST_F(TraceTest, LogLevelDecidesTheCachedFlags) {
    struct Case {
        int level;
        int traceLevel;
        int detail;
    };
    for (Case c : {Case{2, 2, 0}, Case{3, 3, 0}, Case{4, 4, 0}, Case{5, 5, 1}, Case{9, 9, 1}}) {
        Configure("LogLevel=" + std::to_string(c.level));
        CreateTrace();
        EXPECT_EQ(TraceLevel, c.traceLevel) << c.level;
        EXPECT_EQ(TraceDetail, c.detail) << c.level;
        DeleteTrace();
    }
}

// SQLErrors=1 turns everything off, including the lock flag that TraceFlags=2 would set, and the
// log file is never made.
TEST_F(TraceTest, SQLErrorsOrNoLogFileMeanNoLogAtAll) {
    Configure("SQLErrors=1\nTraceFlags=2");
    CreateTrace();
    EXPECT_EQ(TraceLevel, 0);
    EXPECT_EQ(TraceLockFlag, 0);
    EXPECT_STREQ(TraceLogFile(), "");
    Finish();
    EXPECT_FALSE(FileExists(log));

    // Without a LogFile key, LogLevel=5 still leaves tracing off.
    WriteFile(dir / "velmsql.ini", "[QVLSQL32.DLL]\nLogLevel=5\n");
    CreateTrace();
    EXPECT_EQ(TraceLevel, 0);
    DeleteTrace();
}

// With no settings file at all, ColOverflow answers 2 both with and without a trace object.
TEST_F(TraceTest, MissingSettingsFileMeansNoLogAndDefaultColOverflow) {
    CreateTrace();
    EXPECT_EQ(TraceLevel, 0);
    EXPECT_EQ(TraceColOverflow(), 2);
    DeleteTrace();
    EXPECT_EQ(TraceColOverflow(), 2);
}

TEST_F(TraceTest, ColOverflowIsReadWhetherOrNotTracing) {
    // SQLErrors=1 stops tracing but not the reading of ColOverflow.
    WriteFile(dir / "velmsql.ini", "[QVLSQL32.DLL]\nColOverflow=1\nSQLErrors=1\n");
    CreateTrace();
    EXPECT_EQ(TraceColOverflow(), 1);
    DeleteTrace();
    // without a trace object the setting is still honoured
    EXPECT_EQ(TraceColOverflow(), 1);
}

// When the option is absent the old log is cleared. With ClearLogFile=0 the old line stays at the
// front and the new lines follow it. The start line is written either way.
TEST_F(TraceTest, ClearLogFileDecidesWhetherTheOldLogSurvives) {
    for (int clear : {1, 0}) {
        WriteFile(log, "old line\n");
        Configure("", clear ? "" : "ClearLogFile=0");
        CreateTrace();
        std::string text = Finish();
        EXPECT_EQ(text.rfind("old line\n", 0) == 0, clear == 0) << "ClearLogFile=" << clear;
        EXPECT_NE(text.find("Start tracing"), std::string::npos);
    }
}

// The log is rotated when its size reaches LogFileSize in units of 1024 bytes. 0, a negative value
// or no key gives 1048576. The backup swaps the extension for ".bak", "velm.BAK" becomes
// "velm.old", and a name without an extension gets ".bak" added. The dot in "dir.d" is not taken
// as an extension.
TEST_F(TraceTest, RotationAtTheSizeLimit) {
    struct Case {
        std::string logName;
        std::string backupName;
        std::string sizeKey;  // LogFileSize value, empty for the default
        size_t limit;
    };
    const Case cases[] = {
        {"velm.log", "velm.bak", "1", 1024},    {"velm.BAK", "velm.old", "1", 1024},
        {"velm", "velm.bak", "1", 1024},        {"dir.d/velm", "dir.d/velm.bak", "1", 1024},
        {"velm.log", "velm.bak", "0", 1048576}, {"velm.log", "velm.bak", "-5", 1048576},
        {"velm.log", "velm.bak", "", 1048576},
    };
    std::filesystem::create_directory(dir.path() / "dir.d");
    for (const Case& c : cases) {
        // Each limit is tried one byte under it, where the log is kept, and exactly at it, where
        // the log is rotated.
        for (size_t size : {c.limit - 1, c.limit}) {
            std::string logPath = dir / c.logName;
            std::string backup = dir / c.backupName;
            // A backup left by an earlier round would make FileExists meaningless.
            std::filesystem::remove(backup);
            WriteFile(logPath, std::string(size, 'x'));
            WriteFile(dir / "velmsql.ini",
                      "[QVLSQL32.DLL]\nLogFile=" + logPath + "\n[Options]\nClearLogFile=0\n" +
                          (c.sizeKey.empty() ? "" : "LogFileSize=" + c.sizeKey + "\n"));
            CreateTrace();
            DeleteTrace();
            bool rotated = size >= c.limit;
            EXPECT_EQ(FileExists(backup), rotated) << c.logName << " size " << size;
            if (rotated) {
                EXPECT_EQ(ReadFile(backup).size(), size);
            }
            // The log still starts with the old bytes only when it was not rotated, since
            // ClearLogFile=0 keeps them.
            EXPECT_EQ(ReadFile(logPath).rfind(std::string(size, 'x'), 0) == 0, !rotated);
            std::filesystem::remove(logPath);
        }
    }
}

// With clearing on, a rotation leaves no backup, not even the older one, and the log holds only
// the start and stop lines.
TEST_F(TraceTest, RotationBackupIsDeletedWhenClearLogFileIsSet) {
    WriteFile(log, std::string(2048, 'x'));
    WriteFile(dir / "velm.bak", "older backup");
    Configure("", "LogFileSize=1");
    CreateTrace();
    EXPECT_FALSE(FileExists(dir / "velm.bak"));
    EXPECT_EQ(Finish(), kStart + kStop);
}

// The trigger key makes CreateTrace leave the level at 0 but arm the trigger. A statement
// containing ORDERS sets level 5 and writes a "Start tracing StmtTrigger" line. Any other
// statement sets the level back to 0, so "before", "still off" and "off again" never reach the
// log.
TEST_F(TraceTest, StatementTriggerArmsAndDisarms) {
    Configure("StmtTrigger=ORDERS");
    CreateTrace();
    EXPECT_EQ(TraceLevel, 0);
    EXPECT_EQ(TraceTriggerFlag, 1);
    TraceMsg("before");
    TraceStmtTrigger("SELECT * FROM CUSTOMERS");
    TraceMsg("still off");
    TraceStmtTrigger("SELECT * FROM ORDERS");
    EXPECT_EQ(TraceLevel, 5);
    TraceMsg("on");
    TraceStmtTrigger("select * from orders");  // case-sensitive: no match
    EXPECT_EQ(TraceLevel, 0);
    TraceMsg("off again");
    TraceStmtTrigger("DELETE FROM ORDERS");
    TraceMsg("on again");
    std::string trigger = "\n" + kStamp + "Start tracing StmtTrigger='ORDERS'\n";
    EXPECT_EQ(Finish(), trigger + kStamp + "on\n" + trigger + kStamp + "on again\n" + kStop);
}

// One thread's statements switch tracing on and off while others write lines and ask for the
// log's name (the column-overflow question names it): the name is the log or nothing, and
// every line written is whole.
TEST_F(TraceTest, StatementTriggerSwitchingWhileOtherThreadsTrace) {
    Configure("StmtTrigger=ORDERS");
    CreateTrace();
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            while (!done.load()) {
                std::string name = TraceLogFile();
                EXPECT_TRUE(name.empty() || name == log) << name;
                TraceMsg("thread %d payload", t);
            }
        });
    }
    // An odd i matches, so the last statement (i = 299) leaves tracing on, and the stop line is
    // written.
    for (int i = 0; i < 300; ++i)
        TraceStmtTrigger(i % 2 ? "SELECT * FROM ORDERS" : "SELECT * FROM CUSTOMERS");
    done = true;
    for (auto& th : threads) th.join();
    std::istringstream in(Finish());
    // getline drops the newline, which is why kStop is compared without it. A thread line must
    // keep its " payload" tail, so no line was cut or mixed with another.
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        EXPECT_TRUE(line.rfind(kStamp + "thread ", 0) == 0 ||
                    line == kStamp + "Start tracing StmtTrigger='ORDERS'" ||
                    line == kStop.substr(0, kStop.size() - 1))
            << line;
        if (line.find("thread ") != std::string::npos) {
            EXPECT_EQ(line.substr(line.size() - 8), " payload") << line;
        }
    }
}

TEST_F(TraceTest, KeepOpenFlagWritesTheSameLines) {
    // Any difference that TraceFlags=1 makes is invisible in the log. The "ab" dump is padded with
    // 14 blanks to 16 columns.
    Configure("TraceFlags=1");
    CreateTrace();
    TraceMsg("one");
    TraceDump("ab", 2);
    TraceMsg("two");
    EXPECT_EQ(Finish(), kStart + kStamp + "one\n\nab" + std::string(14, ' ') + " ----- 61 62\n" +
                            kStamp + "two\n" + kStop);
}

TEST_F(TraceTest, UnopenableLogDropsEveryLineQuietly) {
    std::string missing = dir / "no/such/folder/velm.log";
    WriteFile(dir / "velmsql.ini", "[QVLSQL32.DLL]\nLogFile=" + missing + "\n");
    CreateTrace();
    EXPECT_EQ(TraceLevel, 5);  // tracing is on; the file just cannot be written
    TraceMsg("lost");
    TraceDump("x", 1);
    // a failed open is final for the process, even once the folder exists
    std::filesystem::create_directories(dir / "no/such/folder");
    TraceMsg("still lost");
    DeleteTrace();
    // The file never appears, so no later line retried the open.
    EXPECT_FALSE(FileExists(missing));
}

// 8 threads write 200 lines each, 1600 in all. A line broken by another thread's write would lose
// its stamp, its " payload" end or the count.
TEST_F(TraceTest, LinesOfManyThreadsNeverInterleave) {
    Configure("");
    CreateTrace();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) TraceMsg("thread %d line %d %s", t, i, "payload");
        });
    for (auto& th : threads) th.join();
    std::string text = Finish();
    size_t lines = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.find(" line ") == std::string::npos) continue;
        ++lines;
        EXPECT_EQ(line.rfind(kStamp + "thread ", 0), 0u) << line;
        EXPECT_EQ(line.substr(line.size() - 8), " payload") << line;
    }
    EXPECT_EQ(lines, 1600u);
}

// lstat gives a link's own mode, not its target's. If it fails, st stays zeroed, a mode that
// matches no file type.
mode_t ModeOf(const std::string& path) {
    struct stat st = {};
    lstat(path.c_str(), &st);
    return st.st_mode;
}

// The target's content and mode must stay as they were whether the old log is kept or cleared.
TEST_F(TraceTest, LinkAtTheLogPathIsNeverFollowed) {
    const std::string target = dir / "someones.file";
    for (int clear : {0, 1}) {
        WriteFile(target, "not a log\n");
        chmod(target.c_str(), 0644);
        std::filesystem::remove(log);
        std::filesystem::create_symlink(target, log);
        Configure("", "ClearLogFile=" + std::to_string(clear));
        // This sentinel is checked after DeleteTrace: refusing the link must leave errno as it
        // found it.
        errno = 1234;
        CreateTrace();
        TraceMsg("SELECT secret FROM t");
        DeleteTrace();
        EXPECT_EQ(errno, 1234) << "ClearLogFile=" << clear;
        EXPECT_EQ(ReadFile(target), "not a log\n") << "ClearLogFile=" << clear;
        EXPECT_EQ(ModeOf(target) & 07777, 0644u) << "ClearLogFile=" << clear;
        // kept, the link stays as it was; cleared, it is deleted like any old log and a
        // private log of the driver's own takes its place
        EXPECT_EQ(S_ISLNK(ModeOf(log)), clear == 0) << "ClearLogFile=" << clear;
    }
}

// A hard link is a regular file to fstat: a second name of another file is refused as well.
TEST_F(TraceTest, HardLinkAtTheLogPathIsNotWritten) {
    const std::string target = dir / "someones.file";
    WriteFile(target, "not a log\n");
    chmod(target.c_str(), 0644);
    std::filesystem::remove(log);
    std::filesystem::create_hard_link(target, log);
    Configure("", "ClearLogFile=0");
    CreateTrace();
    TraceMsg("SELECT secret FROM t");
    DeleteTrace();
    // Neither the content nor the mode of the file behind the second name has changed.
    EXPECT_EQ(ReadFile(target), "not a log\n");
    EXPECT_EQ(ModeOf(target) & 07777, 0644u);
}

// A FIFO at the log path: start-up must not wait for a reader, and a reader gets nothing.
TEST_F(TraceTest, FifoAtTheLogPathNeitherHoldsUpStartUpNorReceivesLines) {
    ASSERT_EQ(mkfifo(log.c_str(), 0600), 0);
    Configure("", "ClearLogFile=0");
    for (bool reader : {false, true}) {
        // The second round opens a non-blocking reader first, so a write end could be opened. The
        // check below then shows that no line was sent.
        int in = reader ? open(log.c_str(), O_RDONLY | O_NONBLOCK) : -1;
        auto started = std::async(std::launch::async, [] {
            CreateTrace();
            TraceMsg("SELECT secret FROM t");
        });
        // Five seconds is the limit before start-up counts as stuck.
        if (started.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            ADD_FAILURE() << "start-up still waiting on the FIFO";
            // a reader lets the blocked open() return, so the test can end
            if (in < 0) in = open(log.c_str(), O_RDONLY | O_NONBLOCK);
        }
        started.wait();
        DeleteTrace();
        if (in >= 0) {
            char byte;
            // A result of 0 or -1 both mean no byte arrived.
            EXPECT_LE(read(in, &byte, 1), 0) << "a line reached the FIFO";
            close(in);
        }
    }
    // With ClearLogFile=0 the FIFO itself is neither removed nor replaced.
    EXPECT_TRUE(S_ISFIFO(ModeOf(log)));
}

TEST_F(TraceTest, LogIsPrivateWhateverModeItWasLeftWith) {
    // A kept log ends up 0600 whatever mode it had, and the new line is still appended to it.
    for (mode_t mode : {0644, 0666}) {
        WriteFile(log, "old line\n");
        chmod(log.c_str(), mode);
        Configure("", "ClearLogFile=0");
        CreateTrace();
        TraceMsg("SELECT secret FROM t");
        std::string text = Finish();
        EXPECT_EQ(ModeOf(log) & 07777, 0600u) << std::oct << mode;
        EXPECT_NE(text.find("SELECT secret FROM t"), std::string::npos) << std::oct << mode;
    }
    // a new log too, whatever the process's umask
    std::filesystem::remove(log);
    // A umask of 0 masks nothing, yet the new log must still come out 0600.
    mode_t old = umask(0);
    Configure("");
    CreateTrace();
    Finish();
    umask(old);
    EXPECT_EQ(ModeOf(log) & 07777, 0600u);
}

// When the backup name is a link, rotation must never write through it. Kept, the link is replaced
// by a regular file holding the old log; cleared, it is removed. The target stays as it was.
TEST_F(TraceTest, RotationNeverFollowsALink) {
    const std::string target = dir / "someones.file";
    const std::string backup = dir / "velm.bak";
    const std::string big(2048, 'x');
    for (int clear : {0, 1}) {
        // a link at the backup name: the rotation replaces (or removes) the link itself
        WriteFile(target, "keep me\n");
        WriteFile(log, big);
        std::filesystem::remove(backup);
        std::filesystem::create_symlink(target, backup);
        Configure("", "LogFileSize=1\nClearLogFile=" + std::to_string(clear));
        CreateTrace();
        DeleteTrace();
        EXPECT_EQ(ReadFile(target), "keep me\n") << "ClearLogFile=" << clear;
        if (clear) {
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(backup)));
        } else {
            EXPECT_TRUE(S_ISREG(ModeOf(backup)));
            EXPECT_EQ(ReadFile(backup), big);
        }
    }
    // a link at the log name to a file over the limit is not the log: not rotated, not written
    WriteFile(target, big);
    std::filesystem::remove(backup);
    std::filesystem::remove(log);
    std::filesystem::create_symlink(target, log);
    Configure("", "LogFileSize=1\nClearLogFile=0");
    CreateTrace();
    DeleteTrace();
    // The link stays and no backup appears, even though its 2048-byte target is over the 1024-byte
    // limit.
    EXPECT_TRUE(S_ISLNK(ModeOf(log)));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(backup)));
    EXPECT_EQ(ReadFile(target), big);
}

}  // namespace
