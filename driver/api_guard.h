// The convention every ODBC entry point follows, in one place: clear the handle's stored
// diagnostics, take the working lock(s), record LastAPI, run the body, write the exit line
// with the return code, leave the locks on every path. Nothing is thrown across the C
// boundary: an exception inside becomes S1001 (no memory) or S1000 on the handle.
//
// The entry line is the export's: the body it hands to the guard writes it first, from the
// arguments as the application passed them, and then calls the core. Core functions write no
// entry line, so an internal call of one adds none to the trace. Two calls leave the line to
// their core function, because the statement trigger must see the text before it (it may
// switch tracing on): SQLNativeSql, and SQLPrepare, whose line also names the request the
// host level chose and is written for the prepares the driver runs itself. Only the exports
// in driver/api/ construct guards.
#pragma once

#include "driver/common/process_state.h"
#include "driver/common/trace.h"
#include "driver/diagnostics.h"
#include "driver/handles.h"

#include <chrono>
#include <mutex>
#include <new>
#include <thread>

#define VELM_EXPORT extern "C" __attribute__((visibility("default")))

// Which lock an entry point works under.
enum class WorkLock {
    None,
    Env,          // the environment's (for a connection: its environment's)
    Dbc,          // the connection's (for a statement: its connection's)
    DbcThenStmt,  // the statement's connection's, then its own
};

constexpr int32_t kNoApiNumber = 0;  // the body records LastAPI itself

// Where the clearing step runs: before the working locks are taken (it then takes its own),
// or once they are held, when they hold what it would take (its handle's lock, and for a
// statement its connection's). The second way takes a lock pair fewer per call; the lock
// lines are the same either way: the clearing step's pair, then each working lock's.
enum class ClearStep { BeforeLocks, UnderLocks };

class ApiGuard {
public:
    template <typename Clear>
    ApiGuard(const char* api, int32_t apiNumber, CriticalSection* outer, CriticalSection* inner,
             ClearStep step, Clear&& clear)
        : api_(api), outer_(outer), inner_(inner) {
        if (step == ClearStep::BeforeLocks) clear();
        if (outer_) outer_->lock();
        if (inner_) inner_->lock();
        if (step == ClearStep::UnderLocks) clear();
        if (outer_) TraceLockEnter(api_);
        if (inner_) TraceLockEnter(api_);
        if (apiNumber != kNoApiNumber) LastAPI = apiNumber;
    }
    ~ApiGuard() {
        if (inner_) Leave(inner_);
        if (outer_) Leave(outer_);
    }
    ApiGuard(const ApiGuard&) = delete;
    ApiGuard& operator=(const ApiGuard&) = delete;

    // Runs the body; `store` keeps a diagnostic code on the entry point's handle.
    template <typename Body, typename Store>
    SQLRETURN Run(Body&& body, Store&& store) {
        SQLRETURN rc;
        try {
            rc = body();
        } catch (const std::bad_alloc&) {
            store(ErrState::kS1001);
            rc = SQL_ERROR;
        } catch (...) {
            store(ErrState::kS1000);
            rc = SQL_ERROR;
        }
        if (TraceLevel >= 4) TraceLeave("%s (%d)", api_, static_cast<int>(rc));
        return rc;
    }

private:
    void Leave(CriticalSection* cs) {
        TraceLockLeave(api_);
        cs->unlock();
    }

    const char* api_;
    CriticalSection* outer_;
    CriticalSection* inner_;
};

// While a statement's call holds its connection's lock: marks the statement as the one the
// connection works for, so that SQLCancel from another thread can reach the call. Only the
// outermost statement call on the connection marks it; a request to cancel that came after
// the previous call ended is forgotten. Holds the connection, not the statement, which a
// drop frees inside the call.
class BusyStatement {
public:
    // Defined beside RequestCancel (execute.cpp), the other side of the exchange.
    BusyStatement(DbcRecord* dbc, StmtRecord* stmt);
    ~BusyStatement();
    BusyStatement(const BusyStatement&) = delete;
    BusyStatement& operator=(const BusyStatement&) = delete;

private:
    DbcRecord* dbc_ = nullptr;
};

template <typename Body>
SQLRETURN EnvEntry(SQLHENV henv, const char* api, int32_t apiNumber, WorkLock lock, Body&& body) {
    auto* env = static_cast<EnvRecord*>(henv);
    if (!env) return SQL_INVALID_HANDLE;
    if (lock != WorkLock::Env) {
        ApiGuard guard(api, apiNumber, nullptr, nullptr, ClearStep::BeforeLocks,
                       [&] { ClearEnvErr(env, api); });
        return guard.Run([&] { return body(env); }, [&](int32_t code) { env->EnvErrState = code; });
    }
    ApiGuard guard(api, apiNumber, &env->csEnv, nullptr, ClearStep::UnderLocks,
                   [&] { ClearEnvErrLocked(env, api); });
    return guard.Run([&] { return body(env); }, [&](int32_t code) { env->EnvErrState = code; });
}

template <typename Body>
SQLRETURN DbcEntry(SQLHDBC hdbc, const char* api, int32_t apiNumber, WorkLock lock, Body&& body) {
    auto* dbc = static_cast<DbcRecord*>(hdbc);
    if (!dbc) return SQL_INVALID_HANDLE;
    if (lock != WorkLock::Dbc) {
        ApiGuard guard(api, apiNumber, lock == WorkLock::Env ? &dbc->lpEnv->csEnv : nullptr,
                       nullptr, ClearStep::BeforeLocks, [&] { ClearDbcErr(dbc, api); });
        return guard.Run([&] { return body(dbc); }, [&](int32_t code) { dbc->DbcErrState = code; });
    }
    ApiGuard guard(api, apiNumber, &dbc->csDbc, nullptr, ClearStep::UnderLocks,
                   [&] { ClearDbcErrLocked(dbc, api); });
    return guard.Run([&] { return body(dbc); }, [&](int32_t code) { dbc->DbcErrState = code; });
}

template <typename Body>
SQLRETURN StmtEntry(SQLHSTMT hstmt, const char* api, int32_t apiNumber, WorkLock lock,
                    Body&& body) {
    auto* stmt = static_cast<StmtRecord*>(hstmt);
    if (!stmt) return SQL_INVALID_HANDLE;
    CriticalSection* outer = nullptr;
    CriticalSection* inner = nullptr;
    switch (lock) {
    case WorkLock::Dbc:
        outer = &stmt->lpdbc->csDbc;
        break;
    case WorkLock::DbcThenStmt:
        outer = &stmt->lpdbc->csDbc;
        inner = &stmt->csStmt;
        break;
    default:
        break;
    }
    // Under the connection's lock the clearing step takes the statement's alone, and none
    // when the call holds that too: a statement's codes are cleared under its own lock, as
    // every other clearing of them does.
    bool underDbc = outer == &stmt->lpdbc->csDbc;
    auto clear = [&] {
        if (!underDbc) {
            ClearStmtErr(stmt, api);
        } else if (inner) {
            ClearStmtErrLocked(stmt, api);
        } else {
            std::lock_guard<CriticalSection> own(stmt->csStmt);
            ClearStmtErrLocked(stmt, api);
        }
    };
    // A dropped statement is gone when the body returns; only the locks it named survive it.
    ApiGuard guard(api, apiNumber, outer, inner,
                   underDbc ? ClearStep::UnderLocks : ClearStep::BeforeLocks, clear);
    BusyStatement busy(underDbc ? stmt->lpdbc : nullptr, stmt);
    return guard.Run([&] { return body(stmt); }, [&](int32_t code) { stmt->StmtErrState = code; });
}

// SQLCancel must not queue behind the call it is meant to stop. While another thread's call
// on the same statement holds the connection, `interrupt` runs without any lock (it may only
// ask that call to stop) and the statement's diagnostics, the running call's, stay as they
// are. Otherwise the cancel is a call of its own, `body` under the connection's lock, taken
// here without blocking: waiting in the lock would miss a call on the statement that takes
// the connection meanwhile.
template <typename Interrupt, typename Body>
SQLRETURN CancelEntry(SQLHSTMT hstmt, const char* api, int32_t apiNumber, Interrupt&& interrupt,
                      Body&& body) {
    auto* stmt = static_cast<StmtRecord*>(hstmt);
    if (!stmt) return SQL_INVALID_HANDLE;
    DbcRecord* dbc = stmt->lpdbc;
    std::unique_lock<CriticalSection> idle(dbc->csDbc, std::defer_lock);
    while (!idle.try_lock()) {
        // The call's number, read before and after the statement: the same number on both
        // sides means the statement seen is that call's.
        uint64_t call = dbc->BusyCall.load();
        if (dbc->BusyStmt.load() == stmt && dbc->BusyCall.load() == call) {
            LastAPI = apiNumber;
            // The statement is the running call's: not a field of it is read from here.
            SQLRETURN rc = interrupt(dbc, call);
            if (TraceLevel >= 4) TraceLeave("%s (%d)", api, static_cast<int>(rc));
            return rc;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return StmtEntry(hstmt, api, apiNumber, WorkLock::Dbc, body);
}
