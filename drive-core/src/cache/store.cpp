// The SQL half of CacheStore: opening, node rows, cursor, pins and the
// records of stored contents. Each method prepares its statements under the
// store's lock and finalises them before the lock is released, except the
// kept statements of the per-request look-ups, which are reset instead;
// file work (content_files.cpp) runs outside the lock.
#include "cache/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "api/canonical_node.hpp"
#include "api/child_paths.hpp"
#include "buffer_shelf.hpp"
#include "cache/content_files.hpp"
#include "cache/database.hpp"
#include "cache/listing_order.hpp"
#include "cache/node_columns.hpp"
#include "cache/row_memo.hpp"
#include "cache/sql_steps.hpp"
#include "fs_util.hpp"
#include "log.hpp"
#include "unreadable_files.hpp"

namespace drive_core::cache {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The rows stored under a folder's direct children: the range of the path
// index that starts with ?1 = "{folder}/" (every such path lies between it
// and ?2, the same text with its last "/" raised to "0"), without a "/" in
// the bytes from ?3 = its length + 1 on. Unordered: the listing's order is
// made by sort_listing().
// Only their rowids, which the path index holds beside the paths: the rows
// themselves are then read in rowid order (kSelectRowRun), the order of the
// table's pages, instead of in path order, which jumps between the pages of
// a table filled in any other order and reads most of them again and again
// from the file once a large folder's rows outgrow the page cache.
constexpr std::string_view kSelectChildren =
    "SELECT rowid FROM nodes WHERE path > ?1 AND path < ?2 "
    "AND instr(substr(CAST(path AS BLOB), ?3), x'2F') = 0";
// A run of consecutive rowids, all of them rows: children stored together
// (a folder's first listing, a page of changes) read in one pass over the
// table instead of one look-up each.
constexpr std::string_view kSelectRowRun = "SELECT json, node_type, name FROM nodes WHERE rowid BETWEEN ?1 AND ?2";
// The same for the drive's root: every path without a "/".
constexpr std::string_view kSelectRootChildren =
    "SELECT json, node_type, name FROM nodes WHERE instr(CAST(path AS BLOB), x'2F') = 0";


// In SQL text '\' is one backslash: SQL string literals have no escapes.
constexpr std::string_view kSelectSubtreeContents =
    "SELECT path FROM cached_files WHERE path = ?1 OR path LIKE ?2 ESCAPE '\\'";

// A pin is escaped the way like_prefix_pattern() escapes a path before it is
// used as a pattern, so "_" and "%" in a pin match only themselves.
constexpr std::string_view kIsPinned =
    "SELECT 1 FROM pinned_paths WHERE ?1 = path OR ?1 LIKE "
    "replace(replace(replace(path, '\\', '\\\\'), '%', '\\%'), '_', '\\_') || '/%' ESCAPE '\\' LIMIT 1";


// Pin `pin` covers `path` when they are equal or the path lies under the pin,
// byte for byte.
bool covers(std::string_view pin, std::string_view path) {
  if (path == pin) return true;
  return path.size() > pin.size() && path.starts_with(pin) && path[pin.size()] == '/';
}

}  // namespace

std::vector<api::DriveNode> decode_node_list(const std::vector<json>& values) {
  std::vector<api::DriveNode> nodes;
  nodes.reserve(values.size());
  for (const json& value : values) {
    auto node = api::DriveNode::from_json_value(value);
    if (node) nodes.push_back(std::move(*node));
  }
  return nodes;
}

CacheStore::CacheStore(fs::path content_dir, fs_util::Fd content_folder, sqlite3* db, fs_util::Fd database_file)
    : content_dir_(std::move(content_dir)),
      content_folder_(std::move(content_folder)),
      connection_(db),
      db_(db),
      nodes_(db_mutex_, db),
      lookups_(db_mutex_, db, std::move(database_file)),
      group_durability_(fs_util::group_durability(content_dir_)) {}

CacheStore::~CacheStore() = default;

Result<std::shared_ptr<CacheStore>> CacheStore::open(const fs::path& cache_dir) {
  // A NUL byte would silently cut the path short in every system call.
  if (cache_dir.native().find('\0') != std::string::npos) {
    return std::unexpected(Error::from_errno(EINVAL));
  }
  // The cache is the user's alone: its folders 0700, the database 0600
  // (SQLite would create it 0644; its journals take the file's mode).
  fs::path content_dir = cache_dir / "files";
  DRIVE_TRY(fs_util::create_private_dirs(cache_dir));
  DRIVE_TRY(fs_util::create_private_dirs(content_dir));
  remove_orphan_copies(content_dir);

  fs::path db_path = cache_dir / "drive.db";
  bool unreadable = false;
  Result<sqlite3*> db = open_database(db_path, unreadable);
  std::optional<fs::path> kept;
  if (!db && unreadable) {
    // A damaged database would fail every session for good. It is kept
    // aside, once, and an empty cache starts; the service fills it again.
    DRIVE_TRY_ASSIGN(kept, with_context(keep_unreadable_aside(db_path),
                                        fmt::format("keep unreadable cache database {}", db_path.string())));
    logger(log_target::kSync)
        ->warn("offline cache database {} could not be read ({}); kept it as {} and started an empty cache",
               db_path.string(), db.error().message(), kept->string());
    db = open_database(db_path, unreadable);
  }
  if (!db) return std::unexpected(std::move(db.error()));
  // The memo's own descriptor of the file, for its change counter; without
  // it the look-ups simply go to SQLite every time.
  fs_util::Fd database_file(::open(db_path.c_str(), O_RDONLY | O_CLOEXEC));
  // Likewise the content folder's, for opening content by a short name.
  fs_util::Fd content_folder(::open(content_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::shared_ptr<CacheStore> store(
      new CacheStore(std::move(content_dir), std::move(content_folder), *db, std::move(database_file)));
  store->unreadable_kept_as_ = std::move(kept);
  // The one walk of the content folder; content_usage() follows it from here.
  if (auto size = store->content_size()) {
    store->usage_.store(*size);
    store->usage_known_.store(true);
  }
  return store;
}

Result<Statement*> CacheStore::kept(std::optional<Statement>& slot, std::string_view sql) {
  return keep_prepared(db_, slot, sql);
}


namespace {

// The rowids of a large folder's children, kept for the next listing.
BufferShelf<LargeVector<std::int64_t>>& rowid_shelf() {
  static BufferShelf<LargeVector<std::int64_t>> shelf;
  return shelf;
}

}  // namespace

template <typename OnCount, typename OnRow>
Result<void> CacheStore::for_each_child_row(std::string_view folder_path, std::string_view prefix, OnCount&& on_count,
                                            OnRow&& on_row) {
  std::lock_guard lock(db_mutex_);
  const auto each_row = [&on_row](Statement& stmt) -> Result<bool> {
    auto row = stmt.step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return false;
    std::string_view column[3];
    for (int i = 0; i < 3; ++i) DRIVE_TRY_ASSIGN(column[i], stmt.column_text_view(i));
    DRIVE_TRY(on_row(column[0], column[1], column[2]));
    return true;
  };
  if (folder_path.empty()) {
    Statement* stmt = nullptr;
    DRIVE_TRY_ASSIGN(stmt, kept(select_root_children_, kSelectRootChildren));
    const ResetOnExit reset{*stmt};
    for (;;) {
      bool more = false;
      DRIVE_TRY_ASSIGN(more, each_row(*stmt));
      if (!more) return {};
    }
  }

  Statement* children = nullptr;
  Statement* row = nullptr;
  DRIVE_TRY_ASSIGN(children, kept(select_children_, kSelectChildren));
  DRIVE_TRY_ASSIGN(row, kept(select_row_run_, kSelectRowRun));
  // Both reads see one state of the file.
  DRIVE_TRY(exec_sql(db_, "BEGIN"));
  struct EndRead {
    sqlite3* db;
    ~EndRead() {
      if (sqlite3_get_autocommit(db) == 0) (void)exec_sql(db, "COMMIT");
    }
  } end_read{db_};
  BorrowedBuffer rowids(rowid_shelf());
  {
    const ResetOnExit reset{*children};
    std::string upper(prefix);
    upper.back() = '/' + 1;
    DRIVE_TRY(children->bind_text(1, prefix));
    DRIVE_TRY(children->bind_text(2, upper));
    DRIVE_TRY(children->bind_int64(3, static_cast<std::int64_t>(prefix.size()) + 1));
    for (;;) {
      auto found = children->step();
      if (!found) return std::unexpected(std::move(found.error()));
      if (!*found) break;
      std::int64_t rowid = 0;
      DRIVE_TRY_ASSIGN(rowid, children->column_int64(0));
      rowids->push_back(rowid);
    }
  }
  std::sort(rowids->begin(), rowids->end());
  on_count(rowids->size());
  for (std::size_t first = 0; first < rowids->size();) {
    std::size_t last = first + 1;
    while (last < rowids->size() && (*rowids)[last] - 1 == (*rowids)[last - 1]) ++last;
    const ResetOnExit reset{*row};
    DRIVE_TRY(row->bind_int64(1, (*rowids)[first]));
    DRIVE_TRY(row->bind_int64(2, (*rowids)[last - 1]));
    for (bool more = true; more;) DRIVE_TRY_ASSIGN(more, each_row(*row));
    first = last;
  }
  return {};
}

namespace {

using Place = api::NodeListing::Place;

// Appends `text` to `block`; its place there.
Place append_text(LargeVector<char>& block, std::string_view text) {
  const auto at = static_cast<std::uint32_t>(block.size());
  block.insert(block.end(), text.begin(), text.end());
  return {at, static_cast<std::uint32_t>(text.size())};
}

std::string_view text_at(const LargeVector<char>& block, Place place) {
  return std::string_view(block.data() + place.at, place.size);
}

// Listings are held in 32-bit offsets; a block that would outgrow them fails.
Result<void> check_room(const LargeVector<char>& block, std::size_t more) {
  if (block.size() + more > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(Error(ErrorKind::Sqlite, "listing too large"));
  }
  return {};
}

// A listed row's type and name columns, which it is sorted by.
struct SortColumns {
  Place type, name;
};
BufferShelf<LargeVector<SortColumns>>& sort_column_shelf() {
  static BufferShelf<LargeVector<SortColumns>> shelf;
  return shelf;
}

}  // namespace

Result<CacheStore::ChildTexts> CacheStore::child_texts(std::string_view folder_path, std::string_view prefix) {
  ChildTexts out;
  out.block = listing_text_shelf().take();
  std::vector<Place> texts;
  BorrowedBuffer columns(sort_column_shelf());
  DRIVE_TRY(for_each_child_row(
      folder_path, prefix,
      [&](std::size_t rows) {
        texts.reserve(rows);
        columns->reserve(rows);
      },
      [&](std::string_view text, std::string_view type, std::string_view name) -> Result<void> {
        DRIVE_TRY(check_room(out.block, text.size() + type.size() + name.size()));
        texts.push_back(append_text(out.block, text));
        columns->push_back({append_text(out.block, type), append_text(out.block, name)});
        return {};
      }));
  BorrowedBuffer keys(listing_key_shelf());
  sort_listing(
      *keys, texts.size(), [&](std::size_t i) { return text_at(out.block, (*columns)[i].type); },
      [&](std::size_t i) { return text_at(out.block, (*columns)[i].name); });
  out.texts.reserve(texts.size());
  for (const ListingSortKey& key : *keys) out.texts.emplace_back(texts[key.row].at, texts[key.row].size);
  return out;
}

Result<std::vector<json>> CacheStore::list_children(std::string_view folder_path) {
  const std::string prefix = api::child_prefix(folder_path);
  ChildTexts rows;
  DRIVE_TRY_ASSIGN(rows, child_texts(folder_path, prefix));
  std::vector<json> children;
  for (const auto& [at, size] : rows.texts) {
    auto value = parse_json(std::string_view(rows.block.data() + at, size));
    if (!value) return std::unexpected(std::move(value.error()));
    std::string path;
    if (value->is_object()) {
      auto member = value->find("path");
      if (member != value->end() && member->is_string()) path = member->get<std::string>();
    }
    if (api::is_child_path(prefix, path)) children.push_back(std::move(*value));
  }
  return children;
}

namespace {

// The "path" text of a stored child; none when its text has none. The texts
// this program writes are read by the fast reader; any other is parsed
// whole, as list_children() does.
Result<std::optional<std::string>> stored_child_path(std::string_view text) {
  if (std::optional<api::NodeView> view = api::read_canonical_node_view(text)) return std::string(view->path);
  if (std::optional<api::DriveNode> node = api::read_canonical_node(text)) return std::move(node->path);
  auto value = parse_json(text);
  if (!value) return std::unexpected(std::move(value.error()));
  if (value->is_object()) {
    auto member = value->find("path");
    if (member != value->end() && member->is_string()) return member->get<std::string>();
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<std::string>> CacheStore::list_child_paths(std::string_view folder_path) {
  const std::string prefix = api::child_prefix(folder_path);
  ChildTexts rows;
  DRIVE_TRY_ASSIGN(rows, child_texts(folder_path, prefix));
  std::vector<std::string> paths;
  paths.reserve(rows.texts.size());
  for (const auto& [at, size] : rows.texts) {
    std::optional<std::string> path;
    DRIVE_TRY_ASSIGN(path, stored_child_path(std::string_view(rows.block.data() + at, size)));
    if (path && api::is_child_path(prefix, *path)) paths.push_back(std::move(*path));
  }
  return paths;
}

Result<CacheStore::StoredChildren> CacheStore::list_child_texts(std::string_view folder_path) {
  const std::string prefix = api::child_prefix(folder_path);
  ChildTexts rows;
  DRIVE_TRY_ASSIGN(rows, child_texts(folder_path, prefix));
  StoredChildren out;
  // Each child's path is a view into its own text unless that text escapes
  // it; such paths are read out into read_paths. Both are placed once whole.
  struct Found {
    std::size_t text_at, text_size;
    bool read_out;
    std::size_t path_at, path_size;
  };
  std::vector<Found> found;
  found.reserve(rows.texts.size());
  for (const auto& [at, size] : rows.texts) {
    const std::string_view text(rows.block.data() + at, size);
    if (std::optional<api::NodeView> view = api::read_canonical_node_view(text)) {
      if (api::is_child_path(prefix, view->path)) {
        found.push_back({at, size, false, at + static_cast<std::size_t>(view->path.data() - text.data()),
                         view->path.size()});
      }
      continue;
    }
    std::optional<std::string> path;
    DRIVE_TRY_ASSIGN(path, stored_child_path(text));
    if (path && api::is_child_path(prefix, *path)) {
      found.push_back({at, size, true, out.read_paths.size(), path->size()});
      out.read_paths.insert(out.read_paths.end(), path->begin(), path->end());
    }
  }
  out.texts = std::move(rows.block);
  out.children.reserve(found.size());
  for (const Found& f : found) {
    const char* const paths = f.read_out ? out.read_paths.data() : out.texts.data();
    out.children.push_back({std::string_view(paths + f.path_at, f.path_size),
                            std::string_view(out.texts.data() + f.text_at, f.text_size)});
  }
  return out;
}

Result<std::vector<api::DriveNode>> CacheStore::list_child_nodes(std::string_view folder_path) {
  const std::string prefix = api::child_prefix(folder_path);
  ChildTexts rows;
  DRIVE_TRY_ASSIGN(rows, child_texts(folder_path, prefix));
  std::vector<api::DriveNode> children;
  children.reserve(rows.texts.size());
  std::string path;
  for (const auto& [at, size] : rows.texts) {
    Result<api::DriveNode> node;
    DRIVE_TRY_ASSIGN(node, api::DriveNode::from_stored_text(std::string_view(rows.block.data() + at, size), path));
    if (node && api::is_child_path(prefix, path)) children.push_back(std::move(*node));
  }
  return children;
}

Result<api::NodeListing> CacheStore::list_child_listing(std::string_view folder_path) {
  const std::string prefix = api::child_prefix(folder_path);
  // Only what a listing shows is kept of each row, read from the stored text
  // while SQLite holds it: a listing's block is a fraction of its texts.
  // Texts the fast reader cannot view become records. The block, the
  // entries and the sort's buffers are kept from earlier listings (see
  // buffer_shelf.hpp): a large listing then runs in pages already in use.
  using Entry = api::NodeListing::Entry;
  constexpr Place kNone{};
  LargeVector<char> block = listing_text_shelf().take();
  LargeVector<Entry> entries = api::listing_entry_shelf().take();
  BorrowedBuffer columns(sort_column_shelf());
  std::vector<api::DriveNode> records;
  std::string record_path;
  DRIVE_TRY(for_each_child_row(
      folder_path, prefix,
      [&](std::size_t rows) {
        entries.reserve(rows);
        columns->reserve(rows);
      },
      [&](std::string_view text, std::string_view type, std::string_view name) -> Result<void> {
        Entry entry;
        SortColumns sort;
        const std::optional<api::NodeView> view = api::read_canonical_node_view(text);
        if (view) {
          if (!api::is_child_path(prefix, view->path)) return {};
          DRIVE_TRY(check_room(block, text.size() + type.size() + name.size()));
          const auto keep = [&](std::optional<std::string_view> value) {
            return value ? append_text(block, *value) : kNone;
          };
          entry.path = append_text(block, view->path);
          // A child's name is mostly the end of its path: kept once.
          if (view->path.ends_with(view->name)) {
            entry.name = {entry.path.at + static_cast<std::uint32_t>(view->path.size() - view->name.size()),
                          static_cast<std::uint32_t>(view->name.size())};
          } else {
            entry.name = append_text(block, view->name);
          }
          entry.type = append_text(block, view->type);
          entry.etag = keep(view->etag);
          entry.updated_at = keep(view->updated_at);
          entry.created_at = keep(view->created_at);
          entry.size = view->size;
          // The columns are copied out of the text when it is stored: the
          // same bytes, kept once.
          sort.type = type == view->type ? entry.type : append_text(block, type);
          sort.name = name == view->name ? entry.name : append_text(block, name);
        } else {
          Result<api::DriveNode> node;
          DRIVE_TRY_ASSIGN(node, api::DriveNode::from_stored_text(text, record_path));
          if (!node || !api::is_child_path(prefix, record_path)) return {};
          DRIVE_TRY(check_room(block, type.size() + name.size()));
          entry.record = static_cast<std::uint32_t>(records.size());
          records.push_back(std::move(*node));
          sort.type = append_text(block, type);
          sort.name = append_text(block, name);
        }
        entries.push_back(entry);
        columns->push_back(sort);
        return {};
      }));

  BorrowedBuffer keys(listing_key_shelf());
  sort_listing(
      *keys, entries.size(), [&](std::size_t i) { return text_at(block, (*columns)[i].type); },
      [&](std::size_t i) { return text_at(block, (*columns)[i].name); });
  put_in_listing_order(entries, *keys);
  return api::NodeListing(std::move(block), std::move(entries), std::move(records));
}

Result<void> CacheStore::delete_subtree(std::string_view path) {
  std::vector<std::string> stored;
  {
    std::lock_guard lock(db_mutex_);
    auto [exact, pattern] = like_prefix_pattern(path);
    {
      auto select = Statement::prepare(db_, kSelectSubtreeContents);
      if (!select) return std::unexpected(std::move(select.error()));
      DRIVE_TRY(select->bind_text(1, exact));
      DRIVE_TRY(select->bind_text(2, pattern));
      DRIVE_TRY_ASSIGN(stored, select_texts(*select));
    }
    for (std::string_view sql : {"DELETE FROM nodes WHERE path = ?1 OR path LIKE ?2 ESCAPE '\\'",
                                 "DELETE FROM cached_files WHERE path = ?1 OR path LIKE ?2 ESCAPE '\\'"}) {
      auto stmt = Statement::prepare(db_, sql);
      if (!stmt) return std::unexpected(std::move(stmt.error()));
      DRIVE_TRY(stmt->bind_text(1, exact));
      DRIVE_TRY(stmt->bind_text(2, pattern));
      DRIVE_TRY(stmt->run());
    }
  }
  for (const std::string& stored_path : stored) DRIVE_TRY(remove_content(stored_path));
  return {};
}


Result<void> CacheStore::pin(std::string_view folder_path) {
  std::lock_guard lock(db_mutex_);
  auto stmt = Statement::prepare(
      db_, "INSERT OR REPLACE INTO pinned_paths (path, pinned_at) VALUES (?1, datetime('now'))");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  DRIVE_TRY(stmt->bind_text(1, folder_path));
  return stmt->run();
}

Result<void> CacheStore::unpin(std::string_view folder_path) {
  std::vector<std::string> evict;
  {
    std::lock_guard lock(db_mutex_);
    {
      auto stmt = Statement::prepare(db_, "DELETE FROM pinned_paths WHERE path = ?1");
      if (!stmt) return std::unexpected(std::move(stmt.error()));
      DRIVE_TRY(stmt->bind_text(1, folder_path));
      DRIVE_TRY(stmt->run());
    }
    DRIVE_TRY_ASSIGN(evict, forget_uncovered(folder_path));
  }
  for (const std::string& path : evict) DRIVE_TRY(remove_content(path));
  return {};
}

Result<void> CacheStore::evict_uncovered(std::string_view folder_path) {
  std::vector<std::string> evict;
  {
    std::lock_guard lock(db_mutex_);
    DRIVE_TRY_ASSIGN(evict, forget_uncovered(folder_path));
  }
  for (const std::string& path : evict) DRIVE_TRY(remove_content(path));
  return {};
}

Result<std::vector<std::string>> CacheStore::forget_uncovered(std::string_view folder_path) {
  std::vector<std::string> stored;
  {
    auto [exact, pattern] = like_prefix_pattern(folder_path);
    auto stmt = Statement::prepare(db_, kSelectSubtreeContents);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    DRIVE_TRY(stmt->bind_text(1, exact));
    DRIVE_TRY(stmt->bind_text(2, pattern));
    DRIVE_TRY_ASSIGN(stored, select_texts(*stmt));
  }
  std::vector<std::string> pins;
  {
    auto stmt = Statement::prepare(db_, "SELECT path FROM pinned_paths");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    DRIVE_TRY_ASSIGN(pins, select_texts(*stmt));
  }
  std::vector<std::string> evict;
  for (std::string& path : stored) {
    bool covered = false;
    for (const std::string& pin : pins) covered = covered || covers(pin, path);
    if (!covered) evict.push_back(std::move(path));
  }
  if (!evict.empty()) {
    auto stmt = Statement::prepare(db_, "DELETE FROM cached_files WHERE path = ?1");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    for (const std::string& path : evict) {
      DRIVE_TRY(stmt->bind_text(1, path));
      DRIVE_TRY(stmt->run());
      stmt->reset();
    }
  }
  return evict;
}

Result<std::vector<std::string>> CacheStore::list_pins() {
  std::lock_guard lock(db_mutex_);
  auto stmt = Statement::prepare(db_, "SELECT path FROM pinned_paths ORDER BY pinned_at");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  // Best effort by design: unreadable rows are skipped and a failing step
  // ends the list with what was read.
  std::vector<std::string> pins;
  for (;;) {
    auto row = stmt->step();
    if (!row || !*row) break;
    if (auto text = stmt->column_text(0)) pins.push_back(std::move(*text));
  }
  return pins;
}

Result<bool> CacheStore::is_pinned(std::string_view path) {
  std::lock_guard lock(db_mutex_);
  auto stmt = Statement::prepare(db_, kIsPinned);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  DRIVE_TRY(stmt->bind_text(1, path));
  return stmt->step();
}

Result<std::optional<std::string>> CacheStore::cached_etag(std::string_view path) {
  std::lock_guard lock(db_mutex_);
  auto stmt = Statement::prepare(db_, "SELECT etag FROM cached_files WHERE path = ?1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  DRIVE_TRY(stmt->bind_text(1, path));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row || stmt->column_is_null(0)) return std::nullopt;
  auto text = stmt->column_text(0);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

namespace {

// The size of the regular file `fd` holds; 0 for anything else.
std::uint64_t size_of(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return 0;
  return static_cast<std::uint64_t>(info.st_size);
}

// The size content_size() counts for the entry at `path` (links followed):
// a regular file's, else 0.
std::uint64_t size_at(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return 0;
  return static_cast<std::uint64_t>(info.st_size);
}

constexpr std::string_view kRecordContent = "INSERT OR REPLACE INTO cached_files (path, etag) VALUES (?1, ?2)";

// The first sync of a recorded group: every staged file's bytes on disk
// before any takes its name, since a rename may reach the disk before the
// bytes it names and leave a torn file under a content name. Each file is
// flushed (a failure fails that file in `outcome`) and the content folder
// synced, for a two-digit folder that another caller has made but not yet
// synced; or the whole file system is synced at once, whose failure fails
// them all.
Result<void> settle_staged(std::vector<CacheStore::StagedContent>& group, std::vector<Result<fs::path>>& outcome,
                           const fs::path& content_dir, fs_util::GroupDurability way) {
  if (way == fs_util::GroupDurability::SyncFileSystem) return fs_util::sync_file_system(content_dir);
  for (std::size_t i = 0; i < group.size(); ++i) {
    if (auto flushed = group[i].file.flush(); !flushed) outcome[i] = std::unexpected(std::move(flushed.error()));
  }
  return fs_util::sync_folder(content_dir);
}

// The second: the names the renames gave, in `folders`, on disk before any
// row names them.
Result<void> settle_names(const std::set<fs::path>& folders, const fs::path& content_dir,
                          fs_util::GroupDurability way) {
  if (way == fs_util::GroupDurability::SyncFileSystem) return fs_util::sync_file_system(content_dir);
  for (const fs::path& folder : folders) DRIVE_TRY(fs_util::sync_folder(folder));
  return {};
}

}  // namespace

void CacheStore::adjust_usage(std::uint64_t added, std::uint64_t removed) {
  usage_.store(usage_.load(std::memory_order_relaxed) + added - removed, std::memory_order_relaxed);
}

Result<std::uint64_t> CacheStore::content_usage() {
  if (usage_known_.load()) return usage_.load(std::memory_order_relaxed);
  return content_size();
}

Result<fs::path> CacheStore::mark_cached(std::string_view path, const fs::path& source,
                                         const std::optional<std::string>& etag) {
  fs::path target = content_path(path);
  DRIVE_TRY(fs_util::create_private_dirs(target.parent_path()));
  auto staged = fs_util::stage_copy(source, target);  // the slow part, outside any lock
  if (!staged) return std::unexpected(std::move(staged.error()));
  const std::uint64_t added = size_of(staged->fd());

  // The content file and its etag row go in as one step: two recordings of
  // one path must never leave one's file with the other's etag.
  std::lock_guard recording(record_mutex_);
  const std::uint64_t replaced = size_at(target);
  DRIVE_TRY(staged->commit(target));
  adjust_usage(added, replaced);
  std::lock_guard lock(db_mutex_);
  auto stmt = Statement::prepare(db_, kRecordContent);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  DRIVE_TRY(stmt->bind_text(1, path));
  DRIVE_TRY(stmt->bind_optional_text(2, etag));
  DRIVE_TRY(stmt->run());
  return target;
}

Result<CacheStore::StagedContent> CacheStore::stage_content(std::string_view path, const fs::path& source,
                                                            const std::optional<std::string>& etag) {
  fs::path target = content_path(path);
  DRIVE_TRY(fs_util::create_private_dirs(target.parent_path()));
  auto staged = fs_util::stage_copy_unflushed(source, target);
  if (!staged) return std::unexpected(std::move(staged.error()));
  return StagedContent{std::string(path), etag, std::move(target), std::move(*staged)};
}

Result<CacheStore::StagedContent> CacheStore::stage_empty(std::string_view path, const std::optional<std::string>& etag) {
  fs::path target = content_path(path);
  DRIVE_TRY(fs_util::create_private_dirs(target.parent_path()));
  auto staged = fs_util::OwnedTempFile::create(fs_util::replacement_temp_path(target));
  if (!staged) return std::unexpected(std::move(staged.error()));
  return StagedContent{std::string(path), etag, std::move(target), std::move(*staged)};
}

std::vector<Result<fs::path>> CacheStore::record_staged(std::vector<StagedContent> group) {
  std::vector<Result<fs::path>> outcome(group.size());
  if (group.empty()) return outcome;
  std::vector<std::uint64_t> sizes(group.size());
  for (std::size_t i = 0; i < group.size(); ++i) sizes[i] = size_of(group[i].file.fd());
  const auto fail_all = [&](const Error& error) {
    for (auto& result : outcome) {
      if (result) result = std::unexpected(error);
    }
    return std::move(outcome);
  };
  const fs_util::GroupDurability way = group_durability_.load();
  if (auto settled = settle_staged(group, outcome, content_dir_, way); !settled) return fail_all(settled.error());

  std::lock_guard recording(record_mutex_);
  std::set<fs::path> folders;
  for (std::size_t i = 0; i < group.size(); ++i) {
    if (!outcome[i]) continue;
    const std::uint64_t replaced = size_at(group[i].target);
    auto moved = group[i].file.rename_into(group[i].target);
    if (!moved) {
      outcome[i] = std::unexpected(std::move(moved.error()));
      continue;
    }
    adjust_usage(sizes[i], replaced);
    outcome[i] = group[i].target;
    folders.insert(group[i].target.parent_path());
  }
  if (folders.empty()) return outcome;
  // The names on disk before any row names them. When that fails no row is
  // written: the files stay in place without their rows (as a failed
  // transaction leaves them), and the next pass fetches them again.
  if (auto named = settle_names(folders, content_dir_, way); !named) return fail_all(named.error());

  std::lock_guard lock(db_mutex_);
  auto written = [&]() -> Result<void> {
    DRIVE_TRY(exec_sql(db_, "BEGIN IMMEDIATE"));
    auto rows = [&]() -> Result<void> {
      auto stmt = Statement::prepare(db_, kRecordContent);
      if (!stmt) return std::unexpected(std::move(stmt.error()));
      for (std::size_t i = 0; i < group.size(); ++i) {
        if (!outcome[i]) continue;
        DRIVE_TRY(stmt->bind_text(1, group[i].path));
        DRIVE_TRY(stmt->bind_optional_text(2, group[i].etag));
        DRIVE_TRY(stmt->run());
        stmt->reset();
      }
      return {};
    }();
    if (!rows) {
      if (sqlite3_get_autocommit(db_) == 0) (void)exec_sql(db_, "ROLLBACK");
      return rows;
    }
    return commit(db_);
  }();
  if (!written) return fail_all(written.error());
  return outcome;
}

bool CacheStore::is_under(std::string_view folder_path, std::string_view path) {
  if (folder_path.empty()) return true;
  return path == folder_path ||
         (path.size() > folder_path.size() && path.starts_with(folder_path) && path[folder_path.size()] == '/');
}

const CacheStore::StoredEtags::Row* CacheStore::StoredEtags::find(std::string_view path) const {
  const std::optional<std::uint32_t> at = index_.find(path, [this](std::uint32_t n) { return rows_[n].path; });
  return at ? &rows_[*at] : nullptr;
}

Result<CacheStore::StoredEtags> CacheStore::cached_etags_under(std::string_view folder_path) {
  // Each row's path and etag are kept as they are read, in blocks that
  // never move: nothing is copied again as the rows grow.
  StoredEtags etags;
  {
    // A range of the primary key instead of a LIKE, which could not use it:
    // in byte order the paths beginning with "F/" are those from "F/" up
    // to, not including, "F0" ("0" follows "/").
    std::lock_guard lock(db_mutex_);
    auto stmt = Statement::prepare(
        db_, folder_path.empty() ? "SELECT path, etag FROM cached_files"
                                 : "SELECT path, etag FROM cached_files WHERE path = ?1 OR (path >= ?2 AND path < ?3)");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (!folder_path.empty()) {
      const std::string from = std::string(folder_path) + "/";
      const std::string until = std::string(folder_path) + "0";
      DRIVE_TRY(stmt->bind_text(1, folder_path));
      DRIVE_TRY(stmt->bind_text(2, from));
      DRIVE_TRY(stmt->bind_text(3, until));
    }
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      std::string_view path;
      DRIVE_TRY_ASSIGN(path, stmt->column_text_view(0));
      StoredEtags::Row read{etags.texts_.keep(path), std::nullopt};
      if (!stmt->column_is_null(1)) {
        std::string_view etag;
        DRIVE_TRY_ASSIGN(etag, stmt->column_text_view(1));
        read.etag = etags.texts_.keep(etag);
      }
      etags.rows_.push_back(read);
    }
  }
  // A path read twice keeps its last row, in the place of its first.
  std::vector<StoredEtags::Row>& rows = etags.rows_;
  const auto path_of = [&rows](std::uint32_t n) { return rows[n].path; };
  etags.index_.reserve(rows.size());
  std::size_t kept = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rows[kept] = rows[i];  // counted once the index takes it
    if (std::optional<std::uint32_t> at = etags.index_.insert(rows[kept].path, static_cast<std::uint32_t>(kept), path_of)) {
      rows[*at].etag = rows[kept].etag;
    } else {
      ++kept;
    }
  }
  rows.resize(kept);
  return etags;
}

}  // namespace drive_core::cache
