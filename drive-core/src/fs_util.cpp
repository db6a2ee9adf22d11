/*
 * POSIX file helpers built on the owning descriptor Fd. A file is replaced by writing a temporary
 * sibling named "<target>.tmp-<32 hex digits>", flushing it and renaming it over the target. While
 * it is open, each such temporary holds a shared flock, so remove_orphans can take an exclusive
 * lock to tell abandoned temporaries from ones still being written. It also chooses a flush
 * strategy by file-system type and creates owner-only folders.
 */
#include "fs_util.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "crypto.hpp"

namespace drive_core::fs_util {
namespace {

// errno is read at once, so it must be called before any other call that could change errno, such
// as the unlink in create().
Error last_error() { return Error::from_errno(errno); }

// Copies until read reports end of file with 0. Each chunk of up to 64 KiB goes out through
// write_all, so short reads and short writes both work.
Result<void> copy_fd(int from, int to) {
  std::vector<char> buffer(1 << 16);
  for (;;) {
    DRIVE_TRY_DECLARE(std::size_t n, read_some(from, buffer.data(), buffer.size()));
    if (n == 0) return {};
    DRIVE_TRY(write_all(to, std::string_view(buffer.data(), n)));
  }
}

// Only digits and 'a'-'f' pass, so upper-case hex is refused; empty text passes, and the caller
// guards its length.
bool is_lower_hex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

// The suffix is added to the whole name, so the temporary lies in the target's own folder:
// "notes.txt" gives "notes.txt.tmp-" followed by 32 hex digits, which
// is_replacement_temp_name(name, "notes.txt") recognises.
std::filesystem::path replacement_temp_path(const std::filesystem::path& target) {
  std::filesystem::path temp = target;
  temp += ".tmp-" + uuid_v4_simple();
  return temp;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

// Closes the descriptor already held, then takes the other's and leaves it at -1, so only one
// object ever closes it. A self-move is a no-op.
Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

// fd_ is cleared before closing, so the descriptor is given up even when close reports an error,
// and the destructor never closes it a second time.
Result<void> Fd::close() {
  int fd = fd_;
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0) return std::unexpected(last_error());
  return {};
}

OwnedFile& OwnedFile::operator=(OwnedFile&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

// Unlink errors are ignored. Clearing the path makes a second call, and the one from the move
// assignment, do nothing.
void OwnedFile::remove() noexcept {
  if (path_.empty()) return;
  ::unlink(path_.c_str());
  path_.clear();
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    // A zero-byte write would otherwise repeat the loop forever.
    if (n == 0) return std::unexpected(Error(ErrorKind::Io, "write accepted no bytes"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// 0 means end of file. Interrupted reads are retried, and other errors are returned.
Result<std::size_t> read_some(int fd, char* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

Result<std::size_t> read_some_at(int fd, char* buffer, std::size_t size, std::uint64_t offset) {
  for (;;) {
    ssize_t n = ::pread(fd, buffer, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

// Returns fewer bytes than size only when the file ends first. Each pread's offset advances with
// the bytes already read.
Result<std::size_t> read_full_at(int fd, char* buffer, std::size_t size, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    DRIVE_TRY_DECLARE(const std::size_t n, read_some_at(fd, buffer + done, size - done, offset + done));
    if (n == 0) break;
    done += n;
  }
  return done;
}

Result<std::string> read_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(last_error());
  std::string text;
  char buffer[8192];
  for (;;) {
    DRIVE_TRY_DECLARE(std::size_t n, read_some(fd.get(), buffer, sizeof buffer));
    if (n == 0) return text;
    text.append(buffer, n);
  }
}

namespace {

// The descriptor is opened only to be flushed. O_DIRECTORY lets sync_folder flush a folder's
// entries, such as a name made by rename.
Result<void> sync_opened(const std::filesystem::path& path, int flags) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags));
  if (!fd.valid()) return std::unexpected(last_error());
  if (::fsync(fd.get()) != 0) return std::unexpected(last_error());
  return {};
}

}  // namespace

Result<void> sync_folder(const std::filesystem::path& folder) {
  // An empty folder is the working folder: parent_path() of "file.txt" is empty.
  return sync_opened(folder.empty() ? std::filesystem::path(".") : folder, O_DIRECTORY);
}

Result<void> sync_file(const std::filesystem::path& path) { return sync_opened(path, 0); }

Result<OwnedTempFile> OwnedTempFile::create(const std::filesystem::path& path, bool readable) {
  // remove_orphans() may have opened the new file and taken its lock in the
  // instant between our open and our lock; it then unlinked it, which the
  // link count shows, and the name is free to be made again.
  for (;;) {
    // O_EXCL makes an existing name fail instead of being reused. Mode 0600 keeps the file private
    // to its owner.
    Fd fd(::open(path.c_str(), (readable ? O_RDWR : O_WRONLY) | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.valid()) return std::unexpected(last_error());
    // The shared lock marks the file as live for remove_orphans; without it, a file still being
    // written could be deleted as an orphan.
    if (::flock(fd.get(), LOCK_SH) != 0) {
      Error error = last_error();
      ::unlink(path.c_str());
      return std::unexpected(std::move(error));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
      Error error = last_error();
      ::unlink(path.c_str());
      return std::unexpected(std::move(error));
    }
    // A link count of 0 means remove_orphans unlinked the file before the lock was taken; the loop
    // then makes the same name again.
    if (info.st_nlink > 0) return OwnedTempFile(path, std::move(fd));
  }
}

// The file stays under its temporary name and is no longer removed; the caller takes over the
// descriptor.
Fd OwnedTempFile::keep() {
  (void)std::move(name_).release();
  return std::move(fd_);
}

Result<void> OwnedTempFile::commit(const std::filesystem::path& target) {
  Result<void> done;
  if (::fsync(fd_.get()) != 0) done = std::unexpected(last_error());
  // The rename runs only after the content is flushed, so the target never names bytes that are
  // not yet on disk. If fsync fails, no rename is tried.
  if (done && ::rename(path_.c_str(), target.c_str()) != 0) done = std::unexpected(last_error());
  if (!done) return done;  // the destructor deletes the temporary file
  (void)std::move(name_).release();
  // The content is on disk; the rename is made durable too. A failure here
  // leaves the new content in place, so it is not reported as a failed
  // replacement.
  (void)sync_folder(target.parent_path());
  (void)fd_.close();
  return {};
}

Result<void> OwnedTempFile::flush() {
  if (::fsync(fd_.get()) != 0) return std::unexpected(last_error());
  return {};
}

// This only starts writeback. Its result is ignored, since a later flush writes whatever is left.
void OwnedTempFile::start_write_out() { (void)::sync_file_range(fd_.get(), 0, 0, SYNC_FILE_RANGE_WRITE); }

GroupDurability group_durability_for(std::uint64_t file_system_type) {
  // Only the three file systems named here get SyncFileSystem; any other type gets SyncEach.
  constexpr std::uint64_t kExt = 0xEF53, kXfs = 0x58465342, kBtrfs = 0x9123683E;
  switch (file_system_type) {
    case kExt:
    case kXfs:
    case kBtrfs: return GroupDurability::SyncFileSystem;
    default: return GroupDurability::SyncEach;
  }
}

std::optional<std::uint64_t> file_system_type(const std::filesystem::path& path) {
  struct statfs info {};
  if (::statfs(path.c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.f_type);
}

GroupDurability group_durability(const std::filesystem::path& path) {
  const std::optional<std::uint64_t> type = file_system_type(path);
  // A type that cannot be read falls back to the per-file strategy.
  return type ? group_durability_for(*type) : GroupDurability::SyncEach;
}

Result<void> sync_file_system(const std::filesystem::path& folder) {
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(last_error());
  // syncfs flushes the whole file system that holds the folder; the fsync then flushes the
  // folder's own entries.
  if (::syncfs(fd.get()) != 0) return std::unexpected(last_error());
  if (::fsync(fd.get()) != 0) return std::unexpected(last_error());
  return {};
}

// Unlike commit(), this neither flushes the content nor syncs the folder; the caller does that,
// for example with flush() or sync_file_system().
Result<void> OwnedTempFile::rename_into(const std::filesystem::path& target) {
  if (::rename(path_.c_str(), target.c_str()) != 0) return std::unexpected(last_error());
  (void)std::move(name_).release();
  (void)fd_.close();
  return {};
}

std::size_t remove_orphans(const std::filesystem::path& folder,
                           const std::function<bool(std::string_view name)>& is_ours) {
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Returns the count of files removed; a folder that cannot be opened counts as nothing removed.
  if (!dir.valid()) return 0;
  // Names first, then the files: unlinking while reading a folder may make
  // readdir skip or repeat entries.
  std::vector<std::string> names;
  {
    // The copy is given to the listing, so closedir closes the copy and dir stays open for openat
    // below. A failed dup makes fdopendir fail as well.
    DIR* listing = ::fdopendir(::dup(dir.get()));
    if (listing == nullptr) return 0;
    while (const dirent* entry = ::readdir(listing)) {
      std::string_view name = entry->d_name;
      if (name != "." && name != ".." && is_ours(name)) names.emplace_back(name);
    }
    ::closedir(listing);
  }

  std::size_t removed = 0;
  for (const std::string& name : names) {
    // O_NOFOLLOW leaves symbolic links alone, and O_NONBLOCK keeps a FIFO from blocking the open.
    // The regular-file and owner checks come next.
    Fd file(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) continue;
    struct stat held {};
    if (::fstat(file.get(), &held) != 0 || !S_ISREG(held.st_mode) || held.st_uid != ::geteuid()) continue;
    // A live holder keeps a shared lock: then the file is in use.
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // Delete the name only while it still names the file we locked.
    struct stat named {};
    // Between the listing, the open and the lock, the name may have been replaced, so it is
    // compared again by device and inode.
    if (::fstatat(dir.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (named.st_dev != held.st_dev || named.st_ino != held.st_ino) continue;
    if (::unlinkat(dir.get(), name.c_str(), 0) == 0) ++removed;
  }
  // The folder is synced only when something was removed, and a failed sync is ignored.
  if (removed > 0) (void)sync_folder(folder);
  return removed;
}

bool is_replacement_temp_name(std::string_view name, std::string_view base) {
  constexpr std::string_view kMark = ".tmp-";
  constexpr std::size_t kHexDigits = 32;
  // At least one character of stem, the 5-character mark and 32 hex digits: 38 characters.
  if (name.size() < kMark.size() + kHexDigits + 1) return false;
  std::string_view hex = name.substr(name.size() - kHexDigits);
  std::string_view stem = name.substr(0, name.size() - kHexDigits);
  if (!stem.ends_with(kMark) || !is_lower_hex(hex)) return false;
  stem.remove_suffix(kMark.size());
  // An empty base accepts the temporary of any non-empty name.
  return base.empty() ? !stem.empty() : stem == base;
}

// If the write fails, the early return destroys temp, which deletes the temporary file.
Result<void> write_file_replacing(const std::filesystem::path& path, std::string_view bytes) {
  DRIVE_TRY_DECLARE(auto temp, OwnedTempFile::create(replacement_temp_path(path)));
  DRIVE_TRY(write_all(temp.fd(), bytes));
  return temp.commit(path);
}

// The copy is left uncommitted under its temporary name; the caller flushes and commits it, or
// lets it be deleted.
Result<OwnedTempFile> stage_copy_unflushed(const std::filesystem::path& source, const std::filesystem::path& target) {
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return std::unexpected(last_error());
  auto temp = OwnedTempFile::create(replacement_temp_path(target));
  if (!temp) return temp;
  DRIVE_TRY(copy_fd(in.get(), temp->fd()));
  // Only started: the flush later finds the bytes written. Where it cannot
  // be started early, the flush simply writes them then.
  temp->start_write_out();
  return temp;
}

Result<OwnedTempFile> stage_copy(const std::filesystem::path& source, const std::filesystem::path& target) {
  auto temp = stage_copy_unflushed(source, target);
  if (!temp) return temp;
  // Flushed here, so that commit() has little left to wait for.
  if (::fsync(temp->fd()) != 0) return std::unexpected(last_error());
  return temp;
}

Result<void> copy_file_replacing(const std::filesystem::path& source, const std::filesystem::path& target) {
  DRIVE_TRY_DECLARE(auto staged, stage_copy(source, target));
  return staged.commit(target);
}

Result<void> create_private_dirs(const std::filesystem::path& folder) {
  std::filesystem::path prefix;
  for (const std::filesystem::path& part : folder) {
    const std::filesystem::path above = prefix;
    prefix /= part;
    // Root, ".", ".." and empty parts are only added to the prefix: for "/a/b" the folders "/a"
    // and "/a/b" are made, and for "a" the folder above is "/".
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    if (::mkdir(prefix.c_str(), 0700) == 0) {
      // As after commit(): the folder is made, which a failed sync does not
      // undo. An empty `above` is the working folder.
      (void)sync_folder(above);
    } else if (errno != EEXIST) {
      return std::unexpected(last_error());
    }
  }
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return std::unexpected(last_error());
  if (!S_ISDIR(st.st_mode)) return std::unexpected(Error::from_errno(ENOTDIR));
  // Only the final folder is checked and narrowed; folders that already existed on the way keep
  // their modes. The mask keeps the owner's bits and drops every other bit.
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), st.st_mode & 0700) != 0) {
    return std::unexpected(last_error());
  }
  return {};
}

// Truncates an existing file. The caller owns the returned raw descriptor and must close it.
Result<int> create_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(last_error());
  return fd;
}

}  // namespace drive_core::fs_util
