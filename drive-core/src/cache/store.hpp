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
// A statement that finds the database damaged fails with kind
// DamagedDatabase; the store then marks the cache so that the next open
// sets it aside (cache/damaged_cache.hpp), and damage() says so.

#include <filesystem>
#include <memory>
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

  // What open() found of damage and did, and whether a statement has met
  // damage since.
  DamageReport damage() const;

  // The parts, which live as long as the store.
  NodeTable& nodes() const { return *nodes_; }
  NodeLookups& lookups() const { return *lookups_; }
  ChildListing& listing() const { return *listing_; }
  PinTable& pins() const { return *pins_; }
  ContentRecords& records() const { return *records_; }
  ContentFolder& folder() const { return *folder_; }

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
  CacheStore(OwnerLock owner, std::filesystem::path content_dir, fs_util::Fd content_folder, sqlite3* db,
             fs_util::Fd database_file);
  // The connection the parts share.
  StoreConnection& connection() const;
  // open() of a folder no store of this process has open.
  static Result<std::shared_ptr<CacheStore>> open_new(const std::filesystem::path& cache_dir, FolderKey key);
  // After an end that was not clean: removes the content files that no row
  // records and measures the usage, in one walk.
  void recover_after_unclean_end();
  // At the close: records a clean end with the usage, once the removals are
  // on the disk, unless content files may be left without their rows.
  void record_clean_end();
  // The first damage a statement met: a WARN and the mark (once).
  void report_damage(const Error& damage);
  // delete_subtrees()'s rows, under the lock: the stored paths it removed.
  Result<std::vector<std::string>> delete_subtree_rows(std::span<const std::string_view> paths);
  // The same rows removed inside the caller's transaction, under the lock.
  Result<std::vector<std::string>> forget_subtrees(std::span<const std::string_view> paths);
  // Removes the content files of rows that are gone.
  Result<void> remove_contents(const std::vector<std::string>& paths);

  // Declared first: the folder is let go after everything else has closed.
  std::unique_ptr<OwnerLock> owner_;
  std::unique_ptr<Parts> parts_;
  // The parts, as parts_ holds them.
  NodeTable* nodes_;
  NodeLookups* lookups_;
  ChildListing* listing_;
  PinTable* pins_;
  ContentRecords* records_;
  ContentFolder* folder_;
  OpenedDamage opened_damage_;  // set by open() only
};

}  // namespace drive_core::cache
