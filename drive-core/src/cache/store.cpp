// Opening the offline cache, and the work that spans its parts: deleting a
// subtree (its rows in both tables, then its content files), dropping one
// path's stored content (its row, then its file) and eviction (the pin
// table's rows, then the content files, outside the lock).
#include "cache/store.hpp"

#include <fcntl.h>

#include <cerrno>

#include <fmt/format.h>

#include "cache/child_listing.hpp"
#include "cache/connection.hpp"
#include "cache/content_files.hpp"
#include "cache/content_folder.hpp"
#include "cache/content_records.hpp"
#include "cache/database.hpp"
#include "cache/node_lookups.hpp"
#include "cache/node_table.hpp"
#include "cache/pin_table.hpp"
#include "cache/sql_steps.hpp"
#include "log.hpp"
#include "scope_exit.hpp"

namespace drive_core::cache {
namespace fs = std::filesystem;

// The store's parts, in the order they are made and, backwards, let go.
struct CacheStore::Parts {
  Parts(fs::path content_dir, fs_util::Fd content_folder, sqlite3* db, fs_util::Fd database_file,
        StoreConnection::DamageReport report)
      : folder(std::move(content_dir), std::move(content_folder)),
        connection(db, std::move(report)),
        nodes(connection),
        lookups(connection, std::move(database_file)),
        listing(connection),
        pins(connection),
        records(folder, connection) {}

  ContentFolder folder;  // also lent to records
  // Made before every holder of statements: closed after they are finalised.
  StoreConnection connection;
  NodeTable nodes;
  NodeLookups lookups;
  ChildListing listing;
  PinTable pins;
  ContentRecords records;
};

CacheStore::CacheStore(fs::path content_dir, fs_util::Fd content_folder, sqlite3* db, fs_util::Fd database_file)
    : parts_(std::make_unique<Parts>(std::move(content_dir), std::move(content_folder), db, std::move(database_file),
                                     [this](const Error& damage) { report_damage(damage); })),
      nodes_(&parts_->nodes),
      lookups_(&parts_->lookups),
      listing_(&parts_->listing),
      pins_(&parts_->pins),
      records_(&parts_->records),
      folder_(&parts_->folder) {}

CacheStore::~CacheStore() = default;

StoreConnection& CacheStore::connection() const { return parts_->connection; }

Result<std::shared_ptr<CacheStore>> CacheStore::open(const fs::path& cache_dir) {
  // A NUL byte would silently cut the path short in every system call.
  if (cache_dir.native().find('\0') != std::string::npos) {
    return std::unexpected(Error::from_errno(EINVAL));
  }
  // The cache is the user's alone: its folders 0700, the database 0600
  // (SQLite would create it 0644; its journals take the file's mode).
  DRIVE_TRY(fs_util::create_private_dirs(cache_dir));
  // A damaged database goes aside with its content folder before the
  // content folder is made (cache/damaged_cache.hpp).
  DRIVE_TRY_DECLARE(OpenedDatabase opened, open_cache_database(cache_dir));
  DatabaseConnection closes_on_failure(opened.db);
  fs::path content_dir = cache_dir / kContentFolderName;
  DRIVE_TRY(fs_util::create_private_dirs(content_dir));
  remove_orphan_copies(content_dir);

  const fs::path db_path = cache_dir / kDatabaseName;
  // The memo's own descriptor of the file, for its change counter; without
  // it the look-ups simply go to SQLite every time.
  fs_util::Fd database_file(::open(db_path.c_str(), O_RDONLY | O_CLOEXEC));
  // Likewise the content folder's, for opening content by a short name.
  fs_util::Fd content_folder(::open(content_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::shared_ptr<CacheStore> store(new CacheStore(std::move(content_dir), std::move(content_folder),
                                                   closes_on_failure.release(), std::move(database_file)));
  store->opened_damage_ = std::move(opened.damage);
  // The one walk of the content folder, which also removes the content
  // files that no row records; content_usage() follows it from here.
  Result<std::unordered_set<std::string>> recorded = store->records_->recorded_names();
  if (!recorded) {
    logger(log_target::kSync)->warn("could not read which content files are recorded: {}", recorded.error().chain());
  }
  const std::size_t unrecorded = store->folder_->measure_usage(recorded ? &*recorded : nullptr);
  if (unrecorded > 0)
    logger(log_target::kSync)->info("removed {} content files left without their records", unrecorded);
  return store;
}

DamageReport CacheStore::damage() const {
  return DamageReport{.opened = opened_damage_, .met_while_running = parts_->connection.damage_met()};
}

void CacheStore::report_damage(const Error& damage) {
  const fs::path cache_dir = folder_->content_dir().parent_path();
  const std::size_t kept = opened_damage_.kept_aside;
  logger(log_target::kSync)
      ->warn("offline cache database {} is damaged ({}); {}", (cache_dir / kDatabaseName).string(), damage.message(),
             plan_for_damage(kept) == DamagePlan::SetAside
                 ? std::string("it will be set aside at the next open")
                 : fmt::format("it stays in use: {} damaged caches are already kept beside it", kept));
  Result<void> marked = mark_damaged(cache_dir, damage.message());
  if (!marked) logger(log_target::kSync)->warn("could not mark the offline cache damaged: {}", marked.error().chain());
}

Result<void> CacheStore::delete_subtree(std::string_view path) { return delete_subtrees({&path, 1}); }

Result<void> CacheStore::delete_subtrees(std::span<const std::string_view> paths) {
  const ScopeExit counted{[this] { records_->count_content_write(); }};
  DRIVE_TRY_DECLARE(std::vector<std::string> stored, delete_subtree_rows(paths));
  return remove_contents(stored);
}

Result<void> CacheStore::remove_contents(const std::vector<std::string>& paths) {
  return folder_->remove_contents(paths);
}

Result<std::vector<std::string>> CacheStore::delete_subtree_rows(std::span<const std::string_view> paths) {
  StoreConnection& connection = parts_->connection;
  const auto lock = connection.lock();
  // One commit for every subtree: a refresh that prunes many children
  // flushes once, and the rows of both tables go together or not at all.
  return connection.all_or_nothing([&] { return forget_subtrees(paths); });
}

Result<std::vector<std::string>> CacheStore::forget_subtrees(std::span<const std::string_view> paths) {
  StoreConnection& connection = parts_->connection;
  std::vector<std::string> stored;
  DRIVE_TRY_DECLARE(auto select, connection.prepare(kSelectSubtreeContents));
  DRIVE_TRY_DECLARE(auto nodes, connection.prepare("DELETE FROM nodes WHERE path = ?1 OR path LIKE ?2 ESCAPE '\\'"));
  DRIVE_TRY_DECLARE(auto contents,
                    connection.prepare("DELETE FROM cached_files WHERE path = ?1 OR path LIKE ?2 ESCAPE '\\'"));
  for (std::string_view path : paths) {
    nodes_->count_node_write();
    auto [exact, pattern] = like_prefix_pattern(path);
    DRIVE_TRY(select.bind_text(1, exact));
    DRIVE_TRY(select.bind_text(2, pattern));
    DRIVE_TRY_DECLARE(std::vector<std::string> under, select_texts(select));
    select.reset();
    for (std::string& stored_path : under) stored.push_back(std::move(stored_path));
    for (Statement* stmt : {&nodes, &contents}) {
      DRIVE_TRY(stmt->bind_text(1, exact));
      DRIVE_TRY(stmt->bind_text(2, pattern));
      DRIVE_TRY(stmt->run());
      stmt->reset();
    }
  }
  return stored;
}

Result<void> CacheStore::drop_content(std::string_view path) {
  const ScopeExit counted{[this] { records_->count_content_write(); }};
  {
    StoreConnection& connection = parts_->connection;
    const auto lock = connection.lock();
    DRIVE_TRY_DECLARE(auto stmt, connection.prepare("DELETE FROM cached_files WHERE path = ?1"));
    DRIVE_TRY(stmt.bind_text(1, path));
    DRIVE_TRY(stmt.run());
  }
  return folder_->remove_content(path);
}

Result<void> CacheStore::unpin(std::string_view folder_path) {
  const ScopeExit counted{[this] { records_->count_content_write(); }};
  DRIVE_TRY_DECLARE(std::vector<std::string> evict, pins_->unpin_rows(folder_path));
  return remove_contents(evict);
}

Result<void> CacheStore::evict_uncovered(std::string_view folder_path) {
  const ScopeExit counted{[this] { records_->count_content_write(); }};
  DRIVE_TRY_DECLARE(std::vector<std::string> evict, pins_->evict_uncovered_rows(folder_path));
  return remove_contents(evict);
}

}  // namespace drive_core::cache
