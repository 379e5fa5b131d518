// One scripted ODBC session (connect, prepare, parameters with a value at execution, execute,
// fetch in the session's row form, block fetch and set position, a catalog call, commit and
// rollback, disconnect) run again and again against the emulator, each time with one fault at
// exactly one of its requests: the link dropped, a hang-up after the reply, a reply too late
// and one late but in time, no reply (a query time-out, or SQLCancel from another thread), a
// malformed reply, a reply in pieces. A clean run first records what each call returns and
// which requests it sends. For each faulted run:
// - every call returns within a bound;
// - the calls before the failing request return what the clean run's did, and so does every
//   call of a run whose fault the driver must ride out (late in time, in pieces);
// - the call whose request failed returns SQL_ERROR (a malformed success may also read as the
//   clean reply) with the state the fault calls for: 08S01 for a lost link or a malformed
//   reply, S1T00 for a time-out, S1008 for a cancel (the parameter value's request reports its
//   own R1004/R1005, as the driver does for any failure of it);
// - after a lost link, no later call that needs the host reports success;
// - no request to run a statement is sent more often than in the clean run, and the
//   database holds the inserted row at most once;
// - a new connection on the same environment connects, selects and fetches.
// Some answers a call does without by design (kRiddenOut, kFallbacks): the connect's
// host-logging request and the limits the host refuses, a login retried in the old form.
//
// Built twice from this file: linked with the driver's core, and (VELM_THROUGH_MANAGER)
// through the unixODBC driver manager and the built driver library. Several workers, each with
// an emulator, a database file and a data source of its own, share out the request indices,
// so that the time-outs (a second each) overlap: one worker per processor, never more. A run
// with a call over its bound beside the others (the machine may be busy) is set aside and run
// again alone once they are done; only then does a call that overruns it count as waiting for
// ever.
#include "tests/support/bounded_call.h"
#include "tests/support/diagnostic.h"
#include "tests/support/host_emulator.h"
#include "tests/support/odbc_env.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testsupport::FirstDiagnostic;
using testsupport::HostEmulator;

SQLCHAR* Text(const std::string& text) {
    return reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.c_str()));
}

// The longest any call of a faulted run may take before it counts as waiting for ever: ten
// times the one-second time-out, for a run beside the others on a busy machine under the
// sanitizers. A call that overruns it there is run again alone before it is a finding.
constexpr auto kCallBound = 10s;
// Rows per fetch reply: the four rows of the script's query take two fetch requests.
constexpr int kFetchBatch = 2;
// What a run may have added to the three rows of table T.
const std::string kRemoveRunRows = "DELETE FROM T WHERE ID IS NULL OR ID > 3";

// The handles and buffers of one run of the script.
struct Handles {
    std::string dsn;
    SQLHENV henv = SQL_NULL_HENV;
    SQLHDBC hdbc = SQL_NULL_HDBC;
    SQLHSTMT hstmt = SQL_NULL_HSTMT;
    int queryTimeout = 1;
    SQLINTEGER newId = 4;
    SQLLEN atExec = SQL_DATA_AT_EXEC;
    bool pieceFailed = false;
    SQLINTEGER ids[2] = {};
    SQLULEN fetched = 0;
    SQLUSMALLINT status[2] = {};
};

enum class On { Dbc, Stmt };

// One ODBC call of the script (a fetch loop counts as one): its result, and in `value` what it
// read, to be compared with the clean run.
struct Step {
    const char* name;
    On on;
    int16_t minLevel;  // the block fetch and set position need a host with scrollable cursors
    // Closing or freeing the statement and disconnecting answer for the handle, not the host:
    // they report success whatever became of their request.
    bool releases;
    SQLRETURN (*call)(Handles&, std::string& value);
    bool freesHandle = false;
};

// The value of a step that ended the execution instead of going on with it.
const std::string kCancelledInstead = "(cancelled instead)";

// Fetches to the end, each row's two columns as text; the last fetch's result.
SQLRETURN FetchAll(SQLHSTMT hstmt, SQLUSMALLINT first, std::string& value) {
    SQLRETURN rc;
    while ((rc = SQLFetch(hstmt)) == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) {
        for (SQLUSMALLINT column = first; column <= first + 1; ++column) {
            char text[64] = {};
            SQLLEN length = 0;
            SQLRETURN got = SQLGetData(hstmt, column, SQL_C_CHAR, text, sizeof text, &length);
            value += SQL_SUCCEEDED(got) ? text : "?" + std::to_string(got);
            value += column == first ? ":" : ";";
        }
    }
    return rc;
}

const std::vector<Step>& Script() {
    static const std::vector<Step> steps = {
        {"SQLConnect", On::Dbc, 0, false,
         [](Handles& h, std::string&) {
             return SQLConnect(h.hdbc, Text(h.dsn), SQL_NTS, Text("u"), SQL_NTS, Text("p"),
                               SQL_NTS);
         }},
        {"SQLSetConnectOption(QUERY_TIMEOUT)", On::Dbc, 0, false,
         [](Handles& h, std::string&) {
             return SQLSetConnectOption(h.hdbc, SQL_QUERY_TIMEOUT,
                                        static_cast<SQLULEN>(h.queryTimeout));
         }},
        {"SQLSetConnectOption(AUTOCOMMIT off)", On::Dbc, 0, false,
         [](Handles& h, std::string&) {
             return SQLSetConnectOption(h.hdbc, SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF);
         }},
        {"SQLAllocStmt", On::Dbc, 0, false,
         [](Handles& h, std::string&) { return SQLAllocStmt(h.hdbc, &h.hstmt); }},
        {"SQLPrepare(INSERT)", On::Stmt, 0, false,
         [](Handles& h, std::string&) {
             return SQLPrepare(h.hstmt, Text("INSERT INTO T (ID, NAME) VALUES (?, ?)"), SQL_NTS);
         }},
        {"SQLBindParameter", On::Stmt, 0, false,
         [](Handles& h, std::string&) {
             SQLRETURN rc = SQLBindParameter(h.hstmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER,
                                             0, 0, &h.newId, 0, nullptr);
             if (rc != SQL_SUCCESS) return rc;
             return SQLBindParameter(h.hstmt, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 20, 0,
                                     reinterpret_cast<SQLPOINTER>(2), 0, &h.atExec);
         }},
        {"SQLExecute", On::Stmt, 0, false,
         [](Handles& h, std::string&) { return SQLExecute(h.hstmt); }},
        {"SQLParamData", On::Stmt, 0, false,
         [](Handles& h, std::string& value) {
             SQLPOINTER token = nullptr;
             SQLRETURN rc = SQLParamData(h.hstmt, &token);
             value = std::to_string(reinterpret_cast<uintptr_t>(token));
             return rc;
         }},
        {"SQLPutData", On::Stmt, 0, false,
         [](Handles& h, std::string&) {
             SQLRETURN rc = SQLPutData(h.hstmt, Text("four"), SQL_NTS);
             h.pieceFailed = rc == SQL_ERROR;
             return rc;
         }},
        {"SQLParamData(run)", On::Stmt, 0, false,
         [](Handles& h, std::string& value) {
             // A failed piece ends nothing in the driver: the application sends it again or
             // cancels. This one cancels rather than run the statement with a value the
             // host may not have.
             if (h.pieceFailed) {
                 value = kCancelledInstead;
                 return SQLCancel(h.hstmt);
             }
             SQLPOINTER token = nullptr;
             return SQLParamData(h.hstmt, &token);
         }},
        {"SQLRowCount", On::Stmt, 0, false,
         [](Handles& h, std::string& value) {
             SQLLEN count = -9;
             SQLRETURN rc = SQLRowCount(h.hstmt, &count);
             value = std::to_string(count);
             return rc;
         }},
        {"SQLTransact(COMMIT)", On::Dbc, 0, false,
         [](Handles& h, std::string&) { return SQLTransact(SQL_NULL_HENV, h.hdbc, SQL_COMMIT); }},
        {"SQLExecDirect(SELECT)", On::Stmt, 0, false,
         [](Handles& h, std::string&) {
             return SQLExecDirect(h.hstmt, Text("SELECT ID, NAME FROM T ORDER BY ID"), SQL_NTS);
         }},
        {"SQLFetch", On::Stmt, 0, false,
         [](Handles& h, std::string& value) { return FetchAll(h.hstmt, 1, value); }},
        {"SQLFreeStmt(CLOSE)", On::Stmt, 0, true,
         [](Handles& h, std::string&) { return SQLFreeStmt(h.hstmt, SQL_CLOSE); }},
        {"SQLSetStmtOption(ROWSET_SIZE)", On::Stmt, 27, false,
         [](Handles& h, std::string&) { return SQLSetStmtOption(h.hstmt, SQL_ROWSET_SIZE, 2); }},
        {"SQLBindCol", On::Stmt, 27, false,
         [](Handles& h, std::string&) {
             return SQLBindCol(h.hstmt, 1, SQL_C_SLONG, h.ids, 0, nullptr);
         }},
        {"SQLExecDirect(SELECT)", On::Stmt, 27, false,
         [](Handles& h, std::string&) {
             return SQLExecDirect(h.hstmt, Text("SELECT ID, NAME FROM T ORDER BY ID"), SQL_NTS);
         }},
        {"SQLExtendedFetch", On::Stmt, 27, false,
         [](Handles& h, std::string& value) {
             h.ids[0] = h.ids[1] = -1;
             SQLRETURN rc = SQLExtendedFetch(h.hstmt, SQL_FETCH_NEXT, 0, &h.fetched, h.status);
             value = std::to_string(h.fetched) + " rows: " + std::to_string(h.ids[0]) + "," +
                     std::to_string(h.ids[1]);
             return rc;
         }},
        {"SQLSetPos(REFRESH)", On::Stmt, 27, false,
         [](Handles& h, std::string& value) {
             SQLRETURN rc = SQLSetPos(h.hstmt, 2, SQL_REFRESH, SQL_LOCK_NO_CHANGE);
             char name[32] = {};
             SQLLEN length = 0;
             if (SQL_SUCCEEDED(rc) &&
                 SQL_SUCCEEDED(SQLGetData(h.hstmt, 2, SQL_C_CHAR, name, sizeof name, &length)))
                 value = name;
             return rc;
         }},
        {"SQLFreeStmt(CLOSE)", On::Stmt, 27, true,
         [](Handles& h, std::string&) {
             SQLRETURN rc = SQLFreeStmt(h.hstmt, SQL_CLOSE);
             SQLFreeStmt(h.hstmt, SQL_UNBIND);
             return rc;
         }},
        {"SQLTables", On::Stmt, 0, false,
         [](Handles& h, std::string&) {
             return SQLTables(h.hstmt, nullptr, 0, nullptr, 0, Text("T"), SQL_NTS, nullptr, 0);
         }},
        {"SQLFetch(catalog)", On::Stmt, 0, false,
         [](Handles& h, std::string& value) { return FetchAll(h.hstmt, 3, value); }},
        {"SQLFreeStmt(CLOSE)", On::Stmt, 0, true,
         [](Handles& h, std::string&) { return SQLFreeStmt(h.hstmt, SQL_CLOSE); }},
        {"SQLExecDirect(INSERT)", On::Stmt, 0, false,
         [](Handles& h, std::string&) {
             return SQLExecDirect(h.hstmt, Text("INSERT INTO T VALUES (9, 'nine')"), SQL_NTS);
         }},
        {"SQLTransact(ROLLBACK)", On::Dbc, 0, false,
         [](Handles& h, std::string&) { return SQLTransact(SQL_NULL_HENV, h.hdbc, SQL_ROLLBACK); }},
        {"SQLFreeStmt(DROP)", On::Stmt, 0, true,
         [](Handles& h, std::string&) {
             SQLRETURN rc = SQLFreeStmt(h.hstmt, SQL_DROP);
             if (SQL_SUCCEEDED(rc)) h.hstmt = SQL_NULL_HSTMT;
             return rc;
         },
         true},
        {"SQLDisconnect", On::Dbc, 0, true,
         [](Handles& h, std::string&) { return SQLDisconnect(h.hdbc); }},
    };
    return steps;
}

// How the call whose request meets the fault must end.
enum class Expect {
    Clean,         // every call as in the clean run
    LinkLost,      // SQL_ERROR 08S01, and no later call that needs the host succeeds
    NextLinkLost,  // the reply comes, then the link ends: the next request fails as LinkLost
    TimedOut,      // SQL_ERROR S1T00
    Cancelled,     // SQL_ERROR S1008
    Malformed,     // SQL_ERROR 08S01
    ErrorReply,    // SQL_ERROR, whatever the state: the host's text cannot be read
    CleanOrError,  // a success whose data cannot be read: the clean result, or SQL_ERROR
};

struct Fault {
    const char* name;
    const char* control;  // for any function: the run's earlier requests are skipped
    Expect expect;
    int queryTimeout;  // the connection's, and the login time-out
    bool cancel;       // SQLCancel from another thread once the request is in
};

const Fault kFaults[] = {
    {"drop", "drop *", Expect::LinkLost, 1, false},
    {"hangup+1", "hangup *", Expect::NextLinkLost, 1, false},
    // Held beyond the one-second time-out, and well within it.
    {"late>tmo", "late * 1400", Expect::TimedOut, 1, false},
    {"late<tmo", "late * 200", Expect::Clean, 1, false},
    {"noreply", "noreply *", Expect::TimedOut, 1, false},
    {"cancel", "noreply *", Expect::Cancelled, 0, true},
    {"class9", "reply * class=9", Expect::Malformed, 1, false},
    {"noqual", "reply * qual=", Expect::Malformed, 1, false},
    {"cuterr", "reply * class=2 pos=1 data=313739", Expect::ErrorReply, 1, false},
    {"garbage", "reply * class=0 data=FEFF00FD8031", Expect::CleanOrError, 1, false},
    // A reply a byte at a time may take longer than a second: no time-out.
    {"split", "split * 1 5", Expect::Clean, 0, false},
};

// The control for a fault at request `index` (from 0) of the run.
std::string ControlFor(const Fault& fault, size_t index) {
    return std::string(fault.control) + " skip=" + std::to_string(index);
}

struct Outcome {
    SQLRETURN rc = SQL_SUCCESS;
    std::string state = "none";
    std::string value;
    bool ran = false;
};

struct Run {
    std::vector<Outcome> outcomes;
    std::vector<testsupport::RecordedRequest> requests;
    std::vector<size_t> recordedAfter;  // by step: requests recorded once it returned
    bool hung = false;
};

bool Succeeded(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

std::string RcText(SQLRETURN rc) {
    switch (rc) {
    case SQL_SUCCESS:
        return "SUCCESS";
    case SQL_SUCCESS_WITH_INFO:
        return "INFO";
    case SQL_NO_DATA_FOUND:
        return "NO_DATA";
    case SQL_NEED_DATA:
        return "NEED_DATA";
    case SQL_ERROR:
        return "ERROR";
    default:
        return std::to_string(rc);
    }
}

std::string Hex4(uint16_t function) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", function);
    return text;
}

bool RunsAStatement(uint16_t function) {
    // execute, a parameter array's first and later rows
    return function == 0x8027 || function == 0x806A || function == 0x806B;
}

bool IsParamValue(uint16_t function) { return function == 0x803A || function == 0x8035; }

// One emulator with its own data source, system and database file. A call that overruns its
// bound is freed by stopping the emulator; Restart then starts a new one on the same file.
class Worker {
public:
    Worker(int id, int level, const testsupport::TempDir& dir)
        : system_("F" + std::to_string(id)),
          dsn_("VelmFault" + std::to_string(id)),
          arguments_({"--user", "u:p", "--level", std::to_string(level), "--database",
                      system_ + "=" + (dir / (system_ + ".db"))}) {
        Start();
    }

    // The data source and the system, for the configuration files.
    std::string OdbcIni() const {
        return "[" + dsn_ + "]\nDriver=VelmSQL Driver 64bit\nSystem=" + system_ + "\n\n";
    }
    std::string SystemIni() const {
        return "[" + system_ + "]\nHost=127.0.0.1\nPort=" + std::to_string(host_->port()) +
               "\nDbase=demo\n\n";
    }

    bool Broken() const { return broken_; }

    // The table the script reads, with three rows.
    bool Prepare(std::string& failure) {
        SQLAllocEnv(&henv_);
        return Check({"CREATE TABLE T (ID INTEGER, NAME VARCHAR(20))",
                      "INSERT INTO T VALUES (1, 'one'), (2, 'two'), (3, 'three')"},
                     nullptr, failure);
    }
    ~Worker() {
        if (henv_) SQLFreeEnv(henv_);
    }

    // A new emulator on the database file, once the system's entry names its port (`point`);
    // the rows a stopped run committed are removed.
    template <typename Point>
    bool Restart(Point&& point, std::string& failure) {
        host_.reset();
        Start();
        broken_ = false;
        point(SystemIni());
        return Check({kRemoveRunRows}, nullptr, failure);
    }

    // The script once, with `control` (if any) in force; recorded.
    // With `countSteps`, the record is read after each step (the clean run: which step sends
    // which request).
    Run RunScript(int level, const Fault* fault, const std::string& control, size_t cancelAt,
                  bool countSteps = false) {
        Run run;
        host_->Control("record on");
        host_->Control("record clear");
        if (!control.empty()) host_->Control(control);
        Handles h;
        h.dsn = dsn_;
        h.henv = henv_;
        h.queryTimeout = fault ? fault->queryTimeout : 1;
        SQLAllocConnect(henv_, &h.hdbc);
        SQLSetConnectOption(h.hdbc, SQL_LOGIN_TIMEOUT, static_cast<SQLULEN>(h.queryTimeout));
        for (const Step& step : Script()) {
            Outcome outcome;
            if (step.minLevel > level || (step.on == On::Stmt && !h.hstmt)) {
                run.outcomes.push_back(outcome);
                if (countSteps) run.recordedAfter.push_back(host_->Requests().size());
                continue;
            }
            outcome.ran = true;
            std::atomic<bool> done{false};
            std::thread canceller;
            // Only the step that sends the request left unanswered is cancelled: a later step
            // would see the record past it at once, and a cancel racing a call that frees the
            // handle is the application's fault, not the driver's.
            if (fault && fault->cancel && step.on == On::Stmt && !step.freesHandle &&
                host_->Requests().size() <= cancelAt) {
                canceller = std::thread([&, hstmt = h.hstmt] {
                    // Once the request is in, the call holds the connection until its reply:
                    // the cancel reaches it wherever it is in between.
                    try {
                        auto sent = [&] {
                            return host_->TryControl("requests").lines.size() > cancelAt;
                        };
                        if (testsupport::Eventually([&] { return done || sent(); }, kCallBound) &&
                            !done)
                            SQLCancel(hstmt);
                    } catch (const testsupport::HostEmulatorError&) {
                        // The emulator was stopped to free the call: nothing to cancel.
                    }
                });
            }
            bool finished =
                FinishesWithin(kCallBound, [&] { outcome.rc = step.call(h, outcome.value); });
            done = true;
            if (canceller.joinable()) canceller.join();
            if (!finished) {
                run.hung = true;
                break;
            }
            if (outcome.rc != SQL_SUCCESS)
                outcome.state = step.on == On::Stmt
                                    ? FirstDiagnostic(SQL_NULL_HENV, SQL_NULL_HDBC, h.hstmt).state
                                    : FirstDiagnostic(SQL_NULL_HENV, h.hdbc, SQL_NULL_HSTMT).state;
            run.outcomes.push_back(outcome);
            if (countSteps) run.recordedAfter.push_back(host_->Requests().size());
        }
        if (!run.hung) {
            run.requests = host_->Requests();
            host_->Control("clear");
        }
        // What the script left: a statement its drop did not free, an open connection (with
        // the emulator stopped, these end at once).
        bool released = FinishesWithin(kCallBound, [&] {
            if (h.hstmt) SQLFreeStmt(h.hstmt, SQL_DROP);
            SQLDisconnect(h.hdbc);
            SQLFreeConnect(h.hdbc);
        });
        if (!released) run.hung = true;
        return run;
    }

    // After a run: the host has ended the run's session, a new connection on the environment
    // works, the rows the run inserted are there at most once; then they are removed.
    bool Check(const std::vector<std::string>& statements, std::string* counts,
               std::string& failure) {
        host_->ControlReaches("sessions", "0", kCallBound);
        bool ok = false;
        bool finished =
            FinishesWithin(kCallBound, [&] { ok = CheckOn(statements, counts, failure); });
        if (!finished) failure = "the check's connection waits for ever";
        return ok;
    }

private:
    void Start() {
        host_ = std::make_unique<HostEmulator>(arguments_);
        host_->Control("fetchbatch " + std::to_string(kFetchBatch));
    }

    // A call freed by stopping the emulator breaks the worker until Restart.
    template <typename Call>
    bool FinishesWithin(std::chrono::milliseconds limit, Call&& call) {
        bool finished = testsupport::FinishesWithin(limit, std::forward<Call>(call),
                                                    [&] { host_->SignalAndWait(SIGTERM, 5s); });
        if (!finished) broken_ = true;
        return finished;
    }

    bool CheckOn(const std::vector<std::string>& statements, std::string* counts,
                 std::string& failure) {
        SQLHDBC hdbc = SQL_NULL_HDBC;
        SQLHSTMT hstmt = SQL_NULL_HSTMT;
        SQLAllocConnect(henv_, &hdbc);
        bool ok = SQL_SUCCEEDED(
            SQLConnect(hdbc, Text(dsn_), SQL_NTS, Text("u"), SQL_NTS, Text("p"), SQL_NTS));
        if (!ok) failure = "connect " + FirstDiagnostic(SQL_NULL_HENV, hdbc, SQL_NULL_HSTMT).state;
        if (ok && counts) {
            SQLAllocStmt(hdbc, &hstmt);
            ok = SQLExecDirect(hstmt,
                               Text("SELECT COUNT(CASE WHEN NAME = 'four' THEN 1 END), "
                                    "COUNT(CASE WHEN NAME = 'nine' THEN 1 END), "
                                    "COUNT(CASE WHEN ID = 4 OR ID = 9 THEN 1 END) FROM T"),
                               SQL_NTS) == SQL_SUCCESS &&
                 SQLFetch(hstmt) == SQL_SUCCESS;
            SQLINTEGER four = -1, nine = -1, ids = -1;
            ok = ok && SQLGetData(hstmt, 1, SQL_C_SLONG, &four, 0, nullptr) == SQL_SUCCESS &&
                 SQLGetData(hstmt, 2, SQL_C_SLONG, &nine, 0, nullptr) == SQL_SUCCESS &&
                 SQLGetData(hstmt, 3, SQL_C_SLONG, &ids, 0, nullptr) == SQL_SUCCESS;
            if (!ok)
                failure = "select " + FirstDiagnostic(SQL_NULL_HENV, SQL_NULL_HDBC, hstmt).state;
            *counts = std::to_string(four) + "/" + std::to_string(nine) + "/" + std::to_string(ids);
            SQLFreeStmt(hstmt, SQL_DROP);
            hstmt = SQL_NULL_HSTMT;
        }
        if (ok) {
            SQLAllocStmt(hdbc, &hstmt);
            for (const std::string& sql : statements) {
                if (SQLExecDirect(hstmt, Text(sql), SQL_NTS) != SQL_SUCCESS) {
                    failure =
                        sql + ": " + FirstDiagnostic(SQL_NULL_HENV, SQL_NULL_HDBC, hstmt).state;
                    ok = false;
                    break;
                }
                SQLFreeStmt(hstmt, SQL_CLOSE);
            }
            SQLFreeStmt(hstmt, SQL_DROP);
        }
        SQLDisconnect(hdbc);
        SQLFreeConnect(hdbc);
        return ok;
    }

    std::string system_, dsn_;
    std::vector<std::string> arguments_;
    std::unique_ptr<HostEmulator> host_;
    SQLHENV henv_ = SQL_NULL_HENV;
    bool broken_ = false;
};

// A request the driver follows, when it fails, with another form of it: a login the host does
// not take in the new form is tried in the old one, and the connect may then succeed.
struct Fallback {
    uint16_t failed, retry;
};
constexpr Fallback kFallbacks[] = {{0x8029, 0x8025}};

// Answers a call does without. The connect takes the host-logging request as a courtesy and
// a limit the host refuses or answers unreadably at its default: only a lost link or a
// time-out ends it there. The affected-row count is the reply's leading number, whatever
// follows (none reads as 0). The driver manager asks for the cursor behaviours after a
// commit and keeps the commit's result whatever it hears.
const std::set<Expect> kEveryFault = {Expect::LinkLost,    Expect::NextLinkLost, Expect::TimedOut,
                                      Expect::Cancelled,   Expect::Malformed,    Expect::ErrorReply,
                                      Expect::CleanOrError};
struct RiddenOut {
    uint16_t function;
    const char* step;  // nullptr: in any step
    std::set<Expect> faults;
};
const RiddenOut kRiddenOut[] = {
    {0x8023, "SQLConnect", {Expect::Malformed, Expect::ErrorReply, Expect::CleanOrError}},
    {0x8030, "SQLConnect", {Expect::ErrorReply, Expect::CleanOrError}},
    {0x8024, nullptr, {Expect::CleanOrError}},
    {0x8030, "SQLTransact(COMMIT)", kEveryFault},
};

bool RidesOut(uint16_t function, const Step& step, Expect expect) {
    for (const RiddenOut& r : kRiddenOut)
        if (r.function == function && (!r.step || std::string(r.step) == step.name) &&
            r.faults.count(expect))
            return true;
    return false;
}

bool FellBack(uint16_t function, const std::vector<testsupport::RecordedRequest>& requests) {
    for (const Fallback& f : kFallbacks)
        if (f.failed == function)
            return std::any_of(requests.begin(), requests.end(),
                               [&](const auto& r) { return r.function == f.retry; });
    return false;
}

// The counts "four/nine/ids" of the check after a run: the rows named 'four' and 'nine', and
// of these the rows with their IDs. Each statement ran at most once, and with the values it
// was given; but a reply put in place of the host's answer (`reply`) skips its handler, so
// a parameter value so answered never reached the database.
bool RowsRight(const std::string& counts, const Fault& fault) {
    int four = -1, nine = -1, ids = -1;
    if (std::sscanf(counts.c_str(), "%d/%d/%d", &four, &nine, &ids) != 3) return false;
    if (four < 0 || four > 1 || nine < 0 || nine > 1 || ids < 0 || ids > 2) return false;
    return ids == four + nine || fault.expect == Expect::CleanOrError;
}

// The step each request of the clean run belongs to.
struct CleanRun {
    Run run;
    std::vector<size_t> stepOf;      // by request index
    std::vector<size_t> requestsOf;  // by step: how many requests it sent
};

// What a faulted run did wrong, compared with the clean run; empty when nothing.
std::vector<std::string> Judge(const CleanRun& clean, const Fault& fault, size_t index,
                               const Run& run, std::string& cell) {
    std::vector<std::string> wrong;
    const std::vector<Step>& steps = Script();
    if (run.hung) {
        cell = "HANG";
        wrong.push_back("a call waits for ever");
        return wrong;
    }
    size_t failing = fault.expect == Expect::NextLinkLost ? index + 1 : index;
    bool failsAtAll = fault.expect != Expect::Clean && failing < clean.stepOf.size();
    size_t failStep = failsAtAll ? clean.stepOf[failing] : steps.size();
    uint16_t function = failsAtAll ? clean.run.requests[failing].function : 0;
    // Once connected, a lost link fails whatever needs the host.
    bool linkLost = (fault.expect == Expect::LinkLost || fault.expect == Expect::NextLinkLost) &&
                    Succeeded(run.outcomes[0].rc);
    cell = "ok";
    for (size_t s = 0; s < steps.size(); ++s) {
        const Outcome& want = clean.run.outcomes[s];
        const Outcome& got = run.outcomes[s];
        if (!got.ran && !want.ran) continue;
        std::string what = std::string(steps[s].name) + " (step " + std::to_string(s) + ")";
        std::string result = RcText(got.rc) + " " + got.state + " [" + got.value + "]";
        if (s < failStep) {
            if (got.rc != want.rc || got.value != want.value)
                wrong.push_back(what + " gave " + result + ", the clean run " + RcText(want.rc) +
                                " [" + want.value + "]");
            continue;
        }
        if (s == failStep) {
            cell = got.rc == SQL_ERROR ? got.state : RcText(got.rc);
            bool asClean = got.rc == want.rc && got.value == want.value;
            if (steps[s].releases) {
                // A release reports its own request's failure as a warning at most.
                continue;
            }
            if (fault.expect == Expect::CleanOrError && (asClean || got.rc == SQL_ERROR)) continue;
            if (Succeeded(got.rc) && FellBack(function, run.requests)) continue;
            if (RidesOut(function, steps[s], fault.expect)) continue;
            if (got.rc != SQL_ERROR) {
                wrong.push_back(what + " gave " + result + " though its request 0x" +
                                Hex4(function) + " failed");
                continue;
            }
            std::set<std::string> states;
            switch (fault.expect) {
            case Expect::LinkLost:
            case Expect::NextLinkLost:
            case Expect::Malformed:
                states = IsParamValue(function) ? std::set<std::string>{"R1004", "R1005"}
                                                : std::set<std::string>{"08S01"};
                break;
            case Expect::TimedOut:
                // The parameter value's request reports every failed receive as R1005.
                states = IsParamValue(function) ? std::set<std::string>{"S1T00", "R1005"}
                                                : std::set<std::string>{"S1T00"};
                break;
            case Expect::Cancelled:
                states = {"S1008"};
                break;
            default:
                break;
            }
            if (!states.empty() && !states.count(got.state))
                wrong.push_back(what + " gave " + result + " for request 0x" + Hex4(function));
            continue;
        }
        // After a lost link, whatever needs the host fails.
        if (linkLost && clean.requestsOf[s] > 0 && !steps[s].releases && got.ran &&
            got.value != kCancelledInstead && Succeeded(got.rc))
            wrong.push_back(what + " gave " + result + " after the link was lost");
    }
    // No statement runs more often than in the clean run.
    auto executes = [](const std::vector<testsupport::RecordedRequest>& requests) {
        return std::count_if(requests.begin(), requests.end(),
                             [](const auto& r) { return RunsAStatement(r.function); });
    };
    if (executes(run.requests) > executes(clean.run.requests))
        wrong.push_back("sent " + std::to_string(executes(run.requests)) +
                        " execute requests, the clean run " +
                        std::to_string(executes(clean.run.requests)));
    return wrong;
}

// The processors this process may run on, and never more than the machine has.
int Processors() {
    unsigned count = std::thread::hardware_concurrency();
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        unsigned mine = static_cast<unsigned>(CPU_COUNT(&set));
        if (count == 0 || mine < count) count = mine;
    }
    return std::max(1, static_cast<int>(count));
}

// WINWKZ.INI: what the configuration wrote, and a system per worker naming its emulator's
// port. The network library reads the file at each connect, so a worker whose emulator started
// again is pointed at it by writing the file anew: whole, and through a rename, since the other
// workers connect meanwhile.
class SystemsFile {
public:
    SystemsFile(std::string path, size_t workers)
        : path_(std::move(path)), start_(testsupport::ReadFile(path_) + "\n"), systems_(workers) {}

    void Set(size_t worker, const std::string& system) {
        std::lock_guard<std::mutex> lock(lock_);
        systems_[worker] = system;
        std::string text = start_;
        for (const std::string& entry : systems_) text += entry;
        testsupport::WriteFile(path_ + ".new", text);
        std::filesystem::rename(path_ + ".new", path_);
    }

private:
    std::string path_, start_;
    std::vector<std::string> systems_;
    std::mutex lock_;
};

// One fault at one request index, judged: what went wrong, the table's cell, and whether a
// call overran its bound (the worker's emulator was stopped to free it).
struct Cell {
    std::vector<std::string> wrong;
    std::string text;
    bool overran = false;
};

Cell RunCell(Worker& worker, int level, const CleanRun& clean, size_t index, const Fault& fault) {
    Cell cell;
    Run run = worker.RunScript(level, &fault, ControlFor(fault, index), index);
    cell.wrong = Judge(clean, fault, index, run, cell.text);
    if (!worker.Broken()) {
        std::string failure, counts;
        if (!worker.Check({kRemoveRunRows}, &counts, failure))
            cell.wrong.push_back("afterwards: " + failure);
        else if (!RowsRight(counts, fault))
            cell.wrong.push_back("rows four/nine/with their IDs afterwards: " + counts);
    }
    cell.overran = worker.Broken();
    return cell;
}

// Cells found over their bound again when run alone, after which the others set aside are
// listed but not run: the matrix fails already, and each such run takes a whole bound.
constexpr size_t kEnoughHangs = 3;

// The matrix at one level: a clean run, then every fault at every request.
void RunMatrix(int level) {
    auto started = std::chrono::steady_clock::now();
    testsupport::OdbcEnvironment odbc;
    testsupport::TempDir dir;
    std::vector<std::unique_ptr<Worker>> workers;
    std::string odbcIni;
    for (int w = 0, count = Processors(); w < count; ++w) {
        workers.push_back(std::make_unique<Worker>(w, level, dir));
        odbcIni += workers.back()->OdbcIni();
    }
    std::ofstream(odbc.Path("odbc.ini"), std::ios::app) << "\n" << odbcIni;
    SystemsFile systems(odbc.Path("WINWKZ.INI"), workers.size());
    for (size_t w = 0; w < workers.size(); ++w) systems.Set(w, workers[w]->SystemIni());
    for (auto& worker : workers) {
        std::string failure;
        ASSERT_TRUE(worker->Prepare(failure)) << failure;
    }

    CleanRun clean;
    clean.run = workers[0]->RunScript(level, nullptr, "", 0, true);
    ASSERT_FALSE(clean.run.hung);
    {
        // The clean run inserted its row once and rolled the other back.
        std::string failure, counts;
        ASSERT_TRUE(workers[0]->Check({kRemoveRunRows}, &counts, failure)) << failure;
        EXPECT_EQ(counts, "1/0/1");
    }
    const std::vector<Step>& steps = Script();
    ASSERT_EQ(clean.run.outcomes.size(), steps.size());
    ASSERT_EQ(clean.run.recordedAfter.size(), steps.size());
    for (size_t s = 0, before = 0; s < steps.size(); ++s) {
        size_t after = clean.run.recordedAfter[s];
        clean.requestsOf.push_back(after - before);
        for (; before < after; ++before) clean.stepOf.push_back(s);
        if (clean.run.outcomes[s].ran) {
            EXPECT_NE(clean.run.outcomes[s].rc, SQL_ERROR)
                << steps[s].name << " " << clean.run.outcomes[s].state;
        }
    }
    const size_t requestCount = clean.run.requests.size();
    ASSERT_EQ(clean.stepOf.size(), requestCount);

    constexpr size_t kFaultCount = std::size(kFaults);
    std::vector<std::vector<std::string>> cells(requestCount,
                                                std::vector<std::string>(kFaultCount));
    std::vector<std::string> findings;
    std::mutex findingsLock;
    auto found = [&](const std::string& finding) {
        std::lock_guard<std::mutex> lock(findingsLock);
        findings.push_back(finding);
    };
    auto judged = [&](size_t index, size_t f, const Cell& cell) {
        std::lock_guard<std::mutex> lock(findingsLock);
        cells[index][f] = cell.text;
        for (const std::string& w : cell.wrong)
            findings.push_back("#" + std::to_string(index) + " 0x" +
                               Hex4(clean.run.requests[index].function) + " " + kFaults[f].name +
                               ": " + w);
    };
    auto restart = [&](size_t w) {
        std::string failure;
        Worker& worker = *workers[w];
        if (worker.Restart([&](const std::string& system) { systems.Set(w, system); }, failure))
            return true;
        found("worker " + std::to_string(w) + " stopped: its new emulator " + failure);
        return false;
    };

    // Side by side: each worker takes the next request index and runs every fault at it. A
    // cell with a call over its bound is set aside, and its worker goes on with a new emulator.
    struct SetAside {
        size_t index, fault;
        bool operator<(const SetAside& other) const {
            return index != other.index ? index < other.index : fault < other.fault;
        }
    };
    std::vector<SetAside> setAside;
    std::atomic<size_t> next{0};
    auto work = [&](size_t w) {
        Worker& worker = *workers[w];
        try {
            for (size_t index; (index = next++) < requestCount;) {
                for (size_t f = 0; f < kFaultCount; ++f) {
                    const Step& step = steps[clean.stepOf[index]];
                    if (kFaults[f].cancel && (step.on == On::Dbc || step.freesHandle)) {
                        // Only a statement's call can be cancelled (a connection's waits as
                        // long as its query time-out says), and not one that frees its handle.
                        cells[index][f] = "n/a";
                        continue;
                    }
                    if (worker.Broken() && !restart(w)) return;
                    Cell cell = RunCell(worker, level, clean, index, kFaults[f]);
                    if (cell.overran) {
                        std::lock_guard<std::mutex> lock(findingsLock);
                        setAside.push_back({index, f});
                        cells[index][f] = "over";
                        continue;
                    }
                    judged(index, f, cell);
                }
            }
        } catch (const std::exception& e) {
            found("worker " + std::to_string(w) + " stopped: " + e.what());
        }
    };
    std::vector<std::thread> threads;
    for (size_t w = 0; w < workers.size(); ++w) threads.emplace_back(work, w);
    for (std::thread& t : threads) t.join();

    // Alone: each cell set aside runs again with nothing of the matrix beside it, and counts
    // as that run does. A slow call is not a hung one.
    std::sort(setAside.begin(), setAside.end());
    std::ostringstream alone;
    size_t hangs = 0;
    for (const SetAside& cell : setAside) {
        const Fault& fault = kFaults[cell.fault];
        alone << "#" << cell.index << " " << fault.name << ": over its bound beside the others; ";
        if (hangs >= kEnoughHangs) {
            alone << "not run alone\n";
            continue;
        }
        try {
            if (workers[0]->Broken() && !restart(0)) break;
            Cell again = RunCell(*workers[0], level, clean, cell.index, fault);
            judged(cell.index, cell.fault, again);
            if (again.overran) ++hangs;
            alone << "alone " << (again.overran ? "over it again" : again.text) << "\n";
        } catch (const std::exception& e) {
            found("the run alone stopped: " + std::string(e.what()));
            break;
        }
    }

    std::ostringstream table;
    table << "level " << level << ": " << requestCount << " requests x " << kFaultCount
          << " faults\n  #  req   step                               ";
    for (const Fault& fault : kFaults) {
        char head[16];
        std::snprintf(head, sizeof head, " %-8s", fault.name);
        table << head;
    }
    table << "\n";
    for (size_t i = 0; i < requestCount; ++i) {
        char head[80];
        std::snprintf(head, sizeof head, "%3zu  %s  %-34s", i,
                      Hex4(clean.run.requests[i].function).c_str(), steps[clean.stepOf[i]].name);
        table << head;
        for (size_t f = 0; f < kFaultCount; ++f) {
            char cell[16];
            std::snprintf(cell, sizeof cell, " %-8s", cells[i][f].substr(0, 8).c_str());
            table << cell;
        }
        table << "\n";
    }
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    table << alone.str() << "took " << took.count() << " ms with " << workers.size()
          << " emulators side by side\n";
    std::cout << table.str();
    std::sort(findings.begin(), findings.end());
    std::string all;
    for (const std::string& finding : findings) all += finding + "\n";
    EXPECT_TRUE(findings.empty()) << findings.size() << " findings:\n" << all;
}

#ifdef VELM_THROUGH_MANAGER
TEST(FaultInjectionThroughTheManager, EveryFaultAtEveryRequestAtLevel27) { RunMatrix(27); }
#else
TEST(FaultInjection, EveryFaultAtEveryRequestAtLevel27) { RunMatrix(27); }
TEST(FaultInjection, EveryFaultAtEveryRequestAtLevel25) { RunMatrix(25); }
#endif

}  // namespace
