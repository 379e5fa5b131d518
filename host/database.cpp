#include "host/database.h"

#include "host/catalog_views.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>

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

// The same, or when the connection's user asks for it; asked less often, as the question may
// cost a system call.
constexpr int kCheckedProgressSteps = 100000;
int InterruptWhenEndingOrAsked(void* check) {
    auto* asked = static_cast<const StopCheck*>(check);
    return interrupting.load(std::memory_order_relaxed) || asked->stop(asked->context) ? 1 : 0;
}

bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// What a statement may change in the connection rather than in the database: its settings,
// its databases, its TEMP schema (where the catalog views are).
constexpr int kConnectionChanges[] = {
    SQLITE_PRAGMA,
    SQLITE_ATTACH,
    SQLITE_DETACH,
    SQLITE_CREATE_TEMP_INDEX,
    SQLITE_CREATE_TEMP_TABLE,
    SQLITE_CREATE_TEMP_TRIGGER,
    SQLITE_CREATE_TEMP_VIEW,
    SQLITE_DROP_TEMP_INDEX,
    SQLITE_DROP_TEMP_TABLE,
    SQLITE_DROP_TEMP_TRIGGER,
    SQLITE_DROP_TEMP_VIEW,
    SQLITE_CREATE_VTABLE,
    SQLITE_DROP_VTABLE,
};

// Pragmas that only read the schema or the build: the catalog views call table_info,
// index_list, index_xinfo and foreign_key_list as table-valued functions. Any other pragma,
// even one that only reads a setting, counts as a change.
constexpr std::string_view kReadingPragmas[] = {
    "table_info",  "table_xinfo", "index_list",      "index_xinfo",    "foreign_key_list",
    "index_info",  "table_list",  "database_list",   "collation_list", "function_list",
    "module_list", "pragma_list", "compile_options",
};

// What writes into the connection's own schemas whatever the statement is called: SQLite
// reports `CREATE TABLE temp.x` as a CREATE TABLE and `CREATE TRIGGER temp.t ... ON main_table`
// on the main schema, but every creation writes its schema's master table, so a write into
// TEMP or the catalog's shapes shows them all.
constexpr int kSchemaWrites[] = {
    SQLITE_INSERT, SQLITE_UPDATE, SQLITE_DELETE, SQLITE_ANALYZE, SQLITE_REINDEX,
};

bool IsConnectionSchema(const char* schema) {
    return schema && (SameName(schema, "temp") || SameName(schema, kCatalogSchema));
}

// The authorizer: allows everything, and notes a statement that changes the connection when
// it is compiled, whether it then runs or not.
int WatchConnectionChanges(void* user, int action, const char* name, const char*,
                           const char* schema, const char*) {
    const bool schemaWrite = (std::find(std::begin(kSchemaWrites), std::end(kSchemaWrites),
                                        action) != std::end(kSchemaWrites) &&
                              IsConnectionSchema(schema)) ||
                             (action == SQLITE_ALTER_TABLE && IsConnectionSchema(name));
    if (schemaWrite) {
        static_cast<SqliteConnection::State*>(user)->changedByClient = true;
        return SQLITE_OK;
    }
    if (std::find(std::begin(kConnectionChanges), std::end(kConnectionChanges), action) ==
        std::end(kConnectionChanges))
        return SQLITE_OK;
    if (action == SQLITE_PRAGMA && name &&
        std::any_of(std::begin(kReadingPragmas), std::end(kReadingPragmas),
                    [&](std::string_view pragma) { return SameName(pragma, name); }))
        return SQLITE_OK;
    static_cast<SqliteConnection::State*>(user)->changedByClient = true;
    return SQLITE_OK;
}

bool IsPrivate(const std::string& path) { return path.empty() || path == kPrivateDatabase; }

// Whether a released connection is as a new one would be, once a transaction left open is
// rolled back and the last inserted rowid forgotten: none of its statements left, nothing
// changed in the connection itself.
bool CanKeep(sqlite3* db, const std::string& path, const SqliteConnection::State* state) {
    if (IsPrivate(path) || !state || state->changedByClient ||
        interrupting.load(std::memory_order_relaxed) || sqlite3_next_stmt(db, nullptr))
        return false;
    if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_set_last_insert_rowid(db, 0);
    return sqlite3_get_autocommit(db) != 0;
}

// Connections released as good as new, by path, waiting for the next Open of it; a few per
// file serve the sessions that come and go at once.
class KeptConnections {
public:
    struct Entry {
        sqlite3* db = nullptr;
        std::unique_ptr<SqliteConnection::State> state;
    };

    ~KeptConnections() {
        for (auto& [path, entries] : kept_)
            for (Entry& entry : entries) sqlite3_close_v2(entry.db);
    }
    // False when the path has its share already.
    bool Put(const std::string& path, Entry& entry) {
        std::lock_guard lock(mutex_);
        std::vector<Entry>& entries = kept_[path];
        if (entries.size() >= kPerPath) return false;
        entries.push_back(std::move(entry));
        return true;
    }
    std::optional<Entry> Take(const std::string& path) {
        std::lock_guard lock(mutex_);
        auto found = kept_.find(path);
        if (found == kept_.end() || found->second.empty()) return std::nullopt;
        Entry entry = std::move(found->second.back());
        found->second.pop_back();
        return entry;
    }

private:
    static constexpr size_t kPerPath = 8;
    std::mutex mutex_;
    std::map<std::string, std::vector<Entry>> kept_;
};

// At namespace scope, so it is made before, and destroyed after, the function-local statics
// that hold connections (the XA branches); those find `interrupting` set and close theirs.
KeptConnections keptConnections;

}  // namespace

SqliteConnection& SqliteConnection::operator=(SqliteConnection&& other) noexcept {
    if (this != &other) {
        Release();
        db_ = std::exchange(other.db_, nullptr);
        path_ = std::move(other.path_);
        state_ = std::move(other.state_);
    }
    return *this;
}

void SqliteConnection::Release() {
    if (!db_) return;
    KeptConnections::Entry entry{std::exchange(db_, nullptr), std::move(state_)};
    bool kept = false;
    try {
        kept = CanKeep(entry.db, path_, entry.state.get()) && keptConnections.Put(path_, entry);
    } catch (const std::bad_alloc&) {  // no room to keep it: closed like any other
    }
    if (!kept) sqlite3_close_v2(entry.db);
}

bool SqliteConnection::Open(const std::string& path, std::string* error) {
    Release();
    if (std::optional<KeptConnections::Entry> entry = keptConnections.Take(path)) {
        db_ = entry->db;
        state_ = std::move(entry->state);
        path_ = path;
        return true;
    }
    // Each connection belongs to one session thread at a time, so SQLite's own locking is not
    // needed.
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
        state_ = std::make_unique<State>();
        std::string why;
        if (InstallCatalog(db_, &state_->catalog, &why)) {
            // What the client compiles from here on is watched.
            sqlite3_set_authorizer(db_, WatchConnectionChanges, state_.get());
            path_ = path;
            return true;
        }
        if (error) *error = "catalog views: " + why;
        sqlite3_close_v2(std::exchange(db_, nullptr));
        state_.reset();
        return false;
    }
    if (error) *error = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close_v2(std::exchange(db_, nullptr));
    return false;
}

void InterruptStatementsForGood() { interrupting = true; }

void InterruptAlsoWhen(sqlite3* db, const StopCheck* check) {
    if (!db) return;
    if (check && check->stop)
        sqlite3_progress_handler(db, kCheckedProgressSteps, InterruptWhenEndingOrAsked,
                                 const_cast<StopCheck*>(check));
    else
        sqlite3_progress_handler(db, kProgressSteps, InterruptWhenEnding, nullptr);
}

std::string DatabasePathFor(const std::vector<DatabaseEntry>& databases, std::string_view system) {
    for (const DatabaseEntry& entry : databases)
        if (SameName(entry.system, system)) return entry.path;
    return std::string(kPrivateDatabase);
}

}  // namespace velmhost
