#pragma once
// The look-ups of the node table that run for every drive request: a path's
// node, and a path's node with the etag of its stored content. They keep
// their statements prepared for the table's life (reset before the store's
// lock is released, so no read transaction outlives a call) and remember
// their rows while the database file is unchanged (cache/row_memo.hpp).
//
// Owned by CacheStore, which lends it the store's connection
// (cache/connection.hpp); every method may be called from any thread. Errors are SQLite's (kind Sqlite)
// or JSON's (kind Json), without context.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.hpp"
#include "cache/connection.hpp"
#include "cache/row_memo.hpp"
#include "cache/sql_steps.hpp"
#include "error.hpp"
#include "fs_util.hpp"

namespace drive_core::cache {

// What a read of a path needs, found by one statement: the path's node
// (as get_node_record) and the etag recorded with its stored content (as
// cached_etag).
struct ReadLookup {
  std::optional<api::DriveNode> node;
  std::optional<std::string> content_etag;
};

class NodeLookups {
 public:
  // `connection` outlives the look-ups. `database_file` is the memo's own
  // descriptor of the database (opened for reading; invalid: every look-up
  // goes to SQLite).
  NodeLookups(StoreConnection& connection, fs_util::Fd database_file);

  // The node stored under the path, read straight into a record; none when
  // there is no row. A stored text that is not one JSON value or does not
  // read as a DriveNode fails with kind Json.
  Result<std::optional<api::DriveNode>> get_node_record(std::string_view path);
  Result<ReadLookup> lookup_read(std::string_view path);

  // The same two look-ups for callers that must not wait (the WebDAV
  // server's two workers): none, having changed nothing, when another
  // caller holds the store for longer than a look-up takes, or when SQLite
  // would have to wait for another connection's lock.
  std::optional<Result<std::optional<api::DriveNode>>> try_get_node_record(std::string_view path);
  std::optional<Result<ReadLookup>> try_lookup_read(std::string_view path);

 private:
  enum class Wait { Yes, No };
  // Runs `read` (SQL under the lock) as the try_ look-ups need: with
  // Wait::No the lock is only tried briefly and SQLite's busy wait is off,
  // and none stands for "would have waited".
  template <typename Read>
  auto read_locked(Wait wait, Read&& read) -> std::optional<decltype(read())>;
  // The row of `path` by the look-up `query` (its statement kept in `slot`,
  // `columns` texts read), from the memo or the database.
  std::optional<Result<std::shared_ptr<const LookupRow>>> find_row(Wait wait, int query, std::optional<Statement>& slot,
                                                                   std::string_view sql, std::string_view path,
                                                                   int columns);
  std::optional<Result<std::optional<api::DriveNode>>> find_node(Wait wait, std::string_view path);
  std::optional<Result<ReadLookup>> find_read(Wait wait, std::string_view path);
  // The kept statement of `slot`, prepared on first use. Under the lock.
  Result<Statement*> kept(std::optional<Statement>& slot, std::string_view sql);
  // Steps `stmt` (bound, at most one row) and copies the texts of the row's
  // first `columns` columns (none for NULL); no row gives none. Resets the
  // statement however it ends. Under the lock.
  Result<std::optional<std::vector<std::optional<std::string>>>> one_row(Statement& stmt, int columns);

  StoreConnection& connection_;
  // Kept statements, under the lock.
  std::optional<Statement> select_node_;
  std::optional<Statement> select_read_;
  // The rows of the look-ups while the file is unchanged.
  std::unique_ptr<RowMemo> memo_;
};

}  // namespace drive_core::cache
