#pragma once
// Small file-system helpers shared by the modules that own files.
// Blocking; call from a thread that may block. Thread-safe.

#include <filesystem>
#include <string_view>
#include <utility>

#include "error.hpp"

namespace drive_core::fs_util {

// Replaces the whole content of `path` so that a crash or a failed write
// leaves either the old or the new content, never a torn file: the bytes go
// to a new temporary file (O_EXCL, mode 0600) in the same folder, are
// flushed to disk, and the temporary file is renamed over `path`. On failure
// the temporary file is removed and `path` is untouched. Errors: kind Io.
Result<void> write_file_replacing(const std::filesystem::path& path, std::string_view bytes);

// Opens a file for writing only: created when missing (mode 0600), emptied
// when present. Returns the descriptor; the caller closes it. Errors: the
// platform's, kind Io.
Result<int> create_file(const std::filesystem::path& path);

// Writes all the bytes at the descriptor's offset, retrying short writes and
// interrupted calls. Errors: the platform's, kind Io.
Result<void> write_all(int fd, std::string_view bytes);

// Owns one descriptor and closes it when it goes (errors ignored); close()
// closes early and reports the error a deferred write may surface there.
// Move-only; not thread-safe.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { (void)close(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      (void)close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  Result<void> close();

 private:
  int fd_;
};

}  // namespace drive_core::fs_util
