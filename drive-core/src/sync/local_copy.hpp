#pragma once
// A local file that holds a drive file's content, and the temporary files
// that downloads go to.

#include <filesystem>
#include <optional>
#include <string>

#include "error.hpp"
#include "fs_util.hpp"

namespace drive_core::sync {

// Holds a content file. When `temporary` is set the record owns the file and
// deletes it on destruction (an fs_util::OwnedFile: errors ignored, nothing
// synced); otherwise the file belongs to the offline cache and is never
// deleted here. Move-only, so a temporary file is deleted exactly once, by
// its last owner.
class LocalCopy {
 public:
  LocalCopy(std::filesystem::path path, bool temporary);
  // A temporary download of ours: owns the file and keeps it safe from
  // remove_orphan_downloads() while it lives.
  explicit LocalCopy(fs_util::OwnedTempFile download);
  // The cache's own file (not owned), opened by the caller: held open until
  // take_opened().
  LocalCopy(std::filesystem::path path, fs_util::Fd opened) : path_(std::move(path)), held_(std::move(opened)) {}
  ~LocalCopy() = default;
  LocalCopy(LocalCopy&& other) noexcept = default;
  LocalCopy& operator=(LocalCopy&& other) noexcept;
  LocalCopy(const LocalCopy&) = delete;
  LocalCopy& operator=(const LocalCopy&) = delete;

  const std::filesystem::path& path() const { return path_; }
  bool temporary() const { return owned_.owns(); }
  // The descriptor of a cache file opened with the copy (invalid for any
  // other copy), handed over to the caller.
  fs_util::Fd take_opened() { return temporary() ? fs_util::Fd() : std::move(held_); }

 private:
  std::filesystem::path path_;
  fs_util::Fd held_;  // a download of ours: open, so that it counts as in use; or an opened cache file
  // Declared last, so that the name goes before `held_` lets the file count
  // as unused.
  fs_util::OwnedFile owned_;
};

// A drive file's content with the etag of that version (none when unknown).
struct FileContent {
  LocalCopy copy;
  std::optional<std::string> etag;
};

// A new temporary download file "corvane-drive-{uuid}" in `temp_dir`, created
// empty with O_EXCL and mode 0600 so no other user can place or read it,
// owned by the returned copy.
Result<LocalCopy> create_temp_download(const std::filesystem::path& temp_dir);

// Deletes the temporary downloads in `temp_dir` that a killed process left
// behind; downloads of live processes are left alone.
void remove_orphan_downloads(const std::filesystem::path& temp_dir);

}  // namespace drive_core::sync
