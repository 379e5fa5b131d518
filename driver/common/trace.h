// The trace log: one process-wide Trace object that owns the log file and its settings
// (velmsql.ini, read once at load), and the free writers that format lines for it.
// Callers test the cached flags before they format anything.
#pragma once

#include "driver/common/relaxed.h"
#include "platform/wintypes.h"

#include <cstdint>
#include <ctime>
#include <mutex>
#include <string_view>

constexpr const char* kDriverIniFile = "velmsql.ini";
constexpr const char* kDriverSection = "QVLSQL32.DLL";
constexpr const char* kOptionsSection = "Options";
constexpr int kTraceLineSize = 1024;

class Trace {
public:
    Trace();
    virtual ~Trace();

    virtual void Open();
    virtual void EndWrite();
    virtual void Dump(const void* buffer, int32_t length);
    virtual void WriteLine(std::string_view text);
    virtual void ReadSettings();
    virtual void CheckStmtTrigger(std::string_view statement);
    virtual const char* TimeStamp();
    virtual const char* DateStamp();
    virtual bool IsTracing() const;
    virtual bool HasStmtTrigger() const;
    virtual bool TracesLocks() const;
    virtual int32_t GetColOverflow() const;
    virtual int32_t GetLogLevel() const;
    virtual const char* GetLogFile() const;

private:
    enum class StreamState { Closed, Open, Failed };

    void WriteRaw(std::string_view bytes);
    // The load's start line (trigger nullptr) or the start line of a matching statement.
    void WriteStartLine(const char* trigger);
    void Rotate();

    mutable std::recursive_mutex csTrace;
    int LogStream = -1;
    StreamState streamState = StreamState::Closed;
    char szLogFile[MAX_PATH] = {};
    char szBackupFile[MAX_PATH] = {};
    char szStmtTrigger[256] = {};
    const char* lpActiveLog = nullptr;
    const char* lpBackupLog = nullptr;
    const char* lpSavedLog = nullptr;
    const char* lpTrigger = nullptr;
    int32_t nSizeLimit = 0;
    int32_t nSQLErrors = 0;
    int32_t nColOverflow = 2;
    int32_t nTraceFlags = 0;
    int32_t nLogLevel = 5;
};

extern Trace* lpTrace;

// Cached flags: refreshed by CreateTrace and by the statement trigger, read without a lock.
extern Relaxed<int32_t> TraceLevel;        // LogLevel while tracing, else 0
extern Relaxed<int32_t> TraceDetail;       // TraceLevel is 5 or more
extern Relaxed<int32_t> TraceLockFlag;     // tracing and TraceFlags bit 1
extern Relaxed<int32_t> TraceTriggerFlag;  // a statement trigger is configured

void CreateTrace();
void DeleteTrace();

void TraceEnter(const char* format, ...) __attribute__((format(printf, 1, 2)));
void TraceLeave(const char* format, ...) __attribute__((format(printf, 1, 2)));
void TraceMsg(const char* format, ...) __attribute__((format(printf, 1, 2)));
void TraceIndent();
void TraceOutdent();
void TraceDump(const void* buffer, int32_t length);
void TraceStmtTrigger(std::string_view statement);
int32_t TraceColOverflow();
int32_t IsTraceDetail();
const char* TraceLogFile();

// The lock lines around a handle's critical section, with the entry point's name.
inline void TraceLockEnter(const char* api) {
    if (TraceLockFlag) TraceMsg("CS_ENTER_(%s)", api);
}
inline void TraceLockLeave(const char* api) {
    if (TraceLockFlag) TraceMsg("CS_LEAVE_(%s)", api);
}

// Where the time, process, thread and program name of trace lines come from; tests fix
// them so the exact lines can be compared.
struct TraceSource {
    void (*LocalTime)(struct tm* out);
    long (*ProcessId)();
    long (*ThreadId)();
    const char* (*ProgramName)();
};
// nullptr restores the system's source.
void SetTraceSource(const TraceSource* source);
