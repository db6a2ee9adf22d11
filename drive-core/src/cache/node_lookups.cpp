// The per-request look-ups: kept statements, the brief lock try of the
// callers that must not wait, and the rows remembered between commits.
#include "cache/node_lookups.hpp"

#include <sqlite3.h>

#include <chrono>

#include "cache/database.hpp"
#include "scope_exit.hpp"

namespace drive_core::cache {

namespace {

constexpr std::string_view kSelectNode = "SELECT json FROM nodes WHERE path = ?1";
// One row always: the node's text and the content's etag, NULL when absent.
constexpr std::string_view kSelectRead =
    "SELECT (SELECT json FROM nodes WHERE path = ?1), (SELECT etag FROM cached_files WHERE path = ?1)";

// How long a caller that must not wait tries for the store's lock: longer
// than a look-up holds it, far shorter than a page of writes does.
constexpr auto kBriefLockTry = std::chrono::microseconds(50);

bool is_busy(sqlite3* db) { return (sqlite3_extended_errcode(db) & 0xff) == SQLITE_BUSY; }

// A stored node text read into a record; errors have kind Json.
Result<api::DriveNode> decode_stored_node(std::string_view text) {
  std::string path;
  // Declared apart: GCC 12 at -O2 warns falsely (-Wmaybe-uninitialized)
  // on a Result of a Result declared by DRIVE_TRY_DECLARE.
  Result<api::DriveNode> node;
  DRIVE_TRY_ASSIGN(node, api::DriveNode::from_stored_text(text, path));
  return node;
}

}  // namespace

template <typename Read>
auto NodeLookups::read_locked(Wait wait, Read&& read) -> std::optional<decltype(read())> {
  if (wait == Wait::Yes) {
    const auto lock = connection_.lock();
    return read();
  }
  const std::optional<StoreConnection::Lock> lock = connection_.lock_briefly(kBriefLockTry);
  if (!lock) return std::nullopt;
  if (connection_.retired()) return read();  // which fails
  // Without a busy handler SQLite answers SQLITE_BUSY at once instead of
  // sleeping while another connection writes; the handler is back before
  // the lock is released, however the read ends.
  sqlite3* const db = connection_.db();
  sqlite3_busy_timeout(db, 0);
  const ScopeExit wait_again{[db] { sqlite3_busy_timeout(db, kBusyTimeoutMs); }};
  auto result = read();
  if (!result && is_busy(db)) return std::nullopt;
  return result;
}

NodeLookups::NodeLookups(StoreConnection& connection, fs_util::Fd database_file)
    : connection_(connection), memo_(std::make_unique<RowMemo>(std::move(database_file))) {}

Result<Statement*> NodeLookups::kept(std::optional<Statement>& slot, std::string_view sql) {
  return connection_.keep_prepared(slot, sql);
}

Result<std::optional<std::vector<std::optional<std::string>>>> NodeLookups::one_row(Statement& stmt, int columns) {
  const ScopeExit reset{[&stmt] { stmt.reset(); }};
  DRIVE_TRY_DECLARE(auto row, stmt.step());
  if (!row) return std::nullopt;
  std::vector<std::optional<std::string>> texts(static_cast<std::size_t>(columns));
  for (int i = 0; i < columns; ++i) {
    if (stmt.column_is_null(i)) continue;
    DRIVE_TRY_ASSIGN(texts[static_cast<std::size_t>(i)], stmt.column_text(i));
  }
  return texts;
}

namespace {

// The lookups of get_node_record and lookup_read, waiting or not.
using Row = LookupRow;
constexpr int kNodeQuery = 0;
constexpr int kReadQuery = 1;

Result<std::optional<api::DriveNode>> node_of(const Row& row) {
  if (!row || !(*row)[0]) return std::optional<api::DriveNode>{};
  DRIVE_TRY_DECLARE(api::DriveNode node, decode_stored_node(*(*row)[0]));
  return std::optional<api::DriveNode>(std::move(node));
}

Result<ReadLookup> read_lookup_of(const Row& row) {
  ReadLookup found;
  if (!row) return found;
  if ((*row)[0]) {
    DRIVE_TRY_DECLARE(api::DriveNode node, decode_stored_node(*(*row)[0]));
    found.node = std::move(node);
  }
  found.content_etag = (*row)[1];
  return found;
}

// The row the memo keeps for the look-up, else the one `read` gives (none:
// it would have waited), kept when the database did not change meanwhile.
template <typename Read>
std::optional<Result<std::shared_ptr<const Row>>> remembered(RowMemo& memo, int query, std::string_view path,
                                                             Read&& read) {
  const std::optional<std::uint32_t> stamp = memo.stamp();
  if (stamp) {
    if (std::shared_ptr<const Row> row = memo.find(query, *stamp, path)) return row;
  }
  std::optional<Result<Row>> row = read();
  if (!row) return std::nullopt;
  if (!*row) return std::unexpected(std::move(row->error()));
  auto kept = std::make_shared<const Row>(std::move(**row));
  if (stamp && memo.stamp() == stamp) memo.keep(query, *stamp, path, kept);
  return kept;
}

}  // namespace

std::optional<Result<std::shared_ptr<const Row>>> NodeLookups::find_row(Wait wait, int query,
                                                                        std::optional<Statement>& slot,
                                                                        std::string_view sql, std::string_view path,
                                                                        int columns) {
  // The rows remembered of a cache set aside are not answered any more.
  if (connection_.retired()) return std::unexpected(StoreConnection::retired_error());
  return remembered(*memo_, query, path, [&] {
    return read_locked(wait, [&]() -> Result<Row> {
      DRIVE_TRY_DECLARE(Statement * stmt, kept(slot, sql));
      DRIVE_TRY(stmt->bind_text(1, path));
      return one_row(*stmt, columns);
    });
  });
}

std::optional<Result<std::optional<api::DriveNode>>> NodeLookups::find_node(Wait wait, std::string_view path) {
  auto row = find_row(wait, kNodeQuery, select_node_, kSelectNode, path, 1);
  if (!row) return std::nullopt;
  if (!*row) return std::unexpected(std::move(row->error()));
  return node_of(***row);  // read outside the lock
}

std::optional<Result<ReadLookup>> NodeLookups::find_read(Wait wait, std::string_view path) {
  auto row = find_row(wait, kReadQuery, select_read_, kSelectRead, path, 2);
  if (!row) return std::nullopt;
  if (!*row) return std::unexpected(std::move(row->error()));
  return read_lookup_of(***row);  // read outside the lock
}

Result<std::optional<api::DriveNode>> NodeLookups::get_node_record(std::string_view path) {
  return *find_node(Wait::Yes, path);
}

std::optional<Result<std::optional<api::DriveNode>>> NodeLookups::try_get_node_record(std::string_view path) {
  return find_node(Wait::No, path);
}

Result<ReadLookup> NodeLookups::lookup_read(std::string_view path) { return *find_read(Wait::Yes, path); }

std::optional<Result<ReadLookup>> NodeLookups::try_lookup_read(std::string_view path) {
  return find_read(Wait::No, path);
}

}  // namespace drive_core::cache
