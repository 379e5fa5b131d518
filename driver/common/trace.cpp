#include "driver/common/trace.h"

#include "driver/common/process_state.h"
#include "driver/common/thread_block.h"
#include "platform/profile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

Trace* lpTrace = nullptr;
Relaxed<int32_t> TraceLevel{0};
Relaxed<int32_t> TraceDetail{0};
Relaxed<int32_t> TraceLockFlag{0};
Relaxed<int32_t> TraceTriggerFlag{0};

namespace {

constexpr int32_t kDefaultSizeLimit = 1048576;
constexpr int kTraceFlagKeepOpen = 1;
constexpr int kTraceFlagLocks = 2;

void SystemLocalTime(struct tm* out) {
    time_t now = time(nullptr);
    localtime_r(&now, out);
}
long SystemProcessId() { return static_cast<long>(getpid()); }
long SystemThreadId() { return static_cast<long>(gettid()); }
const char* SystemProgramName() { return program_invocation_short_name; }

constexpr TraceSource kSystemSource = {SystemLocalTime, SystemProcessId, SystemThreadId,
                                       SystemProgramName};
const TraceSource* Source = &kSystemSource;

void RefreshTraceFlags() {
    int32_t level = lpTrace ? lpTrace->GetLogLevel() : 0;
    TraceLevel = level;
    TraceDetail = level >= 5 ? 1 : 0;
    TraceLockFlag = lpTrace && lpTrace->TracesLocks() ? 1 : 0;
    TraceTriggerFlag = lpTrace && lpTrace->HasStmtTrigger() ? 1 : 0;
}

// The trace log must never change what the application sees, errno included.
class ErrnoKeeper {
public:
    ErrnoKeeper() : saved_(errno) {}
    ~ErrnoKeeper() { errno = saved_; }
    ErrnoKeeper(const ErrnoKeeper&) = delete;
    ErrnoKeeper& operator=(const ErrnoKeeper&) = delete;

private:
    int saved_;
};

// Opens the log for appending, or gives -1. The log holds statement texts and data, so it is
// written only when it is a private regular file: a link at the path is not followed (it
// could lead anywhere, say into a file of the user's), a file with a second name (a hard
// link) or of another owner is not written, a FIFO or device is not written (a
// FIFO without a reader would also hold the process in open(); O_NONBLOCK makes that fail at
// once, and regular files ignore the flag), and an existing log is made 0600 whatever mode
// it was left with. A log that cannot be made private is not used. O_APPEND: every write
// lands at the end even when other processes share the file.
int OpenLogFile(const char* path) {
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != geteuid() ||
        ((st.st_mode & 07777) != 0600 && fchmod(fd, 0600) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Copies a NUL-terminated setting into a fixed field.
void CopyField(char* field, size_t size, const char* value) {
    std::snprintf(field, size, "%s", value);
}

// The backup of a rotated log: its folder and base name with ".bak", or ".old" when the
// log's own extension is ".bak". Only the last path component has an extension, and a
// leading dot there names a hidden file rather than starting one.
std::string BackupName(const char* logFile) {
    std::string name(logFile);
    size_t base = name.rfind('/');
    base = base == std::string::npos ? 0 : base + 1;
    size_t dot = name.rfind('.');
    std::string ext;
    if (dot != std::string::npos && dot > base) {
        ext = name.substr(dot);
        name.resize(dot);
    }
    return name + (strcasecmp(ext.c_str(), ".bak") == 0 ? ".old" : ".bak");
}

void WriteIndented(int depth, const char* format, va_list args) {
    char line[kTraceLineSize];
    if (depth < 0 || depth > kMaxTraceDepth) depth = 0;
    std::memset(line, ' ', static_cast<size_t>(depth));
    // The text and its line end must fit the buffer with the NUL of the formatter.
    int room = kTraceLineSize - depth - 1;
    int n = std::vsnprintf(line + depth, static_cast<size_t>(room), format, args);
    if (n < 0) n = 0;
    if (n > room - 1) n = room - 1;
    line[depth + n] = '\n';
    if (lpTrace) lpTrace->WriteLine(std::string_view(line, static_cast<size_t>(depth + n + 1)));
}

// The thread's depth, put back into range when something left it outside.
ThreadTraceBlock* DepthBlock() {
    ThreadTraceBlock* block = GetThreadBlock();
    if (block && (block->Depth < 0 || block->Depth > kMaxTraceDepth)) block->Depth = 0;
    return block;
}

}  // namespace

Trace::Trace() {
    ErrnoKeeper keep;
    ReadSettings();
    WriteStartLine(nullptr);
}

Trace::~Trace() {
    std::lock_guard<std::recursive_mutex> lock(csTrace);
    if (!lpActiveLog) return;
    Open();
    if (streamState == StreamState::Open) {
        std::string line = TimeStamp();
        line += DateStamp();
        line += "Stop tracing '";
        line += Source->ProgramName();
        line += "'\n";
        WriteRaw(line);
    }
    if (LogStream >= 0) close(LogStream);
    LogStream = -1;
}

void Trace::Open() {
    if (streamState != StreamState::Closed || !lpActiveLog) return;
    ErrnoKeeper keep;
    LogStream = OpenLogFile(lpActiveLog);
    streamState = LogStream >= 0 ? StreamState::Open : StreamState::Failed;
}

void Trace::EndWrite() {
    if (streamState != StreamState::Open) return;
    if (nTraceFlags & kTraceFlagKeepOpen) return;  // each line went out in its own write()
    ErrnoKeeper keep;
    close(LogStream);
    LogStream = -1;
    streamState = StreamState::Closed;
}

void Trace::WriteRaw(std::string_view bytes) {
    if (streamState != StreamState::Open) return;
    ErrnoKeeper keep;
    while (!bytes.empty()) {
        ssize_t n = write(LogStream, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close(LogStream);
            LogStream = -1;
            streamState = StreamState::Failed;
            return;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

void Trace::WriteLine(std::string_view text) {
    std::lock_guard<std::recursive_mutex> lock(csTrace);
    Open();
    if (streamState != StreamState::Open) return;
    char line[96 + kTraceLineSize];
    const char* stamp = TimeStamp();
    size_t stampLen = std::strlen(stamp);
    if (text.size() > kTraceLineSize) text = text.substr(0, kTraceLineSize);
    std::memcpy(line, stamp, stampLen);
    std::memcpy(line + stampLen, text.data(), text.size());
    WriteRaw(std::string_view(line, stampLen + text.size()));
    EndWrite();
}

void Trace::WriteStartLine(const char* trigger) {
    std::lock_guard<std::recursive_mutex> lock(csTrace);
    if (!lpActiveLog) return;
    Open();
    std::string line = "\n";
    line += TimeStamp();
    if (trigger) {
        line += "Start tracing StmtTrigger='";
        line += trigger;
    } else {
        line += DateStamp();
        line += "Start tracing '";
        line += Source->ProgramName();
    }
    line += "'\n";
    WriteRaw(line);
    EndWrite();
}

void Trace::Dump(const void* buffer, int32_t length) {
    std::lock_guard<std::recursive_mutex> lock(csTrace);
    Open();
    if (streamState != StreamState::Open) return;
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    if (!bytes || length < 0) length = 0;

    // Rows are gathered into whole-line chunks so a long dump costs few writes.
    static constexpr char kHex[] = "0123456789ABCDEF";
    char chunk[4096];
    size_t used = 0;
    chunk[used++] = '\n';
    for (int32_t row = 0; row < length; row += 16) {
        int32_t count = length - row < 16 ? length - row : 16;
        if (used + 16 + 6 + 3 * 16 + 1 > sizeof chunk) {
            WriteRaw(std::string_view(chunk, used));
            used = 0;
        }
        for (int32_t i = 0; i < 16; ++i) {
            unsigned char c = i < count ? bytes[row + i] : ' ';
            // Printable means 0x20 to 0x7E, whatever locale the application has set.
            chunk[used++] = i < count && (c < 0x20 || c > 0x7E) ? '.' : static_cast<char>(c);
        }
        std::memcpy(chunk + used, " -----", 6);
        used += 6;
        for (int32_t i = 0; i < count; ++i) {
            unsigned char c = bytes[row + i];
            chunk[used++] = ' ';
            chunk[used++] = kHex[c >> 4];
            chunk[used++] = kHex[c & 15];
        }
        chunk[used++] = '\n';
    }
    WriteRaw(std::string_view(chunk, used));
    EndWrite();
}

// Only a log that is itself a regular file is rotated: lstat, so that a link at the path is
// neither measured by its target nor moved. unlink and rename act on the names themselves and
// never follow a link, so whatever sits at the backup name (a link included) is removed or
// replaced, and its target is never written or deleted.
void Trace::Rotate() {
    struct stat st;
    if (lstat(szLogFile, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < nSizeLimit) return;
    std::string backup = BackupName(szLogFile);
    if (backup.size() >= sizeof szBackupFile) return;
    unlink(backup.c_str());
    if (rename(szLogFile, backup.c_str()) != 0) return;
    CopyField(szBackupFile, sizeof szBackupFile, backup.c_str());
    lpBackupLog = szBackupFile;
}

void Trace::ReadSettings() {
    using platform::GetPrivateProfileInt;
    using platform::GetPrivateProfileString;
    lpActiveLog = lpBackupLog = lpSavedLog = lpTrigger = nullptr;
    nTraceFlags = GetPrivateProfileInt(kDriverSection, "TraceFlags", 0, kDriverIniFile);
    nSQLErrors = GetPrivateProfileInt(kDriverSection, "SQLErrors", 0, kDriverIniFile);
    nColOverflow = GetPrivateProfileInt(kDriverSection, "ColOverflow", 2, kDriverIniFile);
    GetPrivateProfileString(kDriverSection, "LogFile", "", szLogFile, sizeof szLogFile,
                            kDriverIniFile);
    nLogLevel = GetPrivateProfileInt(kDriverSection, "LogLevel", 5, kDriverIniFile);
    if (nSQLErrors != 0 || szLogFile[0] == '\0') return;

    lpActiveLog = szLogFile;
    int64_t limit = static_cast<int64_t>(GetPrivateProfileInt(kOptionsSection, "LogFileSize", 1024,
                                                              kDriverIniFile)) *
                    1024;
    nSizeLimit = limit <= 0 || limit > INT32_MAX ? (limit <= 0 ? kDefaultSizeLimit : INT32_MAX)
                                                 : static_cast<int32_t>(limit);
    Rotate();
    if (GetPrivateProfileInt(kOptionsSection, "ClearLogFile", 1, kDriverIniFile) != 0) {
        unlink(szLogFile);
        if (lpBackupLog) unlink(lpBackupLog);
    }

    GetPrivateProfileString(kDriverSection, "StmtTrigger", "", szStmtTrigger, sizeof szStmtTrigger,
                            kDriverIniFile);
    if (szStmtTrigger[0] != '\0') {
        lpTrigger = szStmtTrigger;
        lpSavedLog = szLogFile;
        lpActiveLog = nullptr;
    }
}

void Trace::CheckStmtTrigger(std::string_view statement) {
    std::lock_guard<std::recursive_mutex> lock(csTrace);
    if (!lpTrigger) return;
    if (statement.find(lpTrigger) == std::string_view::npos) {
        lpActiveLog = nullptr;
        RefreshTraceFlags();
        return;
    }
    lpActiveLog = lpSavedLog;
    RefreshTraceFlags();
    WriteStartLine(lpTrigger);
}

const char* Trace::TimeStamp() {
    static char stamp[80];
    struct tm now = {};
    Source->LocalTime(&now);
    std::snprintf(stamp, sizeof stamp, "%s%2.2d:%2.2d:%2.2d P%4.4ld T%4.4ld ",
                  XaConnection ? "#" : ">", now.tm_hour, now.tm_min, now.tm_sec,
                  Source->ProcessId(), Source->ThreadId());
    return stamp;
}

const char* Trace::DateStamp() {
    static char stamp[32];
    struct tm now = {};
    Source->LocalTime(&now);
    std::snprintf(stamp, sizeof stamp, "%4d/%02d/%02d. ", now.tm_year + 1900, now.tm_mon + 1,
                  now.tm_mday);
    return stamp;
}

// The statement trigger switches lpActiveLog under the trace lock while other threads trace,
// so whatever reads it takes the lock too.
bool Trace::IsTracing() const {
    std::lock_guard<std::recursive_mutex> lock(csTrace);
    return lpActiveLog != nullptr;
}
bool Trace::HasStmtTrigger() const { return lpTrigger != nullptr; }
bool Trace::TracesLocks() const {
    std::lock_guard<std::recursive_mutex> lock(csTrace);
    return lpActiveLog && (nTraceFlags & kTraceFlagLocks);
}
int32_t Trace::GetColOverflow() const { return nColOverflow; }
int32_t Trace::GetLogLevel() const {
    std::lock_guard<std::recursive_mutex> lock(csTrace);
    return lpActiveLog ? nLogLevel : 0;
}
const char* Trace::GetLogFile() const {
    std::lock_guard<std::recursive_mutex> lock(csTrace);
    return lpActiveLog ? lpActiveLog : "";
}

void CreateTrace() {
    // Without memory for the trace object nothing is traced: the flags stay 0.
    lpTrace = new (std::nothrow) Trace();
    RefreshTraceFlags();
}

void DeleteTrace() {
    Trace* trace = lpTrace;
    if (!trace) return;
    lpTrace = nullptr;
    RefreshTraceFlags();
    delete trace;
}

void TraceEnter(const char* format, ...) {
    ThreadTraceBlock* block = DepthBlock();
    int depth = 0;
    if (block) {
        if (block->Depth < kMaxTraceDepth) ++block->Depth;
        depth = block->Depth;
    }
    va_list args;
    va_start(args, format);
    WriteIndented(depth, format, args);
    va_end(args);
}

void TraceLeave(const char* format, ...) {
    ThreadTraceBlock* block = DepthBlock();
    va_list args;
    va_start(args, format);
    WriteIndented(block ? block->Depth : 0, format, args);
    va_end(args);
    if (block && block->Depth > 0) --block->Depth;
}

void TraceMsg(const char* format, ...) {
    ThreadTraceBlock* block = DepthBlock();
    va_list args;
    va_start(args, format);
    WriteIndented(block ? block->Depth : 0, format, args);
    va_end(args);
}

void TraceIndent() {
    ThreadTraceBlock* block = DepthBlock();
    if (block && block->Depth < kMaxTraceDepth) ++block->Depth;
}

void TraceOutdent() {
    ThreadTraceBlock* block = DepthBlock();
    if (block && block->Depth > 0) --block->Depth;
}

void TraceDump(const void* buffer, int32_t length) {
    if (lpTrace) lpTrace->Dump(buffer, length);
}

void TraceStmtTrigger(std::string_view statement) {
    if (lpTrace) lpTrace->CheckStmtTrigger(statement);
}

int32_t TraceColOverflow() {
    if (lpTrace) return lpTrace->GetColOverflow();
    return platform::GetPrivateProfileInt(kDriverSection, "ColOverflow", 2, kDriverIniFile);
}

int32_t IsTraceDetail() { return TraceDetail; }

const char* TraceLogFile() { return lpTrace ? lpTrace->GetLogFile() : ""; }

void SetTraceSource(const TraceSource* source) { Source = source ? source : &kSystemSource; }
