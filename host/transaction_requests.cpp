#include "host/transaction_requests.h"

#include <sqlite3.h>

#include <string>

namespace velmhost {

namespace {

enum TransactOperation : uint32_t { kCommit = 0, kRollback = 1 };

// How a failed COMMIT or ROLLBACK reaches the driver: a lock held by another session as a
// serialization failure (40001), a deferred constraint as an integrity violation (23000),
// anything else as a host error the driver does not map.
struct TransactFailure {
    int sqliteCode;
    uint32_t hostError;
};

constexpr TransactFailure kTransactFailures[] = {
    {SQLITE_BUSY, 1788},
    {SQLITE_LOCKED, 1788},
    {SQLITE_CONSTRAINT, 1702},
};
constexpr uint32_t kHostErrorTransactFailed = 1795;

uint32_t HostErrorFor(int sqliteCode) {
    for (const TransactFailure& failure : kTransactFailures)
        if (failure.sqliteCode == (sqliteCode & 0xFF)) return failure.hostError;
    return kHostErrorTransactFailed;
}

}  // namespace

HostReply Transact(SessionContext& session, Bytes body) {
    ByteReader reader(body);
    auto operation = reader.DecimalField(kFieldEnd);
    if (!operation || !reader.AtEnd() || (*operation != kCommit && *operation != kRollback))
        return MalformedRequest(HostFn::kTransact, "expected 0 (commit) or 1 (rollback) and FE");
    sqlite3* db = session.db.get();
    // In autocommit mode SQLite has no transaction open, and COMMIT would fail; the driver
    // commits whatever its autocommit setting, so that is no error here.
    if (!db || sqlite3_get_autocommit(db)) return SuccessReply();
    const char* sql = *operation == kCommit ? "COMMIT" : "ROLLBACK";
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        return ErrorReply(HostErrorFor(sqlite3_extended_errcode(db)),
                          std::string(sql) + " failed: " + sqlite3_errmsg(db));
    // With autocommit off the next statement belongs to a new transaction.
    if (!session.autocommit) sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    return SuccessReply();
}

}  // namespace velmhost
