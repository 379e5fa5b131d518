// The SQLite side of a host system: one connection per session, to the system's database file
// or, for a system without one, to a private in-memory database.
#pragma once

#include "host/catalog_views.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sqlite3;

namespace velmhost {

class SqliteConnection {
public:
    SqliteConnection() = default;
    ~SqliteConnection() { Release(); }
    SqliteConnection(SqliteConnection&& other) noexcept
        : db_(std::exchange(other.db_, nullptr)),
          path_(std::move(other.path_)),
          state_(std::move(other.state_)) {}
    SqliteConnection& operator=(SqliteConnection&& other) noexcept;
    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;

    // Opens (and creates) the database and reads its schema once, so a path that cannot serve
    // fails here and not at the first statement. On failure *error says why. The connection
    // takes double-quoted text only as a name, never as a string (a misspelt column must fail,
    // not compare with its own name), and carries the catalog views (catalog_views.h).
    //
    // Building the catalog views is most of what opening costs, so a connection to a file
    // outlives its user: released with nothing of its user's left on it, it waits for the next
    // Open of the same path, as good as a new one. A connection on which a client ran a PRAGMA,
    // attached or detached a database, or made or dropped a TEMP object is closed instead; a
    // transaction left open is rolled back, as closing would. Private databases are never kept.
    bool Open(const std::string& path, std::string* error);
    sqlite3* get() const { return db_; }
    // The host level the catalog views answer for; the session is known only after the open.
    void SetHostLevel(uint16_t level) {
        if (state_) state_->catalog.level = level;
    }

    // What the callbacks of a connection read; on the heap so it stays put when the
    // connection moves.
    struct State {
        CatalogSession catalog;
        bool changedByClient = false;  // see Open: the connection may not be kept
    };

private:
    void Release();

    sqlite3* db_ = nullptr;
    std::string path_;
    std::unique_ptr<State> state_;
};

// A question asked inside long steps: `stop(context)` answers true when they are to give up.
struct StopCheck {
    bool (*stop)(void*) = nullptr;
    void* context = nullptr;
};

// Until called again with none: the statements of `db`, a connection opened by
// SqliteConnection, also give up with SQLITE_INTERRUPT as soon as `check` answers true, asked
// every so many steps (a session stepping on its own account stops for a client that is gone).
// `check` must outlive that.
void InterruptAlsoWhen(sqlite3* db, const StopCheck* check);

// Makes every statement running now or later on any connection give up with SQLITE_INTERRUPT
// (the handlers answer it as a failure): velmhost is ending, and a long query must not keep a
// session thread, and so the process, from ending.
void InterruptStatementsForGood();

constexpr std::string_view kPrivateDatabase = ":memory:";

struct DatabaseEntry {
    std::string system;
    std::string path;
};

// The path configured for a host system, names compared without regard to case as the system
// names in the settings files are; the private database when none is.
std::string DatabasePathFor(const std::vector<DatabaseEntry>& databases, std::string_view system);

}  // namespace velmhost
