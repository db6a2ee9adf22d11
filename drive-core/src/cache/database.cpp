// Opening the cache database: the file's mode, the connection's settings
// and the schema; closing the connection.
#include "cache/database.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sqlite3.h>

#include "fs_util.hpp"
#include "sqlite/statement.hpp"

namespace drive_core::cache {
namespace fs = std::filesystem;
using sqlite::exec_sql;
using sqlite::sqlite_error;

namespace {

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
static_assert(kOpenFlags == 0x8046);

// This connection's own page cache, large enough that listing a big folder
// does not read the same pages from the file again on every request (the
// default is 2 MiB). It changes nothing for other connections.
// A commit is durable when it returns: after deleting the rollback journal
// SQLite syncs the folder too (EXTRA; FULL leaves the deletion unflushed, so
// a power cut could bring the journal back and undo a commit after which a
// removal or a move has already unlinked content files). One more flush per
// commit, and commits come a group of files at a time.
constexpr const char* kConnectionSettings = "PRAGMA cache_size = -16384; PRAGMA synchronous = EXTRA";

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS nodes ("
    "path TEXT PRIMARY KEY, name TEXT NOT NULL, node_type TEXT NOT NULL, entity_type TEXT, "
    "entity_id TEXT, etag TEXT, size INTEGER, mime_type TEXT, updated_at TEXT, json TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS pinned_paths (path TEXT PRIMARY KEY, pinned_at TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS sync_state (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS download_queue (path TEXT PRIMARY KEY, status TEXT NOT NULL, error TEXT);"
    "CREATE TABLE IF NOT EXISTS cached_files (path TEXT PRIMARY KEY, etag TEXT);"
    "CREATE INDEX IF NOT EXISTS idx_nodes_path ON nodes(path);";

}  // namespace

Result<sqlite3*> open_database(const fs::path& db_path) {
  {
    // What cannot be made here (a folder in the way) SQLite reports below.
    fs_util::Fd database(::open(db_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (database.valid()) (void)::fchmod(database.get(), 0600);
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(db_path.c_str(), &db, kOpenFlags, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_busy_timeout(db, kBusyTimeoutMs);
  Result<void> prepared;
  if (rc != SQLITE_OK) {
    Error error = db != nullptr ? sqlite_error(db) : Error(ErrorKind::Sqlite, sqlite3_errstr(rc));
    prepared = std::unexpected(std::move(error).context("open sqlite"));
  } else {
    prepared = exec_sql(db, kConnectionSettings);
    if (prepared) prepared = exec_sql(db, kSchema);
  }
  if (!prepared) {
    sqlite3_close(db);
    return std::unexpected(std::move(prepared.error()));
  }
  return db;
}

DatabaseConnection::~DatabaseConnection() { sqlite3_close(db_); }

}  // namespace drive_core::cache
