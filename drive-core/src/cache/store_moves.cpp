// A move that the service made, recorded in the offline cache: the moved
// file's stored content given its new name, the rows of both subtrees and
// the moved entry replaced in one transaction, then the content files of
// the removed rows removed.
#include <algorithm>
#include <mutex>

#include "api/records.hpp"
#include "cache/connection.hpp"
#include "cache/content_folder.hpp"
#include "cache/content_records.hpp"
#include "cache/node_table.hpp"
#include "cache/sql_steps.hpp"
#include "cache/store.hpp"
#include "cache/store_parts.hpp"
#include "log.hpp"
#include "scope_exit.hpp"

namespace drive_core::cache {
namespace fs = std::filesystem;

namespace {

// A row of stored content: its etag (none for NULL).
struct StoredRow {
  std::optional<std::string> etag;
  bool operator==(const StoredRow&) const = default;
};

// The path's row of stored content; none without one. Under the lock.
Result<std::optional<StoredRow>> stored_row(StoreConnection& connection, std::string_view path) {
  DRIVE_TRY_DECLARE(auto stmt, connection.prepare("SELECT etag FROM cached_files WHERE path = ?1"));
  DRIVE_TRY(stmt.bind_text(1, path));
  DRIVE_TRY_DECLARE(bool row, stmt.step());
  if (!row) return std::optional<StoredRow>();
  if (stmt.column_is_null(0)) return std::optional<StoredRow>(StoredRow{});
  DRIVE_TRY_DECLARE(std::string etag, stmt.column_text(0));
  return std::optional<StoredRow>(StoredRow{std::move(etag)});
}

// The content stored for `from` given the name of `to`'s content file;
// the row it was stored under (none when there was nothing to carry, or it
// could not be carried: `to`'s content is then dropped). Under the
// folder's record_mutex(), so no recording changes either file meanwhile.
std::optional<StoredRow> carry_stored(ContentFolder& folder, StoreConnection& connection, std::string_view from,
                                      std::string_view to) {
  std::optional<StoredRow> row;
  {
    const auto lock = connection.lock();
    Result<std::optional<StoredRow>> read = stored_row(connection, from);
    if (!read || !*read) return std::nullopt;
    row = std::move(**read);
  }
  if (Result<void> linked = folder.link_content(from, to); !linked) {
    logger(log_target::kSync)
        ->warn("could not move the stored content of {} to {}; it is dropped: {}", from, to, linked.error().chain());
    return std::nullopt;
  }
  return row;
}

}  // namespace

Result<void> CacheStore::record_move(std::string_view from, std::string_view to, const api::DriveNode& moved,
                                     bool carry_content) {
  const std::string_view destination = moved.path;
  std::vector<std::string_view> subtrees = {from, to};
  if (destination != to) subtrees.push_back(destination);
  Parts& parts = live();
  const ScopeExit counted{[&parts] { parts.records.count_content_write(); }};
  // A legacy flat name takes its hashed one first (which takes the mutex).
  // Onto itself nothing moves, and nothing is carried.
  bool carry = false;
  if (carry_content && from != destination) {
    Result<std::optional<fs::path>> located = parts.folder.locate_content(from);
    carry = located && located->has_value();
  }

  bool carried = false;
  std::vector<std::string> removed;
  {
    // The content folder held in use across the link and the transaction: a
    // cache set aside meanwhile gets no link into the folder that takes its
    // name.
    DRIVE_TRY_DECLARE(const ContentFolder::InUse in_use, parts.folder.use_for_change());
    std::unique_lock recording(parts.folder.record_mutex(), std::defer_lock);
    std::optional<StoredRow> row;
    if (carry) {
      recording.lock();
      row = carry_stored(parts.folder, parts.connection, from, destination);
    }
    StoreConnection& connection = parts.connection;
    const auto lock = connection.lock();
    DRIVE_TRY_ASSIGN(removed, connection.all_or_nothing([&]() -> Result<std::vector<std::string>> {
      // The row carried, unless a removal (which takes no record_mutex)
      // took `from`'s meanwhile: then the content goes with it.
      if (row) {
        DRIVE_TRY_DECLARE(std::optional<StoredRow> now, stored_row(connection, from));
        carried = now == row;
      }
      DRIVE_TRY_DECLARE(std::vector<std::string> stored, forget_subtrees(parts, subtrees));
      DRIVE_TRY(parts.nodes.write_record_held(moved));
      if (carried) {
        DRIVE_TRY_DECLARE(auto stmt, connection.prepare(kRecordContent));
        DRIVE_TRY(stmt.bind_text(1, destination));
        DRIVE_TRY(stmt.bind_optional_text(2, row->etag));
        DRIVE_TRY(stmt.run());
      }
      return stored;
    }));
  }
  // The carried content keeps its new name; whatever else is there now (the
  // replaced content, or moved bytes without their row) goes, and so does
  // any file left under the source's name.
  std::erase(removed, destination);
  if (!carried) removed.emplace_back(destination);
  removed.emplace_back(from);
  return remove_contents(parts, removed);
}

}  // namespace drive_core::cache
