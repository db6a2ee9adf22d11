#pragma once
// Downloading a release package to an owned temporary file, with a call per
// received piece. Blocking; call from a thread that may block.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "api/http_client.hpp"
#include "error.hpp"
#include "fs_util.hpp"

namespace corvane::update {

// A file this process made and owns: the descriptor stays open (read and
// write) and the file is removed, errors ignored, when the owner goes.
// Move-only. Not thread-safe.
class OwnedTempFile {
 public:
  // Creates "{prefix}{uuid}" in `dir` with O_EXCL and mode 0600, so that no
  // other user can place or read it. Errors: kind Io.
  static drive_core::Result<OwnedTempFile> create(const std::filesystem::path& dir,
                                                  std::string_view prefix);
  ~OwnedTempFile();
  OwnedTempFile(OwnedTempFile&& other) noexcept = default;
  OwnedTempFile& operator=(OwnedTempFile&& other) noexcept;
  OwnedTempFile(const OwnedTempFile&) = delete;
  OwnedTempFile& operator=(const OwnedTempFile&) = delete;

  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  OwnedTempFile(drive_core::fs_util::Fd fd, std::filesystem::path path)
      : fd_(std::move(fd)), path_(std::move(path)) {}
  void remove() noexcept;
  drive_core::fs_util::Fd fd_;
  std::filesystem::path path_;
};

// Called after each received piece is on disk: its length in bytes and the
// length the reply announced (none when its Content-Length is missing or not
// a number).
using PieceFn = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;

// GETs `url` (redirects followed, to https only) into a new temporary file
// "corvane-drive-update-{uuid}" in `temp_dir`, calling `on_piece` per piece.
// The transfer fails when no byte moves for the client's stall time-out.
// Errors: the client's (kinds Http, Timeout), "the package download answered
// HTTP {}" for a status outside 2xx, kind Io for the file. On failure the
// file is already gone.
drive_core::Result<OwnedTempFile> download_package(const drive_core::http::Client& client,
                                                   std::string_view url,
                                                   const std::filesystem::path& temp_dir,
                                                   const PieceFn& on_piece);

}  // namespace corvane::update
