#pragma once
// Small file-system helpers shared by the modules that own files: the one
// home of descriptor holders, write loops, atomic replacement and the
// temporary files of ours that a crash can leave behind.
// Blocking; call from a thread that may block. Thread-safe.
//
// Temporary files of ours are created with O_EXCL and mode 0600 and hold a
// shared flock(2) for as long as they are in use. remove_orphans() deletes
// only files that nobody holds such a lock on: the leftovers of a process
// that was killed, never a file another thread or process is still writing.

#include <filesystem>
#include <functional>
#include <string_view>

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

 private:
  int fd_ = -1;
};

// Writes all bytes, retrying short writes and EINTR. Errors: kind Io.
Result<void> write_all(int fd, std::string_view bytes);

// fsync(2) of a folder, so that a rename or an unlink in it survives a crash
// of the machine. Errors: kind Io.
Result<void> sync_folder(const std::filesystem::path& folder);

// A temporary file of ours in use: created at a given path (O_EXCL, mode
// 0600, write only) and locked against remove_orphans(). Unless committed,
// it is deleted when the holder goes out of scope. Move-only.
class OwnedTempFile {
 public:
  static Result<OwnedTempFile> create(const std::filesystem::path& path);
  ~OwnedTempFile();
  OwnedTempFile(OwnedTempFile&& other) noexcept;
  OwnedTempFile& operator=(OwnedTempFile&&) = delete;

  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }

  // Flushes the file to disk and renames it over `target`, then syncs the
  // folder. On failure the temporary file is deleted and `target` keeps its
  // old content. The holder is spent either way; the lock goes with it.
  Result<void> commit(const std::filesystem::path& target);
  // Stops owning the name (the file stays) and hands over the descriptor
  // that holds the lock: the file counts as in use while it is open.
  Fd keep();

 private:
  OwnedTempFile(std::filesystem::path path, Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::filesystem::path path_;
  Fd fd_;
  bool owns_name_ = true;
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

// Replaces the whole content of `path` so that a crash or a failed write
// leaves either the old or the new content, never a torn file: the bytes go
// to "{path}.tmp-{hex}" (an OwnedTempFile), are flushed to disk, and the
// temporary file is renamed over `path`. On failure the temporary file is
// removed and `path` is untouched. Errors: kind Io.
Result<void> write_file_replacing(const std::filesystem::path& path, std::string_view bytes);

// Copies `source` into a new OwnedTempFile "{target}.tmp-{hex}", flushed to
// disk, for the caller to commit() over `target`. Errors: kind Io.
Result<OwnedTempFile> stage_copy(const std::filesystem::path& source, const std::filesystem::path& target);

// stage_copy() and commit(): readers, and a crash, see the old or the new
// content of `target`, never a torn one. `source` stays.
Result<void> copy_file_replacing(const std::filesystem::path& source, const std::filesystem::path& target);

// Opens a file for writing only: created when missing (mode 0600), emptied
// when present. Returns the descriptor; the caller closes it. Errors: the
// platform's, kind Io.
Result<int> create_file(const std::filesystem::path& path);

}  // namespace drive_core::fs_util
