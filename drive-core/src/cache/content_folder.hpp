#pragma once
// The content folder of the offline cache ("files"): one local copy per
// stored drive path under a hashed name (two hex digits / 64 hex digits),
// or under a legacy flat name, moved to its hashed name when found; the
// look-ups, the snapshot of the names present, the stamp of its folders,
// removal, and the bytes the folder holds (walked, or kept up to date as
// this process changes it).
//
// Owned by CacheStore; every method may be called from any thread and none
// takes the store's SQL lock. Changes of a content file's name go one at a
// time under record_mutex(), which the recordings of content files
// (cache/content_records.hpp) take too, so the kept usage follows the
// folder. Errors have kind Io, without context.
//
// A folder whose cache the store sets aside (damage met while running) is
// retired before it is renamed: every change made by a path under it is
// made while it is held in use (use_for_change()), and retire() waits for
// those under way to end, so no change meant for it lands in the new
// folder that then takes its name. After that every method refuses: kind
// DamagedDatabase, or none, false and an empty snapshot for the look-ups.

#include <array>
#include <atomic>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "cache/content_snapshot.hpp"
#include "cache/content_stamp.hpp"
#include "error.hpp"
#include "fs_util.hpp"

namespace drive_core::cache {

// A content file opened for reading, and its path.
struct OpenContent {
  std::filesystem::path path;
  fs_util::Fd file;
};

class ContentFolder {
 public:
  // `content_folder`: an O_PATH descriptor of `content_dir`, held for the
  // folder's life; invalid: every look-up goes by path, and no stamp
  // vouches for anything.
  ContentFolder(std::filesystem::path content_dir, fs_util::Fd content_folder);

  const std::filesystem::path& content_dir() const { return content_dir_; }

  // The folder held in use for a change made by a path under it (a file
  // created, renamed or removed, a folder made), taken before
  // record_mutex(); an error once the folder is retired. Not taken twice
  // by one thread.
  using InUse = std::shared_lock<std::shared_mutex>;
  Result<InUse> use_for_change();
  // Waits for the changes under way to end; from then on every method
  // refuses.
  void retire();
  bool retired() const { return retired_.load(); }

  // The content file under its hashed name opened for reading without
  // blocking (O_NONBLOCK), its name resolved from the descriptor of the
  // content folder; none when it cannot be opened (no such file, a legacy
  // name, a folder replaced meanwhile: the other methods then answer).
  // Unlike locate_content() it never moves a legacy flat-named file.
  std::optional<OpenContent> open_present_content(std::string_view path) const;
  // content_dir / first two hex digits of H / H, H = sha256_hex(path). Pure.
  std::filesystem::path content_path(std::string_view path) const;
  // The content file of the path, moving a legacy flat-named file to its
  // hashed name first; none when there is no content.
  Result<std::optional<std::filesystem::path>> locate_content(std::string_view path);
  // locate_content() found a file; every failure counts as false.
  bool has_content(std::string_view path);
  // The snapshot of the content folder as it is now. The walk stops once it
  // has read `most_names` names, so that it never costs much more than the
  // look-ups it saves; a folder not read (or unreadable) leaves its names
  // out, and has_content() looks them up.
  ContentSnapshot content_snapshot(std::size_t most_names) const;
  // content_snapshot() with a budget that may still grow while it walks.
  ContentSnapshot content_snapshot(NameBudget& budget) const;
  // The stamp of the two-digit folders as they are now
  // (cache/content_stamp.hpp): 256 look-ups.
  ContentStamp stamp() const;
  // The wall clock the stamps read, in nanoseconds since the epoch
  // (wall_clock_ns() until set). Tests set one that runs ahead, so that a
  // stamp vouches for folders they have just changed. Not while a stamp is
  // taken.
  void set_stamp_clock(std::function<std::int64_t()> clock) { stamp_clock_ = std::move(clock); }
  // has_content(), answered by the snapshot when it holds the path: a file
  // present then counts as present, as if it had been looked up then.
  bool has_content(std::string_view path, const ContentSnapshot& snapshot);
  // Deletes the content file under both names; touches no row.
  Result<void> remove_content(std::string_view path);
  // Gives the content file of `from` (under its hashed name: locate_content()
  // first) a second name, `to`'s content file, replacing what was there: a
  // link made beside it, renamed over it, then its folder synced. No bytes
  // are copied, and readers (a crash too) find `to`'s old content or
  // `from`'s whole, never a torn file; `from`'s name stays. Touches no row.
  // The caller holds the folder in use (use_for_change()), then
  // record_mutex(). Errors (kind Io): the file system
  // refused the link (one that has no hard links) or the rename, and `to`
  // is as it was; or the sync failed, and `to` holds `from`'s content, of
  // which a crash may keep the old or the new.
  Result<void> link_content(std::string_view from, std::string_view to);
  // remove_content() of each path in order, stopping at the first failure.
  // A two-digit folder that lost a file is removed once, after the last
  // removal (also after a failure), and only when that left it empty: one
  // rmdir per folder, not one per file.
  Result<void> remove_contents(std::span<const std::string> paths);
  // Total bytes of all files under the content folder; 0 when it is missing.
  // Walks the folder: its cost grows with the number of files.
  Result<std::uint64_t> content_size();
  // The same total without walking: measured by measure_usage(), then kept
  // by every content file this process writes, replaces or removes (and the
  // in-flight temporary copies left out). Never blocks on a lock. Before a
  // measure, or when it failed, content_size().
  Result<std::uint64_t> content_usage();
  // The one walk that content_usage() follows from then on. With
  // `recorded` (ContentRecords::recorded_names(): for the store's open
  // only, before anything else uses the folder), it also removes the
  // content files no row records (is_unrecorded_content() in
  // cache/content_files.hpp), which then do not count, and answers how many
  // went; a removal that fails leaves the file counted, for the next open.
  std::size_t measure_usage(const std::unordered_set<std::string>* recorded = nullptr);
  // The usage a clean end recorded (cache/owner_lock.hpp), taken instead of
  // measure_usage() when the store opens.
  void keep_usage(std::uint64_t bytes);
  // The kept usage; none before a measure, or when it failed.
  std::optional<std::uint64_t> kept_usage() const;

  // Content files may be left without their rows: a removal of files whose
  // rows are gone failed, or files were renamed into place and their rows
  // not written. The store then does not record a clean end, so that the
  // next open removes them.
  void note_unrecorded_left() { unrecorded_left_.store(true); }
  bool unrecorded_may_remain() const { return unrecorded_left_.load(); }
  // Puts every removal of a content file since the folder was made on the
  // disk (a syncfs of the whole file system, or an fsync of each folder a
  // file was removed from, as `way` says): before a clean end is recorded,
  // no file of a removed row may come back with a power cut. Errors: kind
  // Io.
  Result<void> settle_removals(fs_util::GroupDurability way);

  // Taken before the store's SQL lock, never after: a content file's rename
  // into place and its row, one recording at a time; also every other
  // change of a content file's name (removal, the move of a flat name).
  std::mutex& record_mutex() { return record_mutex_; }
  // Adds `added` and takes `removed` from the usage. Under record_mutex().
  void adjust_usage(std::uint64_t added, std::uint64_t removed);
  // A staged file beside `target` (a content_path()), its two-digit folder
  // made first when this folder has not made or found it yet. A new folder
  // is not synced here: the recording of its group syncs it with the group's
  // files. When the folder was taken as made and the creation fails (an
  // eviction emptied it, or someone removed it), the folder is made again and
  // the creation tried once more. Errors: as create_private_dirs() and
  // OwnedTempFile::create().
  Result<fs_util::OwnedTempFile> create_staged(const std::filesystem::path& target);

 private:
  // content_size(), removing unrecorded content files on the way when
  // `removal` is given (measure_usage()).
  struct UnrecordedRemoval;
  Result<std::uint64_t> walk(UnrecordedRemoval* removal);
  // Deletes the path's content file under both names, marking in `emptied`
  // the two-digit folder that lost its file under the hashed name.
  Result<void> remove_names(std::string_view path, std::bitset<256>& emptied);
  Result<void> make_hashed_folder(const std::filesystem::path& target);
  void forget_hashed_folder(const std::filesystem::path& folder);
  // A file was removed from `folder` (the content folder or a two-digit one).
  void note_removal_in(const std::filesystem::path& folder);

  std::filesystem::path content_dir_;
  fs_util::Fd content_folder_;  // O_PATH descriptor of content_dir_; may be invalid
  std::shared_mutex in_use_;
  std::atomic<bool> retired_{false};
  bool trusts_change_times_;  // of the content folder's file system
  std::function<std::int64_t()> stamp_clock_ = wall_clock_ns;
  std::mutex record_mutex_;
  // content_usage(): written under record_mutex_, read without a lock.
  std::atomic<bool> usage_known_{false};
  std::atomic<std::uint64_t> usage_{0};
  // Which two-digit content folders this folder has made or found (by their
  // value, 00 to ff), so that staging a file costs no mkdir of every folder
  // above it; cleared when one is removed. A folder gone otherwise shows as
  // a failed creation of the staged file, which makes it again.
  std::array<std::atomic<bool>, 256> hashed_folders_made_{};
  // The folders a file has been removed from since the folder was made:
  // the two-digit ones by value, and the content folder itself.
  std::array<std::atomic<bool>, 256> removed_in_{};
  std::atomic<bool> removed_in_top_{false};
  std::atomic<bool> unrecorded_left_{false};
};

}  // namespace drive_core::cache
