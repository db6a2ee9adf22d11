#pragma once
// Small file-system helpers shared by the modules that own files: the one
// home of descriptor holders, read and write loops, atomic replacement and
// the temporary files of ours that a crash can leave behind.
// Blocking; call from a thread that may block. Thread-safe.
//
// What survives a crash of the machine: only what write_file_replacing(),
// copy_file_replacing() and OwnedTempFile::commit() wrote; they flush the
// file and sync its folder, so the old or the new content is found, never a
// torn file. A caller that replaces many files at once may group that work
// instead, in two steps whose order matters: first the staged copies
// (stage_copy_unflushed()) are made durable, each (OwnedTempFile::flush())
// or all at once (sync_file_system()), and only then renamed into place
// (rename_into()); then the folders renamed into are synced, each
// (sync_folder()) or all at once (sync_file_system()). group_durability()
// says which of the two ways the file system keeps. Until the second step
// returns, a crash may leave a file's old content, never a torn one. Nothing
// in between is durable by itself: a rename can reach the disk before the
// bytes it names, and a write started early (start_write_out()) is neither
// on the disk nor named there until a sync says so.
//
// write_all() and create_file() flush nothing; OwnedFile and an
// uncommitted OwnedTempFile may be left behind by a crash, to be removed by
// the owner's sweep (remove_orphans() for OwnedTempFile names).
//
// Temporary files of ours are created with O_EXCL and mode 0600 and hold a
// shared flock(2) for as long as they are in use. remove_orphans() deletes
// only files that nobody holds such a lock on: the leftovers of a process
// that was killed, never a file another thread or process is still writing.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "error.hpp"

namespace drive_core::fs_util {

// Owns a file descriptor and closes it when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now and reports the failure (a late write error shows here).
  Result<void> close();
  // Closes what it holds (errors ignored) and holds `fd` instead.
  void reset(int fd = -1) { *this = Fd(fd); }
  // Stops holding the descriptor and returns it; the caller closes it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Owns a file by its name: the file is deleted (unlink(2), errors ignored)
// when the owner goes out of scope, unless released first. Nothing is
// synced: a crash can leave the file behind, so names of this kind belong
// in a folder that remove_orphans() or a start-up sweep cleans. Move-only,
// so the file is deleted exactly once, by its last owner.
class OwnedFile {
 public:
  OwnedFile() = default;
  explicit OwnedFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~OwnedFile() { remove(); }
  OwnedFile(OwnedFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  OwnedFile& operator=(OwnedFile&& other) noexcept;
  OwnedFile(const OwnedFile&) = delete;
  OwnedFile& operator=(const OwnedFile&) = delete;

  // Empty once released or moved from.
  const std::filesystem::path& path() const { return path_; }
  bool owns() const { return !path_.empty(); }
  // Gives up ownership: the file stays and the caller must delete it.
  std::filesystem::path release() && { return std::exchange(path_, {}); }
  // Deletes the file now (errors ignored) and owns nothing any more.
  void remove() noexcept;

 private:
  std::filesystem::path path_;
};

// Writes all bytes, retrying short writes and EINTR; a write that takes no
// byte fails. Nothing is flushed to disk. Errors: kind Io.
Result<void> write_all(int fd, std::string_view bytes);

// One read(2) into `buffer`, retried on EINTR: the count read, 0 at the end
// of the file. Errors: kind Io.
Result<std::size_t> read_some(int fd, char* buffer, std::size_t size);

// One pread(2) of up to `size` bytes at `offset`, retried on EINTR: the
// count read, 0 at the end of the file. The descriptor's own offset stays.
// Errors: kind Io.
Result<std::size_t> read_some_at(int fd, char* buffer, std::size_t size, std::uint64_t offset);

// Reads at `offset` until `size` bytes or the end of the file: the count
// read, below `size` only when the file ended first. Errors: kind Io.
Result<std::size_t> read_full_at(int fd, char* buffer, std::size_t size, std::uint64_t offset);

// The whole content of a file. Errors: kind Io (a folder fails with EISDIR).
Result<std::string> read_file(const std::filesystem::path& path);

// fsync(2) of a folder, so that a rename or an unlink in it survives a crash
// of the machine. Errors: kind Io.
Result<void> sync_folder(const std::filesystem::path& folder);

// fsync(2) of a file by its name (opened read-only), so that what was
// written to it survives a crash of the machine. Errors: kind Io.
Result<void> sync_file(const std::filesystem::path& path);

// How a group of files renamed into place is made to survive a crash of the
// machine (see the top of this file).
enum class GroupDurability {
  // One sync_file_system() for the whole group's contents, one for its
  // names: the file system's syncfs(2) writes and waits for everything.
  SyncFileSystem,
  // An fsync(2) of every file before its rename, and of every folder after
  // the renames: what POSIX promises on any file system.
  SyncEach,
};

// The way for a file system of this type (statfs(2) f_type): SyncFileSystem
// for the local disk file systems whose syncfs(2) writes every dirty page,
// inode and folder of the file system and waits for them (the ext family,
// XFS, Btrfs); SyncEach for any other, known or not (FUSE and network file
// systems may keep data in a daemon or a server that syncfs does not reach).
// Pure.
GroupDurability group_durability_for(std::uint64_t file_system_type);

// The type (statfs(2) f_type) of the file system holding `path`; none when
// it cannot be told.
std::optional<std::uint64_t> file_system_type(const std::filesystem::path& path);

// group_durability_for() of the file system holding `path`; SyncEach when it
// cannot be told.
GroupDurability group_durability(const std::filesystem::path& path);

// syncfs(2) of the file system holding `folder`, then an fsync(2) of
// `folder`: everything written, renamed, created or removed on that file
// system before the call survives a crash of the machine once it returns.
// The fsync flushes the disk's cache after the file system's own writes,
// which some file systems' syncfs does not (ext2's flushes it at no point;
// ext4's without a journal writes the inode tables and folders after its one
// flush). Mind that it also writes out other programs' unsaved data on that
// file system. Errors: kind Io (a failed write-back anywhere on the file
// system shows here too).
Result<void> sync_file_system(const std::filesystem::path& folder);

// A temporary file of ours in use: created at a given path (O_EXCL, mode
// 0600, write only unless `readable`) and locked against remove_orphans().
// Unless committed, it is deleted when the holder goes out of scope; a crash
// leaves it for the owner's sweep. Move-only.
class OwnedTempFile {
 public:
  static Result<OwnedTempFile> create(const std::filesystem::path& path, bool readable = false);
  ~OwnedTempFile() = default;
  OwnedTempFile(OwnedTempFile&& other) noexcept = default;
  OwnedTempFile& operator=(OwnedTempFile&&) = delete;

  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }

  // Flushes the file to disk and renames it over `target`, then syncs the
  // folder. On failure the temporary file is deleted and `target` keeps its
  // old content. The holder is spent either way; the lock goes with it.
  Result<void> commit(const std::filesystem::path& target);
  // The grouped form of commit(), in two steps: flush() puts the file on
  // disk; rename_into() (once the file is on disk: flushed, or the group's
  // sync_file_system() returned) only renames it over `target`, whose folder
  // the caller then syncs. Failures as commit()'s.
  // A caller that syncs the target later instead (connectors'
  // StateFileSaver) renames unflushed: a killed process still leaves the
  // old or the new content, a crash of the machine before that sync may
  // leave an older or an empty file.
  Result<void> flush();
  // Starts writing the file's bytes out without waiting (best effort), so
  // that a later flush() or sync_file_system() finds them written. Makes
  // nothing durable by itself.
  void start_write_out();
  Result<void> rename_into(const std::filesystem::path& target);
  // Stops owning the name (the file stays) and hands over the descriptor
  // that holds the lock: the file counts as in use while it is open.
  Fd keep();

 private:
  OwnedTempFile(std::filesystem::path path, Fd fd) : path_(path), fd_(std::move(fd)), name_(std::move(path)) {}
  std::filesystem::path path_;
  Fd fd_;
  OwnedFile name_;  // declared last: the name goes before the lock
};

// Deletes the files directly in `folder` whose names `is_ours` accepts, that
// belong to this user and that no live OwnedTempFile (of any process) holds.
// Best effort: every failure, a missing folder included, is skipped.
// Returns how many were deleted.
std::size_t remove_orphans(const std::filesystem::path& folder,
                           const std::function<bool(std::string_view name)>& is_ours);

// True for "{base}.tmp-{32 lower-case hex digits}", the temporary name that
// write_file_replacing() and copy_file_replacing() give a file beside
// `base`; with an empty `base`, for any base.
bool is_replacement_temp_name(std::string_view name, std::string_view base = {});

// A fresh "{target}.tmp-{hex}": the name of a temporary file of ours beside
// `target` that is_replacement_temp_name() recognises.
std::filesystem::path replacement_temp_path(const std::filesystem::path& target);

// Replaces the whole content of `path` so that a crash or a failed write
// leaves either the old or the new content, never a torn file: the bytes go
// to "{path}.tmp-{hex}" (an OwnedTempFile), are flushed to disk, and the
// temporary file is renamed over `path`. On failure the temporary file is
// removed and `path` is untouched. Errors: kind Io.
Result<void> write_file_replacing(const std::filesystem::path& path, std::string_view bytes);

// Copies `source` into a new OwnedTempFile "{target}.tmp-{hex}", flushed to
// disk, for the caller to commit() over `target`. Errors: kind Io.
Result<OwnedTempFile> stage_copy(const std::filesystem::path& source, const std::filesystem::path& target);

// stage_copy() without waiting for the flush: the copy's write-back to disk
// is started, for a caller that flushes a whole group later (flush()).
Result<OwnedTempFile> stage_copy_unflushed(const std::filesystem::path& source, const std::filesystem::path& target);

// stage_copy() and commit(): readers, and a crash, see the old or the new
// content of `target`, never a torn one. `source` stays.
Result<void> copy_file_replacing(const std::filesystem::path& source, const std::filesystem::path& target);

// Creates `folder` and every missing folder above it with mode 0700, and
// takes group and other permissions off `folder` itself when it already
// has them: the program's own folders (settings, cache, content, state)
// are the user's alone. Folders above `folder` that exist stay as they are.
// The folder above each one it creates is synced (a failed sync is not
// reported, as with commit()), so that a crash of the machine does not lose
// a folder that files were then made durable in. Errors: the platform's,
// kind Io.
Result<void> create_private_dirs(const std::filesystem::path& folder);

// Opens a file for writing only: created when missing (mode 0600), emptied
// when present. Returns the descriptor; the caller closes it. Errors: the
// platform's, kind Io.
Result<int> create_file(const std::filesystem::path& path);

}  // namespace drive_core::fs_util
