#pragma once
// The offline cache's SQLite database file: opening it with the store's
// connection settings and schema, and the connection's owner.
//
// Opening is blocking and touches nothing but the file; the connection is
// opened without SQLite's own mutex, so its owner serialises every use of
// it (CacheStore's lock).

#include <filesystem>
#include <utility>

#include "error.hpp"

struct sqlite3;

namespace drive_core::cache {

// How long a statement waits for another connection's lock before SQLITE_BUSY.
inline constexpr int kBusyTimeoutMs = 5000;

// Opens the database file and prepares it (settings, schema). A file that
// holds no database SQLite can read ("file is not a database", "database
// disk image is malformed") fails with kind DamagedDatabase.
Result<sqlite3*> open_database(const std::filesystem::path& db_path);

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
  // Stops owning the connection and returns it; the caller closes it.
  sqlite3* release() { return std::exchange(db_, nullptr); }

 private:
  sqlite3* db_;
};

}  // namespace drive_core::cache
