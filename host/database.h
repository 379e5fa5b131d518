// The SQLite side of a host system: one connection per session, to the system's database file
// or, for a system without one, to a private in-memory database.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sqlite3;

namespace velmhost {

class SqliteConnection {
public:
    SqliteConnection() = default;
    ~SqliteConnection();
    SqliteConnection(SqliteConnection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
    SqliteConnection& operator=(SqliteConnection&& other) noexcept;
    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;

    // Opens (and creates) the database and reads its schema once, so a path that cannot serve
    // fails here and not at the first statement. On failure *error says why.
    bool Open(const std::string& path, std::string* error);
    sqlite3* get() const { return db_; }

private:
    sqlite3* db_ = nullptr;
};

constexpr std::string_view kPrivateDatabase = ":memory:";

struct DatabaseEntry {
    std::string system;
    std::string path;
};

// The path configured for a host system, names compared without regard to case as the system
// names in the settings files are; the private database when none is.
std::string DatabasePathFor(const std::vector<DatabaseEntry>& databases, std::string_view system);

}  // namespace velmhost
