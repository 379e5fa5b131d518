// What the session fuzz programs share: a process set up once (no settings of the machine's
// are read), and one ODBC session per input, with the environment, connection and statements
// allocated through the driver's exported functions and released again at the end, whatever
// became of the calls in between.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fuzzsession {

// Once per process (LLVMFuzzerInitialize): a settings folder of the program's own, so no
// velmsql.ini of the machine turns on the trace, host logging or the update check. With
// kDetail the driver's trace runs at its most detailed level (every request and reply dumped,
// the host's texts written into its lines) into /dev/null.
enum class Tracing { kOff, kDetail };
void PrepareProcess(Tracing tracing = Tracing::kOff);

// The host levels an input's first byte chooses from: the newest forms, the counted values,
// the text rows, the host's own parameter count and catalog requests, the catalog views, the
// oldest hosts.
int16_t LevelFromByte(uint8_t byte);

// The replies a connect at `level` gets from a host that agrees to everything: login, host
// logging, the null text and the six limits. Queued before the input's records.
void QueueHandshake(int16_t level);

// The connection string every program connects with: no data source is looked up.
extern const char kConnectString[];

class Session {
public:
    // Starts the script with the input's records.
    Session(const uint8_t* data, size_t size);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // SQLDriverConnect with kConnectString; true when it succeeded.
    bool Connect();
    // A statement, dropped at the end; nullptr when the allocation failed.
    SQLHSTMT NewStatement();

    SQLHENV henv = SQL_NULL_HENV;
    SQLHDBC hdbc = SQL_NULL_HDBC;

private:
    std::vector<SQLHSTMT> statements_;
};

// Reads every diagnostic the handles hold, as an application does after a failure: the host's
// texts go through the message formatting.
void DrainDiagnostics(SQLHENV henv, SQLHDBC hdbc, SQLHSTMT hstmt);

// `rc` failed or warned: its diagnostics are read.
inline void AfterCall(SQLRETURN rc, SQLHENV henv, SQLHDBC hdbc, SQLHSTMT hstmt) {
    if (rc != SQL_SUCCESS && rc != SQL_NO_DATA_FOUND) DrainDiagnostics(henv, hdbc, hstmt);
}

// A small bounded reader over the bytes an input keeps for the program's own choices.
class Choices {
public:
    Choices(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t Next() { return pos_ < size_ ? data_[pos_++] : 0; }
    const uint8_t* Rest() const { return data_ + pos_; }
    size_t RestSize() const { return size_ - pos_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

}  // namespace fuzzsession
