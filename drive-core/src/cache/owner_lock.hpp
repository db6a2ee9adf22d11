#pragma once
// The one owner of a cache folder across processes: an exclusive flock(2)
// on the file "drive.lock" in the cache folder, taken without waiting and
// held by the open store for its whole life. A second process that opens
// the same cache is refused before it reads or changes anything there, so
// nothing it would do (the clean-up after a crash, a damaged cache set
// aside) can touch what the first one's store is recording. Within one
// process the open stores are shared instead (cache/open_stores.hpp).
//
// The lock goes with the descriptor, also when the process dies, and is
// not passed to programs this one starts (close-on-exec). Blocking file
// work; thread-safe as a value that one owner holds.

#include <filesystem>
#include <string_view>

#include "error.hpp"
#include "fs_util.hpp"

namespace drive_core::cache {

inline constexpr std::string_view kOwnerLockName = "drive.lock";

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

  // The lock file's descriptor, open for reading and writing.
  int fd() const { return file_.get(); }

 private:
  explicit OwnerLock(fs_util::Fd file) : file_(std::move(file)) {}
  fs_util::Fd file_;
};

}  // namespace drive_core::cache
