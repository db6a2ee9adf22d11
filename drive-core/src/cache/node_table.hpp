#pragma once
// The node table of the offline cache ("nodes": one row per drive path,
// its JSON text and the columns copied out of it) and the change feed's
// cursor ("sync_state"): the writes of listings and change pages, and the
// cursor's read. The reads of nodes are cache/node_lookups.hpp (one path)
// and cache/child_listing.hpp (a folder's children).
//
// Owned by CacheStore, which lends it the store's connection
// (cache/connection.hpp); every method takes its lock for the SQL work and
// may be called from any thread.
// Statements are prepared when a method runs and finalised before it
// returns. Errors are SQLite's (kind Sqlite) or JSON's (kind Json), without
// context.

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/records.hpp"
#include "cache/connection.hpp"
#include "cache/node_columns.hpp"
#include "error.hpp"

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
  // `connection` outlives the table.
  explicit NodeTable(StoreConnection& connection) : connection_(connection) {}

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
  // One record written as upsert_node_records() writes it, inside a
  // transaction that the caller holds under the connection's lock (the
  // store's record of a move); counts as a write of node rows.
  Result<void> write_record_held(const api::DriveNode& node);
  // Several pages of the change feed in one commit: each page's records,
  // then its cursor when given, in order (the store ends with the last
  // cursor given). When anything fails, nothing of the group is kept and
  // the pages are written again one commit each, until one fails: the store
  // and the error are then those of writing the pages one by one.
  Result<void> apply_change_pages(const std::vector<ChangePageWrite>& pages);

  // The change feed's cursor.
  Result<std::optional<std::string>> get_cursor();
  Result<void> set_cursor(std::string_view cursor);

  // How many writes of node rows have begun since the store was opened:
  // each call that writes or removes node rows (upserts, change pages, and
  // the store's delete_subtree through count_node_write()) counts one when
  // it takes the lock, whether it then succeeds or not. Equal counts at two
  // moments mean no node row changed in between.
  std::uint64_t node_writes() const { return node_writes_.load(); }
  // Counts one write of node rows made outside this table. Under the
  // connection's lock.
  void count_node_write() { ++node_writes_; }

 private:
  // One page of the change feed: its records written as
  // upsert_node_records writes them, then, when given, the cursor that
  // follows the page, in one commit. A failing row keeps the rows before it
  // and leaves the stored cursor as it was.
  Result<void> apply_change_page(const ChangePageWrite& page);
  // Writes rows[i] with columns[i] for every i < columns.size(), in one
  // transaction that keeps the rows before a failing one.
  Result<void> write_page(const std::vector<std::pair<std::string, std::string>>& rows,
                          const std::vector<NodeColumns>& columns);
  // Runs write() under the lock, keeping what it wrote also when it fails
  // part way (StoreConnection::keeping_what_is_written).
  template <typename Write>
  Result<void> write_transaction(Write&& write);

  StoreConnection& connection_;
  std::atomic<std::uint64_t> node_writes_{0};  // raised under the connection's lock
};

}  // namespace drive_core::cache
