// Opening and closing the offline cache, its parts handed out, and the work
// that spans its parts: deleting a subtree (its rows in both tables, then
// its content files), dropping one path's stored content (its row, then its
// file) and eviction (the pin table's rows, then the content files, outside
// the lock). Damage met while running is store_damage.cpp.
#include "cache/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "cache/content_files.hpp"
#include "cache/database.hpp"
#include "cache/open_stores.hpp"
#include "cache/owner_lock.hpp"
#include "cache/sql_steps.hpp"
#include "cache/store_parts.hpp"
#include "log.hpp"
#include "scope_exit.hpp"

namespace drive_core::cache {
namespace fs = std::filesystem;

CacheStore::CacheStore(OwnerLock owner, fs::path cache_dir)
    : owner_(std::make_unique<OwnerLock>(std::move(owner))),
      cache_dir_(std::move(cache_dir)),
      damage_(std::make_unique<DamageState>()) {}

CacheStore::~CacheStore() { record_clean_end(); }

Result<std::shared_ptr<CacheStore>> CacheStore::open(const fs::path& cache_dir) {
  // A NUL byte would silently cut the path short in every system call.
  if (cache_dir.native().find('\0') != std::string::npos) {
    return std::unexpected(Error::from_errno(EINVAL));
  }
  // The cache is the user's alone: its folders 0700, the database 0600
  // (SQLite would create it 0644; its journals take the file's mode).
  DRIVE_TRY(fs_util::create_private_dirs(cache_dir));
  struct stat folder {};
  if (::stat(cache_dir.c_str(), &folder) != 0) return std::unexpected(Error::from_errno(errno));
  const FolderKey key{.device = folder.st_dev, .inode = folder.st_ino};
  OpenStores::Found found = open_stores().find_or_claim(key);
  if (found.store) return found.store;
  DRIVE_TRY_DECLARE(std::shared_ptr<CacheStore> store, open_new(cache_dir, key));
  found.claim->publish(store);
  return store;
}

Result<std::shared_ptr<CacheStore>> CacheStore::open_new(const fs::path& cache_dir, FolderKey key) {
  // Nothing in the folder is read or changed before its lock is held, and
  // how the last owner ended is forgotten on the disk before anything else
  // changes there.
  DRIVE_TRY_DECLARE(OwnerLock owner, OwnerLock::take(cache_dir));
  std::optional<std::uint64_t> clean_end = owner.clean_end();
  DRIVE_TRY(with_context(owner.forget_clean_end(), fmt::format("open {}", (cache_dir / kOwnerLockName).string())));
  // A damaged database goes aside with its content folder before the
  // content folder is made (cache/damaged_cache.hpp); the new one's usage
  // is not the recorded one.
  DRIVE_TRY_DECLARE(OpenedDatabase opened, open_cache_database(cache_dir));
  if (opened.damage.set_aside_as) clean_end.reset();

  std::shared_ptr<CacheStore> store(new CacheStore(std::move(owner), cache_dir), [key](CacheStore* closing) {
    delete closing;
    open_stores().closed(key);
  });
  {
    DamageState& damage = *store->damage_;
    damage.report.opened = opened.damage;
    damage.report.kept_aside = opened.damage.kept_aside;
    damage.report.met_while_running = opened.damage.kept_in_use;
    damage.report.pins_lost = opened.damage.set_aside_as.has_value();
    damage.news = opened.damage.set_aside_as || opened.damage.kept_in_use ? 1 : 0;
  }
  DRIVE_TRY_DECLARE(std::unique_ptr<Parts> parts, store->make_parts(0, opened.db));
  store->live_.store(parts.get());
  store->held_.push_back(std::move(parts));
  if (clean_end) {
    store->live().folder.keep_usage(*clean_end);
  } else {
    // Temporary copies are left behind only by an end that was not clean.
    remove_orphan_copies(cache_dir / kContentFolderName);
    store->recover_after_unclean_end();
  }
  return store;
}

Result<std::unique_ptr<CacheStore::Parts>> CacheStore::make_parts(std::uint64_t generation, sqlite3* db) {
  DatabaseConnection closes_on_failure(db);
  fs::path content_dir = cache_dir_ / kContentFolderName;
  DRIVE_TRY(fs_util::create_private_dirs(content_dir));
  const fs::path db_path = cache_dir_ / kDatabaseName;
  // The memo's own descriptor of the file, for its change counter; without
  // it the look-ups simply go to SQLite every time.
  fs_util::Fd database_file(::open(db_path.c_str(), O_RDONLY | O_CLOEXEC));
  // Likewise the content folder's, for opening content by a short name.
  fs_util::Fd content_folder(::open(content_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  return std::make_unique<Parts>(generation, std::move(content_dir), std::move(content_folder),
                                 closes_on_failure.release(), std::move(database_file),
                                 [this, generation](const Error& damage) { report_damage(generation, damage); });
}

CacheStore::Parts& CacheStore::live() {
  if (set_aside_due_.load(std::memory_order_acquire)) set_aside_damaged();
  return *live_.load(std::memory_order_acquire);
}

NodeTable& CacheStore::nodes() { return live().nodes; }
NodeLookups& CacheStore::lookups() { return live().lookups; }
ChildListing& CacheStore::listing() { return live().listing; }
PinTable& CacheStore::pins() { return live().pins; }
ContentRecords& CacheStore::records() { return live().records; }
ContentFolder& CacheStore::folder() { return live().folder; }
std::uint64_t CacheStore::generation() { return live().generation; }

void CacheStore::recover_after_unclean_end() {
  Parts& parts = live();
  // The one walk of the content folder, which also removes the content
  // files that no row records; content_usage() follows it from here.
  Result<std::unordered_set<std::string>> recorded = parts.records.recorded_names();
  if (!recorded) {
    logger(log_target::kSync)->warn("could not read which content files are recorded: {}", recorded.error().chain());
    parts.folder.note_unrecorded_left();
  }
  const std::size_t unrecorded = parts.folder.measure_usage(recorded ? &*recorded : nullptr);
  if (unrecorded > 0) {
    logger(log_target::kSync)->info("removed {} content files left without their records", unrecorded);
  }
}

void CacheStore::record_clean_end() {
  Parts* parts = live_.load();
  if (parts == nullptr) return;
  ContentFolder& folder = parts->folder;
  const std::optional<std::uint64_t> usage = folder.kept_usage();
  if (!usage || folder.retired() || folder.unrecorded_may_remain()) return;
  Result<void> recorded = folder.settle_removals(parts->records.group_durability());
  if (recorded) recorded = owner_->record_clean_end(*usage);
  if (!recorded) {
    logger(log_target::kSync)
        ->warn("could not record the clean end of the offline cache in {}: {}", cache_dir_.string(),
               recorded.error().chain());
  }
}

Result<void> CacheStore::delete_subtree(std::string_view path) { return delete_subtrees({&path, 1}); }

Result<void> CacheStore::delete_subtrees(std::span<const std::string_view> paths) {
  Parts& parts = live();
  const ScopeExit counted{[&parts] { parts.records.count_content_write(); }};
  DRIVE_TRY_DECLARE(std::vector<std::string> stored, delete_subtree_rows(parts, paths));
  return remove_contents(parts, stored);
}

Result<void> CacheStore::remove_contents(Parts& parts, const std::vector<std::string>& paths) {
  Result<void> removed = parts.folder.remove_contents(paths);
  // The files not removed stay without their rows.
  if (!removed) parts.folder.note_unrecorded_left();
  return removed;
}

Result<std::vector<std::string>> CacheStore::delete_subtree_rows(Parts& parts,
                                                                 std::span<const std::string_view> paths) {
  StoreConnection& connection = parts.connection;
  const auto lock = connection.lock();
  // One commit for every subtree: a refresh that prunes many children
  // flushes once, and the rows of both tables go together or not at all.
  return connection.all_or_nothing([&] { return forget_subtrees(parts, paths); });
}

Result<std::vector<std::string>> CacheStore::forget_subtrees(Parts& parts, std::span<const std::string_view> paths) {
  StoreConnection& connection = parts.connection;
  std::vector<std::string> stored;
  DRIVE_TRY_DECLARE(auto select, connection.prepare(kSelectSubtreeContents));
  DRIVE_TRY_DECLARE(auto nodes, connection.prepare("DELETE FROM nodes WHERE path = ?1 OR path LIKE ?2 ESCAPE '\\'"));
  DRIVE_TRY_DECLARE(auto contents,
                    connection.prepare("DELETE FROM cached_files WHERE path = ?1 OR path LIKE ?2 ESCAPE '\\'"));
  for (std::string_view path : paths) {
    parts.nodes.count_node_write();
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
  Parts& parts = live();
  const ScopeExit counted{[&parts] { parts.records.count_content_write(); }};
  {
    StoreConnection& connection = parts.connection;
    const auto lock = connection.lock();
    DRIVE_TRY_DECLARE(auto stmt, connection.prepare("DELETE FROM cached_files WHERE path = ?1"));
    DRIVE_TRY(stmt.bind_text(1, path));
    DRIVE_TRY(stmt.run());
  }
  return parts.folder.remove_content(path);
}

Result<void> CacheStore::unpin(std::string_view folder_path) {
  Parts& parts = live();
  const ScopeExit counted{[&parts] { parts.records.count_content_write(); }};
  DRIVE_TRY_DECLARE(std::vector<std::string> evict, parts.pins.unpin_rows(folder_path));
  return remove_contents(parts, evict);
}

Result<void> CacheStore::evict_uncovered(std::string_view folder_path) {
  Parts& parts = live();
  const ScopeExit counted{[&parts] { parts.records.count_content_write(); }};
  DRIVE_TRY_DECLARE(std::vector<std::string> evict, parts.pins.evict_uncovered_rows(folder_path));
  return remove_contents(parts, evict);
}

}  // namespace drive_core::cache
