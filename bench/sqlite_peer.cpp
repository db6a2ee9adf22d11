/*
 * Logs, for the process's SQLite connections, how many "nodes" rows each committed transaction
 * wrote, and writes the peer's bare upserts. An auto-extension gives each new connection its own
 * Pending counter. The update hook raises that counter, the commit hook appends it to the shared
 * log and zeroes it, and the rollback hook zeroes it. CommitWatch remembers the log's length when
 * built and reads what came after. pages_per_commit turns those row counts into page groups, and
 * peer_write replays each group as one transaction while its own commits and flushes are counted.
 */
#include "sqlite_peer.hpp"

#include <sqlite3.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

namespace bench {
namespace {

namespace fs = std::filesystem;

// What one connection has written to "nodes" in its open transaction.
struct Pending {
  // Rows this connection wrote to "nodes" since its last commit or rollback.
  std::uint64_t node_rows = 0;
};

std::mutex log_mutex;
// Only ever appended to, so an index taken by a CommitWatch stays valid for the whole process.
std::vector<std::uint64_t> committed;  // guarded by log_mutex

// Fires for each row inserted, updated or deleted, an upsert's update included; rows of any other
// table, such as sync_state, are not counted.
void on_update(void* state, int, const char*, const char* table, sqlite3_int64) {
  if (std::strcmp(table, "nodes") == 0) ++static_cast<Pending*>(state)->node_rows;
}

// A commit that touched no "nodes" row logs 0; pages_per_commit leaves those out.
int on_commit(void* state) {
  auto* pending = static_cast<Pending*>(state);
  std::lock_guard lock(log_mutex);
  committed.push_back(pending->node_rows);
  pending->node_rows = 0;
  return 0;  // non-zero would turn the commit into a rollback
}

// Rows of a rolled-back transaction are dropped so they do not inflate the next commit.
void on_rollback(void* state) { static_cast<Pending*>(state)->node_rows = 0; }

// Runs for every connection opened after registration. The state lives as
// long as the process: a connection's close is not seen here.
int hook_connection(sqlite3* db, const char**, const void*) {
  auto* pending = new Pending;
  sqlite3_update_hook(db, on_update, pending);
  sqlite3_commit_hook(db, on_commit, pending);
  sqlite3_rollback_hook(db, on_rollback, pending);
  return SQLITE_OK;
}

// SQLITE_DONE and SQLITE_ROW also pass, so results of sqlite3_step go through the same check; with
// no handle the message comes from the code alone.
void check(int rc, sqlite3* db, const char* what) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return;
  throw std::runtime_error(fmt::format("{}: {}", what, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
}

void exec(sqlite3* db, const std::string& sql) {
  check(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), db, sql.c_str());
}

// SQLITE_STATIC does not copy: the string must stay alive while the statement is stepped, which
// holds here because the pages outlive each step.
void bind_text(sqlite3_stmt* stmt, int index, const std::optional<std::string>& value) {
  if (value) {
    sqlite3_bind_text(stmt, index, value->data(), static_cast<int>(value->size()), SQLITE_STATIC);
  } else {
    sqlite3_bind_null(stmt, index);
  }
}

// Two statements in one string, which sqlite3_exec runs in turn.
constexpr const char* kTwoColumnTables =
    "CREATE TABLE nodes (path TEXT PRIMARY KEY, json TEXT NOT NULL);"
    "CREATE TABLE sync_state (key TEXT PRIMARY KEY, value TEXT NOT NULL)";
// A path written twice updates its row instead of failing on the primary key.
constexpr const char* kTwoColumnUpsert =
    "INSERT INTO nodes (path, json) VALUES (?1, ?2) ON CONFLICT(path) DO UPDATE SET json = excluded.json";
constexpr const char* kCacheUpsert =
    "INSERT INTO nodes (path, name, node_type, entity_type, entity_id, etag, size, mime_type, updated_at, json) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) ON CONFLICT(path) DO UPDATE SET "
    "name = excluded.name, node_type = excluded.node_type, entity_type = excluded.entity_type, "
    "entity_id = excluded.entity_id, etag = excluded.etag, size = excluded.size, mime_type = excluded.mime_type, "
    "updated_at = excluded.updated_at, json = excluded.json";
// One row keyed 'cursor', replaced by each page that carries a cursor.
constexpr const char* kSetCursor = "INSERT OR REPLACE INTO sync_state (key, value) VALUES ('cursor', ?1)";

// Binds 2 parameters for TwoColumns and 10 for CacheSchema, matching the placeholders of the
// upsert prepared for that table; empty optionals become NULL.
void bind_node(sqlite3_stmt* stmt, PeerTable table, const PeerNode& node) {
  sqlite3_bind_text(stmt, 1, node.path.data(), static_cast<int>(node.path.size()), SQLITE_STATIC);
  if (table == PeerTable::TwoColumns) {
    sqlite3_bind_text(stmt, 2, node.json.data(), static_cast<int>(node.json.size()), SQLITE_STATIC);
    return;
  }
  sqlite3_bind_text(stmt, 2, node.name.data(), static_cast<int>(node.name.size()), SQLITE_STATIC);
  sqlite3_bind_text(stmt, 3, node.type.data(), static_cast<int>(node.type.size()), SQLITE_STATIC);
  bind_text(stmt, 4, node.entity_type);
  bind_text(stmt, 5, node.entity_id);
  bind_text(stmt, 6, node.etag);
  if (node.size) {
    sqlite3_bind_int64(stmt, 7, *node.size);
  } else {
    sqlite3_bind_null(stmt, 7);
  }
  bind_text(stmt, 8, node.mime_type);
  bind_text(stmt, 9, node.updated_at);
  sqlite3_bind_text(stmt, 10, node.json.data(), static_cast<int>(node.json.size()), SQLITE_STATIC);
}

// Writes pages [first, first + count) in one transaction.
void write_group(sqlite3* db, sqlite3_stmt* upsert, sqlite3_stmt* cursor, PeerTable table,
                 const std::vector<PeerPage>& pages, std::size_t first, std::size_t count) {
  // Every row of the group and each page's cursor share one commit, so the commit log gets one
  // entry per group.
  exec(db, "BEGIN");
  for (std::size_t p = first; p < first + count; ++p) {
    for (const PeerNode& node : pages[p].nodes) {
      bind_node(upsert, table, node);
      check(sqlite3_step(upsert), db, "peer upsert");
      // Reset lets the prepared upsert run again with the next node's bindings.
      sqlite3_reset(upsert);
    }
    if (pages[p].cursor) {
      bind_text(cursor, 1, pages[p].cursor);
      check(sqlite3_step(cursor), db, "peer cursor");
      sqlite3_reset(cursor);
    }
  }
  exec(db, "COMMIT");
}

}  // namespace

void install_commit_log() {
  static std::once_flag once;
  // Only connections opened after registration get the hooks; call_once keeps repeated calls from
  // registering again.
  std::call_once(once, [] { sqlite3_auto_extension(reinterpret_cast<void (*)()>(hook_connection)); });
}

CommitWatch::CommitWatch() {
  std::lock_guard lock(log_mutex);
  // Commits logged before this point are left out of every reading.
  start_ = committed.size();
}

std::vector<std::uint64_t> CommitWatch::node_rows_per_commit() const {
  std::lock_guard lock(log_mutex);
  return {committed.begin() + static_cast<std::ptrdiff_t>(start_), committed.end()};
}

// With page_rows 500, node_rows {0, 1500, 500} gives {3, 1}; a commit of 1200 rows throws.
std::vector<std::size_t> pages_per_commit(const std::vector<std::uint64_t>& node_rows, std::size_t page_rows) {
  std::vector<std::size_t> groups;
  for (std::uint64_t rows : node_rows) {
    if (rows == 0) continue;
    if (rows % page_rows != 0) {
      throw std::runtime_error(fmt::format("a commit of {} rows ends inside a page of {}", rows, page_rows));
    }
    groups.push_back(rows / page_rows);
  }
  return groups;
}

PeerNode peer_node(const drive_core::api::DriveNode& node) {
  auto json = node.to_json();
  // A node that cannot be serialised stops the benchmark.
  if (!json) throw std::runtime_error(json.error().chain());
  return {node.path,      node.name, node.type,      std::move(*json), node.entity_type,
          node.entity_id, node.etag, node.mime_type, node.updated_at,  node.size};
}

std::vector<std::string> cache_schema_of(const fs::path& cache_db) {
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(cache_db.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), db, "open the cache database");
  sqlite3_stmt* stmt = nullptr;
  // ORDER BY type DESC puts each CREATE TABLE before the CREATE INDEX statements built on it; rows
  // without sql, such as primary-key autoindexes, are skipped.
  check(sqlite3_prepare_v2(db,
                           "SELECT sql FROM sqlite_master WHERE tbl_name IN ('nodes', 'sync_state') "
                           "AND sql IS NOT NULL ORDER BY type DESC, rowid",
                           -1, &stmt, nullptr),
        db, "read the cache's schema");
  std::vector<std::string> statements;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    statements.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  // An empty result means the file holds neither table.
  if (statements.empty()) throw std::runtime_error("the cache database has no nodes table");
  return statements;
}

PeerWrite peer_write(const fs::path& db_path, PeerTable table, const std::vector<std::string>& cache_schema,
                     const std::vector<PeerPage>& pages, const std::vector<std::size_t>& groups) {
  install_commit_log();  // the peer's commits are counted as ours are
  fs::create_directories(db_path.parent_path());
  sqlite3* db = nullptr;
  check(sqlite3_open(db_path.c_str(), &db), db, "open the peer database");
  // The cache store's page cache: with SQLite's default of 2 MiB a large
  // transaction spills pages to the file before its commit, and each spill
  // flushes the journal once more than ours does.
  exec(db, "PRAGMA cache_size = -16384");
  // The tables are made before the watches and the clock start, so their creation is neither timed
  // nor counted.
  if (table == PeerTable::TwoColumns) {
    exec(db, kTwoColumnTables);
  } else {
    for (const std::string& statement : cache_schema) exec(db, statement);
  }
  sqlite3_stmt* upsert = nullptr;
  sqlite3_stmt* cursor = nullptr;
  PeerWrite write;
  // Started after the schema, so only the grouped writes' commits and flushes are counted.
  const CommitWatch commits;
  const SyncWatch syncs;
  const auto start = std::chrono::steady_clock::now();
  check(sqlite3_prepare_v2(db, table == PeerTable::TwoColumns ? kTwoColumnUpsert : kCacheUpsert, -1, &upsert, nullptr),
        db, "prepare the peer upsert");
  check(sqlite3_prepare_v2(db, kSetCursor, -1, &cursor, nullptr), db, "prepare the peer cursor");
  std::size_t first = 0;
  for (std::size_t count : groups) {
    // Checked before each group is written, so an overrun stops before touching pages past the
    // end.
    if (first + count > pages.size()) throw std::runtime_error("the groups hold more pages than there are");
    write_group(db, upsert, cursor, table, pages, first, count);
    first += count;
  }
  sqlite3_finalize(upsert);
  sqlite3_finalize(cursor);
  write.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  write.syncs = syncs.counted();
  write.commits = commits.commits();
  sqlite3_close(db);
  // Checked only after all groups are written and timed; pages left over mean the groups fell
  // short.
  if (first != pages.size()) throw std::runtime_error("the groups hold fewer pages than there are");
  return write;
}

}  // namespace bench
