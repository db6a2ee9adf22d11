#pragma once
// The records of stored contents ("cached_files": one row per drive path
// whose content file is in the content folder, with its etag) and the
// recordings that put a content file in place and write its row: one file,
// or a group made durable together. A crash at any moment leaves no row
// naming a missing or torn file.
//
// Owned by CacheStore, which lends it the content folder and the store's
// connection (cache/connection.hpp); every method may be called from any
// thread. A recording takes the folder's record_mutex() before the
// connection's lock, never after, and copies files outside both. Errors are SQLite's (kind
// Sqlite) or the file system's (kind Io), without context.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "cache/connection.hpp"
#include "cache/content_folder.hpp"
#include "error.hpp"
#include "fs_util.hpp"
#include "text_blocks.hpp"
#include "text_index.hpp"

namespace drive_core::cache {

// A content file staged for record_staged(): its drive path, its etag, its
// content file and the temporary file beside it.
struct StagedContent {
  std::string path;
  std::optional<std::string> etag;
  std::filesystem::path target;
  fs_util::OwnedTempFile file;
};

// Etag rows held in one block, for look-ups by path: path -> etag (none
// for NULL). Views live as long as the StoredEtags (a move keeps them).
// Immutable once read; any thread.
class StoredEtags {
 public:
  struct Row {
    std::string_view path;
    std::optional<std::string_view> etag;
  };
  // The path's row; null when it has none.
  const Row* find(std::string_view path) const;
  std::size_t size() const { return rows_.size(); }
  std::vector<Row>::const_iterator begin() const { return rows_.begin(); }
  std::vector<Row>::const_iterator end() const { return rows_.end(); }

 private:
  friend class ContentRecords;
  TextBlocks texts_;  // blocks that never move: a row's views are taken as it is read
  std::vector<Row> rows_;
  TextIndex index_;  // numbered by place in rows_
};

// The etag rows of a folder's direct children, as one block of texts.
// A plain value; one thread at a time, handed over whole.
class ChildEtags {
 public:
  struct Row {
    std::string_view path;
    std::optional<std::string_view> etag;  // none for NULL
  };
  std::size_t size() const { return rows_.size(); }
  Row operator[](std::size_t i) const;

 private:
  friend class ContentRecords;
  struct Place {
    std::size_t path_at, path_size, etag_at, etag_size;
    bool has_etag;
  };
  std::string texts_;
  std::vector<Place> rows_;
};

class ContentRecords {
 public:
  // `folder` and `connection` outlive the records.
  ContentRecords(ContentFolder& folder, StoreConnection& connection);

  Result<std::optional<std::string>> cached_etag(std::string_view path);
  // Copies `source` into the content store under `path` (readers never see a
  // torn file), records it with its etag and returns the content file.
  // Concurrent recordings of one path leave the file and the etag of the
  // same recording.
  Result<std::filesystem::path> mark_cached(std::string_view path, const std::filesystem::path& source,
                                            const std::optional<std::string>& etag);
  // mark_cached() for many files as one group (the offline copy of a pinned
  // tree), so that the waits for the disk are paid about once per group
  // instead of once per file where the file system allows it. stage_content() copies `source` into a
  // temporary file beside the path's content file and starts writing it
  // out; record_staged() puts every file of the group on disk, then renames
  // each over its content file, then puts the names on disk, and only then
  // writes every row in one transaction (the two syncs the way
  // group_durability() says: the whole file system at once, or each file
  // and folder). So a crash of the machine at any moment leaves no row
  // naming a missing or torn file and no torn file under a content name,
  // and readers see the old or the new content.
  // Staged files not recorded are deleted with their holder; a killed
  // process's are removed when the store is next opened.
  Result<StagedContent> stage_content(std::string_view path, const std::filesystem::path& source,
                                      const std::optional<std::string>& etag);
  // stage_content() of content the caller writes itself (a download): the
  // staged file is created empty, open for writing. Once it is filled, the
  // caller starts its write-out (fs_util::OwnedTempFile::start_write_out()).
  Result<StagedContent> stage_empty(std::string_view path, const std::optional<std::string>& etag);
  // Each file's content file or error, in the group's order. A failed flush
  // or rename fails that file alone; a failed sync of the whole group fails
  // every file, before the renames with nothing renamed; a failed sync of
  // the names or a failed transaction fails every file, leaving the renamed
  // ones in place without their rows (as a failed mark_cached() may).
  std::vector<Result<std::filesystem::path>> record_staged(std::vector<StagedContent> group);
  // How record_staged() makes a group durable is chosen when the records
  // are made, for the content folder's file system
  // (fs_util::group_durability()); tests set it to run either way on any
  // file system.
  void set_group_durability(fs_util::GroupDurability way) { group_durability_.store(way); }
  fs_util::GroupDurability group_durability() const { return group_durability_.load(); }
  // The etag rows of every stored path under the folder (its own row and
  // the rows of its whole subtree, byte for byte; every row for the root),
  // read in one statement.
  Result<StoredEtags> cached_etags_under(std::string_view folder_path);
  // True when cached_etags_under(folder_path) would hold `path`'s row.
  static bool is_under(std::string_view folder_path, std::string_view path);
  // The etag rows of the folder's direct children (byte for byte; of the
  // root: the paths without "/"), read in one statement: the rows a pass
  // compares one listing's files with, without reading the tree's.
  Result<ChildEtags> cached_etags_of_children(std::string_view folder_path);

  // The count of writes to the rows of stored contents this store has made
  // (recordings, removals, evictions), each counted once it has ended,
  // whether it succeeded or not. A reader that takes the count before it
  // reads the rows and finds it unchanged later knows that the rows are
  // still as it read them: the store is the cache folder's one writer.
  std::uint64_t content_writes() const { return content_writes_.load(); }
  // Counts a write to the rows that did not go through this part (the
  // store's removal of subtrees, the pin table's eviction), once it has
  // ended.
  void count_content_write() { ++content_writes_; }

  // The file name of every stored row's content file under its hashed name
  // (the SHA-256 in hex of its path), for the open's removal of unrecorded
  // content files (ContentFolder::measure_usage()).
  Result<std::unordered_set<std::string>> recorded_names();

 private:
  ContentFolder& folder_;
  StoreConnection& connection_;
  // How a group of recordings is made durable (record_staged()).
  std::atomic<fs_util::GroupDurability> group_durability_;
  std::atomic<std::uint64_t> content_writes_{0};
};

}  // namespace drive_core::cache
