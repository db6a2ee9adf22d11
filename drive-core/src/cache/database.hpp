#pragma once
// The offline cache's SQLite database file: opening it with the store's
// connection settings and schema, and the connection's owner.
//
// Opening is blocking and touches nothing but the file; the connection is
// opened without SQLite's own mutex, so its owner serialises every use of
// it (CacheStore's lock).

#include <filesystem>

#include "error.hpp"

struct sqlite3;

namespace drive_core::cache {

// How long a statement waits for another connection's lock before SQLITE_BUSY.
inline constexpr int kBusyTimeoutMs = 5000;

// Opens the database file and prepares it (settings, schema). `unreadable`
// is set when the failure says that the file holds no database SQLite can
// read: "file is not a database" or "database disk image is malformed".
Result<sqlite3*> open_database(const std::filesystem::path& db_path, bool& unreadable);

// Owns an open connection and closes it when it goes. Every statement
// prepared on it must be finalised first (a connection with unfinalised
// statements does not close): declare it before the statements' holders.
class DatabaseConnection {
 public:
  explicit DatabaseConnection(sqlite3* db) : db_(db) {}
  ~DatabaseConnection();
  DatabaseConnection(const DatabaseConnection&) = delete;
  DatabaseConnection& operator=(const DatabaseConnection&) = delete;

  sqlite3* get() const { return db_; }

 private:
  sqlite3* db_;
};

}  // namespace drive_core::cache
