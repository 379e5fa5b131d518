#include "fuzz/fuzz_session.h"

#include "driver/common/thread_block.h"
#include "driver/common/trace.h"
#include "fuzz/scripted_netlib.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzzsession {

namespace {

// Levels where the driver's behaviour changes; 10 is missing because a host of that level is
// below the default minimum (11) and refused.
constexpr int16_t kLevels[] = {27, 26, 25, 23, 22, 17, 11, 9, 7};

constexpr int kDiagnosticLimit = 8;  // more records than a handle ever holds

}  // namespace

const char kConnectString[] = "DRIVER={VelmSQL};System=FUZZ;UID=u;PWD=p;Account=a";

void PrepareProcess(Tracing tracing) {
    char folder[] = "/tmp/velm-fuzz-XXXXXX";
    // Left behind on purpose: the process may end in the middle of any input.
    if (mkdtemp(folder) == nullptr) std::abort();
    setenv("VELMSQL_CONFIG_DIR", folder, 1);
    if (tracing == Tracing::kDetail) {
        // ClearLogFile=0: the trace must never remove its log, and this one is /dev/null.
        std::string ini = std::string(folder) + "/velmsql.ini";
        FILE* f = std::fopen(ini.c_str(), "w");
        if (f == nullptr) std::abort();
        std::fputs("[QVLSQL32.DLL]\nLogFile=/dev/null\nLogLevel=5\n[Options]\nClearLogFile=0\n", f);
        std::fclose(f);
        // What loading the library does: the thread's slot, then the trace from the settings.
        AllocThreadSlot(nullptr);
        CreateTrace();
    }
    scripted::ShowExchanges(std::getenv("VELM_FUZZ_SHOW") != nullptr);
}

int16_t LevelFromByte(uint8_t byte) { return kLevels[byte % (sizeof kLevels / sizeof *kLevels)]; }

void QueueHandshake(int16_t level) {
    scripted::Queue(0, "L" + std::to_string(level));         // login
    scripted::Queue(0, "");                                  // host logging
    scripted::Queue(0, "S");                                 // the null text: empty
    for (int i = 0; i < 6; ++i) scripted::Queue(0, "I255");  // the name and column limits
}

Session::Session(const uint8_t* data, size_t size) {
    scripted::Begin(data, size);
    if (SQLAllocEnv(&henv) != SQL_SUCCESS) henv = SQL_NULL_HENV;
    if (henv && SQLAllocConnect(henv, &hdbc) != SQL_SUCCESS) hdbc = SQL_NULL_HDBC;
}

Session::~Session() {
    for (SQLHSTMT stmt : statements_) SQLFreeStmt(stmt, SQL_DROP);
    if (hdbc) {
        SQLDisconnect(hdbc);
        if (SQLFreeConnect(hdbc) != SQL_SUCCESS) {
            std::fprintf(stderr, "fuzz session: the connection could not be freed\n");
            std::abort();
        }
    }
    if (henv) SQLFreeEnv(henv);
    scripted::End();
}

bool Session::Connect() {
    if (!hdbc) return false;
    SQLCHAR out[1024];
    SQLSMALLINT outLength = 0;
    SQLRETURN rc = SQLDriverConnect(hdbc, nullptr,
                                    reinterpret_cast<SQLCHAR*>(const_cast<char*>(kConnectString)),
                                    SQL_NTS, out, sizeof out, &outLength, SQL_DRIVER_NOPROMPT);
    AfterCall(rc, henv, hdbc, SQL_NULL_HSTMT);
    return SQL_SUCCEEDED(rc);
}

SQLHSTMT Session::NewStatement() {
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    if (!hdbc || SQLAllocStmt(hdbc, &stmt) != SQL_SUCCESS) {
        DrainDiagnostics(henv, hdbc, SQL_NULL_HSTMT);
        return SQL_NULL_HSTMT;
    }
    statements_.push_back(stmt);
    return stmt;
}

void DrainDiagnostics(SQLHENV henv, SQLHDBC hdbc, SQLHSTMT hstmt) {
    SQLCHAR state[6];
    SQLINTEGER native = 0;
    SQLCHAR message[SQL_MAX_MESSAGE_LENGTH];
    SQLSMALLINT length = 0;
    struct Level {
        SQLHENV env;
        SQLHDBC dbc;
        SQLHSTMT stmt;
    };
    const Level levels[] = {{SQL_NULL_HENV, SQL_NULL_HDBC, hstmt},
                            {SQL_NULL_HENV, hdbc, SQL_NULL_HSTMT},
                            {henv, SQL_NULL_HDBC, SQL_NULL_HSTMT}};
    for (const Level& level : levels) {
        if (!level.env && !level.dbc && !level.stmt) continue;
        for (int i = 0; i < kDiagnosticLimit; ++i) {
            // A short buffer now and then: the message is cut as the caller asked.
            SQLSMALLINT room = i % 2 == 0 ? static_cast<SQLSMALLINT>(sizeof message) : 12;
            SQLRETURN rc =
                SQLError(level.env, level.dbc, level.stmt, state, &native, message, room, &length);
            if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) break;
        }
    }
}

}  // namespace fuzzsession
