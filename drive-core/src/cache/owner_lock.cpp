// The cache folder's lock file, taken without waiting.
#include "cache/owner_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>

#include <fmt/format.h>

namespace drive_core::cache {

namespace {

constexpr std::string_view kCleanEnd = "closed cleanly; content files ";
// The longest text clean_end() parses: the 30-byte prefix, at most 20 digits of a 64-bit usage and
// the newline make 51 bytes.
constexpr std::size_t kLongestRecord = 64;

}  // namespace

std::string clean_end_record(std::uint64_t usage) { return fmt::format("{}{}\n", kCleanEnd, usage); }

std::optional<std::uint64_t> read_clean_end_record(std::string_view text) {
  // Only the prefix, then digits, then one newline is accepted; once both checks pass, the digits
  // are whatever lies between.
  if (!text.starts_with(kCleanEnd) || !text.ends_with('\n')) return std::nullopt;
  const std::string_view digits = text.substr(kCleanEnd.size(), text.size() - kCleanEnd.size() - 1);
  // Leading zeros are refused so that each usage has one text: "files 0" reads 0, "files 012"
  // reads none.
  if (digits.empty() || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
  std::uint64_t usage = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), usage);
  // A value past 2^64 - 1 fails as out of range, and a stray character such as a space stops the
  // parse early; both give none.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return usage;
}

Result<OwnerLock> OwnerLock::take(const std::filesystem::path& cache_dir) {
  const std::filesystem::path path = cache_dir / kOwnerLockName;
  // O_NOFOLLOW makes the open fail when drive.lock is a symbolic link.
  fs_util::Fd file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!file.valid()) return std::unexpected(Error::from_errno(errno).context(fmt::format("open {}", path.string())));
  int locked;
  // A signal can interrupt flock before it decides, so only EINTR is retried.
  do {
    locked = ::flock(file.get(), LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    if (errno == EWOULDBLOCK) {
      return std::unexpected(
          Error(ErrorKind::InUse,
                fmt::format("the offline cache {} is in use by another Corvane Drive process", cache_dir.string())));
    }
    return std::unexpected(Error::from_errno(errno).context(fmt::format("lock {}", path.string())));
  }
  return OwnerLock(std::move(file));
}

std::optional<std::uint64_t> OwnerLock::clean_end() const {
  std::array<char, kLongestRecord + 1> bytes{};
  const Result<std::size_t> read = fs_util::read_full_at(file_.get(), bytes.data(), bytes.size(), 0);
  // The buffer is one byte longer than any record: a read that fills all 65 bytes means a longer
  // file, which counts as no clean end.
  if (!read || *read > kLongestRecord) return std::nullopt;
  return read_clean_end_record(std::string_view(bytes.data(), *read));
}

Result<void> OwnerLock::forget_clean_end() {
  // Synced even when it reads empty: a truncation that a killed owner made
  // may not be on the disk yet.
  if (::ftruncate(file_.get(), 0) != 0 || ::fsync(file_.get()) != 0) return std::unexpected(Error::from_errno(errno));
  return {};
}

Result<void> OwnerLock::record_clean_end(std::uint64_t usage) {
  // ftruncate leaves the file offset where it was, so seeking back to 0 keeps the write from
  // landing past a gap.
  if (::ftruncate(file_.get(), 0) != 0 || ::lseek(file_.get(), 0, SEEK_SET) != 0) {
    return std::unexpected(Error::from_errno(errno));
  }
  DRIVE_TRY(fs_util::write_all(file_.get(), clean_end_record(usage)));
  if (::fsync(file_.get()) != 0) return std::unexpected(Error::from_errno(errno));
  return {};
}

}  // namespace drive_core::cache
