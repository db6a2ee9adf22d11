#pragma once
// The offline cache of one company's cloud drive: the SQLite database
// "drive.db" (drive tree, pins, change-feed cursor, stored contents) and the
// content folder "files" with one local copy per stored drive path.
//
// Shared by std::shared_ptr between the engine, the sync loop, the shell and
// the WebDAV server; every method may be called from any thread. The store
// owns the connection and the one lock that serialises the SQL work of all
// callers; it is held for SQL only, never across file work. The work itself
// is done by the parts the store owns and lends the lock to, one per table
// and one for the folder:
//   cache/node_table.hpp       node rows, change pages, the cursor
//   cache/node_lookups.hpp     the per-request look-ups (kept statements,
//                              rows remembered while the file is unchanged)
//   cache/child_listing.hpp    the listings of a folder's children
//   cache/pin_table.hpp        pins and the eviction of uncovered contents
//   cache/content_records.hpp  the rows of stored contents and the
//                              recordings that put content files in place
//   cache/content_folder.hpp   content names, look-ups, snapshot, usage
// Each method below is the part's method of the same name (see its header
// for what it does), except open(), delete_subtree(), unpin() and
// evict_uncovered(), which span parts.
//
// Errors are the SQLite (kind Sqlite), file-system (kind Io) or JSON (kind
// Json) errors passed up without context, except "open sqlite" on opening.
// A statement that finds the database damaged fails with kind
// DamagedDatabase; the store then marks the cache so that the next open
// sets it aside (cache/damaged_cache.hpp), and damage() says so.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/node_listing.hpp"
#include "api/records.hpp"
#include "cache/child_listing.hpp"
#include "cache/content_folder.hpp"
#include "cache/content_records.hpp"
#include "cache/damaged_cache.hpp"
#include "cache/database.hpp"
#include "cache/node_lookups.hpp"
#include "cache/node_table.hpp"
#include "cache/pin_table.hpp"
#include "cache/sql_steps.hpp"
#include "error.hpp"
#include "fs_util.hpp"

struct sqlite3;

namespace drive_core::cache {

class CacheStore {
 public:
  // Creates `cache_dir`/files (and `cache_dir`), removes the temporary
  // copies a killed process left there, opens or creates `cache_dir`/drive.db
  // and runs the schema. A drive.db that SQLite cannot read as a database
  // ("file is not a database", "malformed"), or that an earlier store
  // marked damaged (a statement met damage further in) is kept aside as
  // "drive.db.unreadable-{UTC time}" with its content folder, and a new,
  // empty one is made, with a WARN (cache/damaged_cache.hpp, which also
  // bounds how many are kept); when that fails too, its error is the result.
  static Result<std::shared_ptr<CacheStore>> open(const std::filesystem::path& cache_dir);
  // Where the damaged database went when open() started an empty one.
  const std::optional<std::filesystem::path>& unreadable_kept_as() const { return opened_damage_.set_aside_as; }
  // What open() found of damage and did, and whether a statement has met
  // damage since.
  DamageReport damage() const;
  ~CacheStore();
  CacheStore(const CacheStore&) = delete;
  CacheStore& operator=(const CacheStore&) = delete;

  const std::filesystem::path& content_dir() const { return folder_.content_dir(); }

  // The node table and the change feed's cursor (cache/node_table.hpp).
  Result<void> upsert_node(std::string_view path, std::string_view json_text) {
    return noted(nodes_.upsert_node(path, json_text));
  }
  Result<void> upsert_nodes(const std::vector<std::pair<std::string, std::string>>& nodes) {
    return noted(nodes_.upsert_nodes(nodes));
  }
  Result<void> upsert_node_records(const std::vector<api::DriveNode>& nodes) {
    return noted(nodes_.upsert_node_records(nodes));
  }
  Result<void> apply_change_page(const std::vector<api::DriveNode>& nodes, std::optional<std::string_view> cursor) {
    return noted(nodes_.apply_change_page(nodes, cursor));
  }
  using ChangePageWrite = cache::ChangePageWrite;
  Result<void> apply_change_pages(const std::vector<ChangePageWrite>& pages) {
    return noted(nodes_.apply_change_pages(pages));
  }
  Result<std::optional<nlohmann::json>> get_node(std::string_view path) { return noted(nodes_.get_node(path)); }
  Result<std::optional<std::string>> get_cursor() { return noted(nodes_.get_cursor()); }
  Result<void> set_cursor(std::string_view cursor) { return noted(nodes_.set_cursor(cursor)); }
  // How many writes of node rows this store has begun since it was opened
  // (cache/node_table.hpp): equal counts at two moments mean no node row
  // changed in between.
  std::uint64_t node_writes() const { return nodes_.node_writes(); }

  // The per-request look-ups (cache/node_lookups.hpp).
  Result<std::optional<api::DriveNode>> get_node_record(std::string_view path) {
    return noted(lookups_.get_node_record(path));
  }
  using ReadLookup = cache::ReadLookup;
  Result<ReadLookup> lookup_read(std::string_view path) { return noted(lookups_.lookup_read(path)); }
  std::optional<Result<std::optional<api::DriveNode>>> try_get_node_record(std::string_view path) {
    return noted(lookups_.try_get_node_record(path));
  }
  std::optional<Result<ReadLookup>> try_lookup_read(std::string_view path) {
    return noted(lookups_.try_lookup_read(path));
  }

  // The listings of a folder's children (cache/child_listing.hpp).
  Result<std::vector<nlohmann::json>> list_children(std::string_view folder_path) {
    return noted(listing_.list_children(folder_path));
  }
  Result<std::vector<api::DriveNode>> list_child_nodes(std::string_view folder_path) {
    return noted(listing_.list_child_nodes(folder_path));
  }
  Result<api::NodeListing> list_child_listing(std::string_view folder_path) {
    return noted(listing_.list_child_listing(folder_path));
  }
  Result<std::vector<std::string>> list_child_paths(std::string_view folder_path) {
    return noted(listing_.list_child_paths(folder_path));
  }
  using StoredChild = cache::StoredChild;
  using StoredChildren = cache::StoredChildren;
  Result<StoredChildren> list_child_texts(std::string_view folder_path) {
    return noted(listing_.list_child_texts(folder_path));
  }

  // Removes the path and everything under it from the tree and the stored
  // contents, with their content files.
  Result<void> delete_subtree(std::string_view path);
  // delete_subtree() of each path, their rows in one transaction: a failure
  // removes none of them.
  Result<void> delete_subtrees(std::span<const std::string_view> paths);

  // Pins (cache/pin_table.hpp).
  Result<void> pin(std::string_view folder_path) { return noted(pins_.pin(folder_path)); }
  // Removes the pin and evicts stored contents under it no other pin covers.
  Result<void> unpin(std::string_view folder_path);
  // The eviction of unpin() alone: the stored contents under the folder
  // that no pin covers (none while the folder is pinned), rows and files.
  Result<void> evict_uncovered(std::string_view folder_path);
  Result<std::vector<std::string>> list_pins() { return noted(pins_.list_pins()); }
  Result<bool> is_pinned(std::string_view path) { return noted(pins_.is_pinned(path)); }

  // Stored contents and their records (cache/content_records.hpp).
  Result<std::optional<std::string>> cached_etag(std::string_view path) { return noted(records_.cached_etag(path)); }
  Result<std::filesystem::path> mark_cached(std::string_view path, const std::filesystem::path& source,
                                            const std::optional<std::string>& etag) {
    return noted(records_.mark_cached(path, source, etag));
  }
  using StagedContent = cache::StagedContent;
  Result<StagedContent> stage_content(std::string_view path, const std::filesystem::path& source,
                                      const std::optional<std::string>& etag) {
    return noted(records_.stage_content(path, source, etag));
  }
  Result<StagedContent> stage_empty(std::string_view path, const std::optional<std::string>& etag) {
    return noted(records_.stage_empty(path, etag));
  }
  std::vector<Result<std::filesystem::path>> record_staged(std::vector<StagedContent> group) {
    return noted(records_.record_staged(std::move(group)));
  }
  void set_group_durability(fs_util::GroupDurability way) { records_.set_group_durability(way); }
  using StoredEtags = cache::StoredEtags;
  Result<StoredEtags> cached_etags_under(std::string_view folder_path) {
    return noted(records_.cached_etags_under(folder_path));
  }
  // True when cached_etags_under(folder_path) would hold `path`'s row.
  static bool is_under(std::string_view folder_path, std::string_view path);

  // The content folder (cache/content_folder.hpp).
  std::optional<std::filesystem::path> present_content(std::string_view path) const {
    return folder_.present_content(path);
  }
  using OpenContent = cache::OpenContent;
  std::optional<OpenContent> open_present_content(std::string_view path) const {
    return folder_.open_present_content(path);
  }
  std::filesystem::path content_path(std::string_view path) const { return folder_.content_path(path); }
  Result<std::optional<std::filesystem::path>> locate_content(std::string_view path) {
    return folder_.locate_content(path);
  }
  bool has_content(std::string_view path) { return folder_.has_content(path); }
  using ContentSnapshot = cache::ContentSnapshot;
  using NameBudget = cache::NameBudget;
  ContentSnapshot content_snapshot(std::size_t most_names) const { return folder_.content_snapshot(most_names); }
  ContentSnapshot content_snapshot(NameBudget& budget) const { return folder_.content_snapshot(budget); }
  bool has_content(std::string_view path, const ContentSnapshot& snapshot) {
    return folder_.has_content(path, snapshot);
  }
  Result<void> remove_content(std::string_view path) { return folder_.remove_content(path); }
  Result<std::uint64_t> content_size() { return folder_.content_size(); }
  Result<std::uint64_t> content_usage() { return folder_.content_usage(); }

 private:
  CacheStore(std::filesystem::path content_dir, fs_util::Fd content_folder, sqlite3* db,
             fs_util::Fd database_file);

  // Passes a result through, noting damage that a statement met.
  template <typename T>
  Result<T> noted(Result<T> result) {
    if (!result) note_damage(result.error());
    return result;
  }
  template <typename T>
  std::optional<Result<T>> noted(std::optional<Result<T>> result) {
    if (result && !*result) note_damage(result->error());
    return result;
  }
  std::vector<Result<std::filesystem::path>> noted(std::vector<Result<std::filesystem::path>> results) {
    for (const auto& result : results) {
      if (!result) note_damage(result.error());
    }
    return results;
  }
  // The first time the error is kind DamagedDatabase: a WARN and the mark.
  void note_damage(const Error& error);
  // delete_subtrees()'s rows, under the lock: the stored paths it removed.
  Result<std::vector<std::string>> delete_subtree_rows(std::span<const std::string_view> paths);

  ContentFolder folder_;  // also lent to records_
  // Declared before every holder of statements: closed after they are finalised.
  DatabaseConnection connection_;
  std::mutex db_mutex_;  // guards db_ and every part's statements: SQL work only
  sqlite3* db_;          // connection_'s
  NodeTable nodes_;
  NodeLookups lookups_;
  ChildListing listing_;
  PinTable pins_;
  ContentRecords records_;
  OpenedDamage opened_damage_;        // set by open() only
  std::atomic<bool> damage_met_{false};  // a statement met damage since
};

}  // namespace drive_core::cache
