#include "host/database.h"

#include <sqlite3.h>

#include <atomic>

namespace velmhost {

namespace {

// Sessions of one system share its file; a writer holds a lock briefly, so the others wait
// rather than fail.
constexpr int kBusyTimeoutMs = 5000;

// SQLite calls the progress handler every so many virtual machine steps; a non-zero answer
// interrupts the statement.
constexpr int kProgressSteps = 1000;
std::atomic<bool> interrupting{false};

int InterruptWhenEnding(void*) { return interrupting.load(std::memory_order_relaxed) ? 1 : 0; }

bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

SqliteConnection::~SqliteConnection() {
    if (db_) sqlite3_close_v2(db_);
}

SqliteConnection& SqliteConnection::operator=(SqliteConnection&& other) noexcept {
    if (this != &other) {
        if (db_) sqlite3_close_v2(db_);
        db_ = std::exchange(other.db_, nullptr);
        catalog_ = std::move(other.catalog_);
    }
    return *this;
}

bool SqliteConnection::Open(const std::string& path, std::string* error) {
    if (db_) sqlite3_close_v2(std::exchange(db_, nullptr));
    // Each connection belongs to one session thread, so SQLite's own locking is not needed.
    int rc =
        sqlite3_open_v2(path.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_busy_timeout(db_, kBusyTimeoutMs);
        sqlite3_progress_handler(db_, kProgressSteps, InterruptWhenEnding, nullptr);
        rc = sqlite3_db_config(db_, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
    }
    if (rc == SQLITE_OK) rc = sqlite3_db_config(db_, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_exec(db_, "PRAGMA schema_version", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) {
        catalog_ = std::make_unique<CatalogSession>();
        std::string why;
        if (InstallCatalog(db_, catalog_.get(), &why)) return true;
        if (error) *error = "catalog views: " + why;
        sqlite3_close_v2(std::exchange(db_, nullptr));
        catalog_.reset();
        return false;
    }
    if (error) *error = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close_v2(std::exchange(db_, nullptr));
    return false;
}

void InterruptStatementsForGood() { interrupting = true; }

std::string DatabasePathFor(const std::vector<DatabaseEntry>& databases, std::string_view system) {
    for (const DatabaseEntry& entry : databases)
        if (SameName(entry.system, system)) return entry.path;
    return std::string(kPrivateDatabase);
}

}  // namespace velmhost
