#pragma once
// The one owner of a cache folder across processes: an exclusive flock(2)
// on the file "drive.lock" in the cache folder, taken without waiting and
// held by the open store for its whole life. A second process that opens
// the same cache is refused before it reads or changes anything there, so
// nothing it would do (the clean-up after a crash, a damaged cache set
// aside) can touch what the first one's store is recording. Within one
// process the open stores are shared instead (cache/open_stores.hpp).
//
// Between two owners the file keeps how the last one ended: a store that
// closes cleanly writes there that no content file lacks its row, with the
// bytes the content folder holds; the next owner reads that and forgets
// it, durably, before it changes anything. So the clean-up that a crash
// makes necessary (content files left without their rows, temporary copies
// left behind) runs only after an end that was not clean, and the usage
// need not be walked after one that was.
//
// The lock goes with the descriptor, also when the process dies, and is
// not passed to programs this one starts (close-on-exec). Blocking file
// work; used by its one owner at a time.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "fs_util.hpp"

namespace drive_core::cache {

inline constexpr std::string_view kOwnerLockName = "drive.lock";

// The record of a clean end with the content folder's usage, and its
// reading: the usage, or none for any other text (empty, torn, changed).
// Pure.
std::string clean_end_record(std::uint64_t usage);
std::optional<std::uint64_t> read_clean_end_record(std::string_view text);

class OwnerLock {
 public:
  // Takes the lock on `cache_dir`/drive.lock, made (0600) when missing.
  // Errors: kind InUse when another process holds it ("the offline cache
  // {folder} is in use by another Corvane Drive process"); kind Io when the
  // file cannot be opened or locked.
  static Result<OwnerLock> take(const std::filesystem::path& cache_dir);

  OwnerLock(OwnerLock&&) noexcept = default;
  OwnerLock& operator=(OwnerLock&&) noexcept = default;
  OwnerLock(const OwnerLock&) = delete;
  OwnerLock& operator=(const OwnerLock&) = delete;

  // The usage that the last owner's clean end recorded; none when it did
  // not end cleanly (killed, a power cut, a first open, a record that does
  // not read).
  std::optional<std::uint64_t> clean_end() const;
  // Forgets the record, on the disk before it returns: until the next
  // record_clean_end(), the folder counts as not closed cleanly. Errors:
  // kind Io.
  Result<void> forget_clean_end();
  // Records a clean end with `usage`, on the disk before it returns. The
  // caller has made every change of the content folder durable first.
  // Errors: kind Io.
  Result<void> record_clean_end(std::uint64_t usage);

 private:
  explicit OwnerLock(fs_util::Fd file) : file_(std::move(file)) {}
  fs_util::Fd file_;
};

}  // namespace drive_core::cache
