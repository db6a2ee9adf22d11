#pragma once
// The node table of the offline cache ("nodes": one row per drive path,
// its JSON text and the columns copied out of it) and the change feed's
// cursor ("sync_state"): the writes of listings and change pages, and the
// plain reads of one node and of the cursor. The per-request look-ups are
// cache/node_lookups.hpp, the listings cache/child_listing.hpp.
//
// Owned by CacheStore, which lends it the store's lock and connection; every
// method takes that lock for its SQL and may be called from any thread.
// Statements are prepared when a method runs and finalised before it
// returns. Errors are SQLite's (kind Sqlite) or JSON's (kind Json), without
// context.

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/records.hpp"
#include "cache/node_columns.hpp"
#include "error.hpp"

struct sqlite3;

namespace drive_core::cache {

// One page for apply_change_pages: its records and, when given, the
// cursor that follows it. `texts`, when given, holds each record's
// DriveNode::to_json text made beforehand (one per record, in order), so
// that a writer whose commits wait for the disk spends no time making them.
// Everything stays owned by the caller.
struct ChangePageWrite {
  const std::vector<api::DriveNode>* nodes = nullptr;
  std::optional<std::string_view> cursor;
  const std::vector<std::string>* texts = nullptr;
};

class NodeTable {
 public:
  // `db_mutex` guards `db`; both outlive the table.
  NodeTable(std::mutex& db_mutex, sqlite3* db) : db_mutex_(db_mutex), db_(db) {}

  // Node rows. `json_text` is stored exactly as given; the other columns are
  // copied out of it. Text that does not parse fails before anything is written.
  Result<void> upsert_node(std::string_view path, std::string_view json_text);
  // Writes a page of nodes (path, JSON text) in one transaction. A failure
  // keeps the rows written before it and returns the error.
  Result<void> upsert_nodes(const std::vector<std::pair<std::string, std::string>>& nodes);
  // The same for records the service sent: each stored under its own path
  // with the text of DriveNode::to_json, its columns taken from the record
  // rather than parsed back out of that text.
  Result<void> upsert_node_records(const std::vector<api::DriveNode>& nodes);
  // A page of the change feed: its records written as upsert_node_records
  // writes them, then, when given, the cursor that follows the page, all in
  // one transaction (one commit for the page, not two). A failing row keeps
  // the rows before it and leaves the stored cursor as it was.
  Result<void> apply_change_page(const std::vector<api::DriveNode>& nodes,
                                 std::optional<std::string_view> cursor);
  // Several pages of the change feed in one commit: each page's records,
  // then its cursor when given, in order (the store ends with the last
  // cursor given). When anything fails, nothing of the group is kept and
  // the pages are written again one commit each, as apply_change_page
  // writes them, until one fails: the store and the error are then those
  // of writing the pages one by one. A group whose transaction cannot
  // begin returns that error with nothing written.
  Result<void> apply_change_pages(const std::vector<ChangePageWrite>& pages);
  Result<std::optional<nlohmann::json>> get_node(std::string_view path);

  // The change feed's cursor.
  Result<std::optional<std::string>> get_cursor();
  Result<void> set_cursor(std::string_view cursor);

  // How many writes of node rows have begun since the store was opened:
  // each call that writes or removes node rows (upserts, change pages, and
  // the store's delete_subtree through count_node_write()) counts one when
  // it takes the lock, whether it then succeeds or not. Equal counts at two
  // moments mean no node row changed in between.
  std::uint64_t node_writes() const { return node_writes_.load(); }
  // Counts one write of node rows made outside this table. Under db_mutex_.
  void count_node_write() { ++node_writes_; }

 private:
  // apply_change_page for one page of apply_change_pages.
  Result<void> apply_change_page(const ChangePageWrite& page);
  // Writes rows[i] with columns[i] for every i < columns.size(), in one
  // transaction that keeps the rows before a failing one.
  Result<void> write_page(const std::vector<std::pair<std::string, std::string>>& rows,
                          const std::vector<NodeColumns>& columns);
  // Runs write() in one IMMEDIATE transaction under db_mutex_ and commits
  // what it wrote, also when it fails part way.
  template <typename Write>
  Result<void> write_transaction(Write&& write);

  std::mutex& db_mutex_;  // the store's lock over its SQL work
  sqlite3* db_;
  std::atomic<std::uint64_t> node_writes_{0};  // raised under db_mutex_
};

}  // namespace drive_core::cache
