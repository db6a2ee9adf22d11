#pragma once
// The offline cache of one company's cloud drive: the SQLite database
// "drive.db" (drive tree, pins, change-feed cursor, stored contents) and the
// content folder "files" with one local copy per stored drive path.
//
// Shared by std::shared_ptr between the engine, the sync loop, the shell and
// the WebDAV server; every method may be called from any thread. The store
// opens the cache and hands out its parts, which do the work, one per table
// and one for the folder (each header says what its methods do):
//   cache/node_table.hpp       node rows, change pages, the cursor
//   cache/node_lookups.hpp     the per-request look-ups (kept statements,
//                              rows remembered while the file is unchanged)
//   cache/child_listing.hpp    the listings of a folder's children
//   cache/pin_table.hpp        pins, and the rows an unpin forgets
//   cache/content_records.hpp  the rows of stored contents and the
//                              recordings that put content files in place
//   cache/content_folder.hpp   content names, look-ups, snapshot, usage
// The parts share the store's one connection and the lock over its SQL work
// (cache/connection.hpp), held for SQL only, never across file work. The
// store itself does the work that spans parts: removing rows, then the
// content files they named; recording a move (cache/store_moves.cpp).
//
// Errors are the SQLite (kind Sqlite), file-system (kind Io) or JSON (kind
// Json) errors passed up without context, except "open sqlite" on opening.
//
// A statement that finds the database damaged fails with kind
// DamagedDatabase. The store then marks the cache (cache/damaged_cache.hpp)
// and, at the next use of its parts by anyone, sets the damaged database and
// its content folder aside and goes on with a new, empty cache in their
// place: every holder of the store reaches the new one. The damaged cache's
// parts stay for the store's life, retired: a caller that got one before
// the change gets errors of kind DamagedDatabase from it (no crash, and
// nothing it does reaches the new cache). Beyond kMostKeptAside damaged
// caches kept, or when the folder cannot be written, the damaged cache
// stays in use. damage() tells what happened, generation() which cache is
// in use.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cache/damaged_cache.hpp"
#include "error.hpp"
#include "fs_util.hpp"

struct sqlite3;

namespace drive_core::api {
struct DriveNode;
}

namespace drive_core::cache {

class ChildListing;
class ContentFolder;
class ContentRecords;
class NodeLookups;
struct FolderKey;
class NodeTable;
class OwnerLock;
class PinTable;
class StoreConnection;

class CacheStore {
 public:
  // The store of `cache_dir`: the one this process has open on that folder
  // when there is one (shared, nothing else done: cache/open_stores.hpp),
  // after waiting for one being opened or closed by another thread;
  // otherwise a new one, which holds the folder's lock for its whole life
  // (cache/owner_lock.hpp: another process's store on the folder fails the
  // open with kind InUse, having changed nothing). A new store:
  // creates `cache_dir`/files (and `cache_dir`) and opens or creates
  // `cache_dir`/drive.db with its schema. Unless the folder's last store
  // closed cleanly (its close recorded that no content file lacks its row,
  // and the usage), it removes the temporary copies a killed process left
  // in the content folder and the content files that no row records (a
  // removal cut short between its commit and its unlinks leaves them), and
  // measures the usage; after a clean close it reads neither.
  // A drive.db that SQLite cannot read as a database
  // ("file is not a database", "malformed"), or that an earlier store
  // marked damaged (a statement met damage further in) is kept aside as
  // "drive.db.unreadable-{UTC time}" with its content folder, and a new,
  // empty one is made, with a WARN (cache/damaged_cache.hpp, which also
  // bounds how many are kept); when that fails too, its error is the result.
  // The last holder's release closes the store and, when nothing was left
  // undone, records its clean end.
  static Result<std::shared_ptr<CacheStore>> open(const std::filesystem::path& cache_dir);
  ~CacheStore();
  CacheStore(const CacheStore&) = delete;
  CacheStore& operator=(const CacheStore&) = delete;

  // What open() found of damage and did, and what became of damage met
  // since. A set-aside that is due is done first.
  DamageReport damage();
  // damage() when it has news since the last call that had news (once per
  // thing to tell: a cache started afresh, kept in use or not set aside);
  // none otherwise.
  std::optional<DamageReport> take_unannounced_damage();
  // The pins lost with a damaged cache are past telling: a folder has been
  // pinned since, or the user signed out.
  void forget_lost_pins();

  // The cache in use: 0 for the one opened, one more for each damaged cache
  // set aside since. A set-aside that is due is done first.
  std::uint64_t generation();
  const std::filesystem::path& cache_dir() const { return cache_dir_; }

  // The parts of the cache in use (a set-aside that is due is done first).
  // They live as long as the store; those of a cache set aside meanwhile
  // refuse their work.
  NodeTable& nodes();
  NodeLookups& lookups();
  ChildListing& listing();
  PinTable& pins();
  ContentRecords& records();
  ContentFolder& folder();

  // Removes the path and everything under it from the tree and the stored
  // contents, with their content files.
  Result<void> delete_subtree(std::string_view path);
  // delete_subtree() of each path, their rows in one transaction: a failure
  // removes none of them.
  Result<void> delete_subtrees(std::span<const std::string_view> paths);
  // The cache after the service moved `from` onto `to` and answered
  // `moved`, the entry now there: the rows of both subtrees (and of
  // moved.path's, should it differ from `to`) leave the tree and the stored
  // contents and `moved` is stored, all in one transaction; then the
  // content files of the removed rows go. So the destination keeps no
  // stored content of what it replaced, and the next read downloads what
  // is there now. With `carry_content` (the caller's choice: a file moved
  // into a pinned folder), the content stored for `from` becomes
  // moved.path's instead, with the etag stored with it: its file takes its
  // new name (ContentFolder::link_content()) before the transaction writes
  // its row, so a crash at any moment leaves moved.path's old row with its
  // old or the moved bytes, or the new row with the moved bytes, never a
  // row naming a missing or older file. Content that cannot be carried
  // (none stored, no hard links) is dropped. Errors: the transaction's
  // (nothing of it written; the destination's content file may then hold
  // the moved bytes under its old row), or a content file's removal.
  Result<void> record_move(std::string_view from, std::string_view to, const api::DriveNode& moved, bool carry_content);
  // Removes the path's stored content: its row, then its content file. The
  // node stays.
  Result<void> drop_content(std::string_view path);
  // Removes the pin and evicts the stored contents under it that no other
  // pin covers: their rows in one transaction with the pin's, then their
  // content files.
  Result<void> unpin(std::string_view folder_path);
  // The eviction of unpin() alone: the stored contents under the folder
  // that no pin covers (none while the folder is pinned), rows and files.
  Result<void> evict_uncovered(std::string_view folder_path);

 private:
  struct Parts;
  struct DamageState;
  CacheStore(OwnerLock owner, std::filesystem::path cache_dir);
  // open() of a folder no store of this process has open.
  static Result<std::shared_ptr<CacheStore>> open_new(const std::filesystem::path& cache_dir, FolderKey key);
  // The parts of a cache over the open database `db` (owned from here on)
  // and the content folder, numbered `generation`.
  Result<std::unique_ptr<Parts>> make_parts(std::uint64_t generation, sqlite3* db);
  // The live parts, after a set-aside that is due.
  Parts& live();
  // After an end that was not clean: removes the content files that no row
  // records and measures the usage, in one walk.
  void recover_after_unclean_end();
  // At the close: records a clean end with the usage, once the removals are
  // on the disk, unless content files may be left without their rows.
  void record_clean_end();

  // Damage met while running (cache/store_damage.cpp). The first damage a
  // statement of the live cache met: a WARN, the mark, and the set-aside
  // made due (or, when the mark cannot be written, the reason it cannot
  // be). A report from a cache no longer in use changes nothing.
  void report_damage(std::uint64_t generation, const Error& damage);
  // Sets the damaged cache aside and starts the new one, under
  // set_aside_mutex_; when its files cannot move, goes on with what is
  // there (the damaged database), as far as it can.
  void set_aside_damaged();

  // delete_subtrees()'s rows, under the lock: the stored paths it removed.
  Result<std::vector<std::string>> delete_subtree_rows(Parts& parts, std::span<const std::string_view> paths);
  // The same rows removed inside the caller's transaction, under the lock.
  Result<std::vector<std::string>> forget_subtrees(Parts& parts, std::span<const std::string_view> paths);
  // Removes the content files of rows that are gone.
  Result<void> remove_contents(Parts& parts, const std::vector<std::string>& paths);

  // Declared first: the folder is let go after everything else has closed.
  std::unique_ptr<OwnerLock> owner_;
  const std::filesystem::path cache_dir_;
  // One set-aside at a time; held across its file work. Taken before any
  // lock of the parts, never while one is held.
  std::mutex set_aside_mutex_;
  // Every cache the store has had, the live one last; under
  // set_aside_mutex_ (read without it only through live_).
  std::vector<std::unique_ptr<Parts>> held_;
  std::atomic<Parts*> live_{nullptr};
  std::atomic<bool> set_aside_due_{false};
  // What is known of damage: under its own lock, held for no wait.
  std::unique_ptr<DamageState> damage_;
};

}  // namespace drive_core::cache
