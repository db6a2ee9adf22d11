// The cache folder's lock file, taken without waiting.
#include "cache/owner_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

namespace drive_core::cache {

Result<OwnerLock> OwnerLock::take(const std::filesystem::path& cache_dir) {
  const std::filesystem::path path = cache_dir / kOwnerLockName;
  fs_util::Fd file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!file.valid()) return std::unexpected(Error::from_errno(errno).context(fmt::format("open {}", path.string())));
  int locked;
  do {
    locked = ::flock(file.get(), LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    if (errno == EWOULDBLOCK) {
      return std::unexpected(Error(
          ErrorKind::InUse,
          fmt::format("the offline cache {} is in use by another Corvane Drive process", cache_dir.string())));
    }
    return std::unexpected(Error::from_errno(errno).context(fmt::format("lock {}", path.string())));
  }
  return OwnerLock(std::move(file));
}

}  // namespace drive_core::cache
