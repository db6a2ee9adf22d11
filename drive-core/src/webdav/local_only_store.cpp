/*
 * Maps drive paths to files under hashed key folders and does each file operation with POSIX
 * calls. Every per-path operation goes through file_of, which splits the path into its parent
 * folder and name and refuses a name that is not one plain component before the disk is touched.
 * Look-ups use lstat, or open with O_NOFOLLOW, so links and other non-regular files read as
 * absent. Writes create the key folder first. PUT with a body stages a copy under root and then
 * commits it over the target.
 */
#include "webdav/local_only_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "crypto.hpp"
#include "fs_util.hpp"
#include "plain_name.hpp"
#include "text.hpp"
#include "dates.hpp"
#include "webdav/paths.hpp"

namespace drive_core::webdav {
namespace fs = std::filesystem;
namespace {

// The store file of a local-only file's drive path.
Result<fs::path> file_of(const fs::path& root, std::string_view drive_path) {
  // Trailing slashes go first, so "a/~$b.docx/" names the same file as "a/~$b.docx".
  std::string_view path = strip_trailing_slashes(drive_path);
  return local_only_file(root, path_parent(path), path_file_name(path));
}

Error errno_error(int err, std::string_view what, const fs::path& path) {
  return Error::from_errno(err).context(fmt::format("{} {}", what, path.string()));
}

Result<void> create_folders(const fs::path& dir) {
  return with_context(fs_util::create_private_dirs(dir), fmt::format("create folder {}", dir.string()));
}

}  // namespace

fs::path local_only_root(const fs::path& content_dir) { return content_dir / "local-only"; }

// The folder path is hashed exactly as given, so "a" and "a/" get different keys; 32 hex digits
// keep 128 bits of the digest.
std::string folder_key(std::string_view folder_path) { return sha256_hex(folder_path).substr(0, 32); }

fs::path local_only_dir(const fs::path& root, std::string_view folder_path) { return root / folder_key(folder_path); }

Result<fs::path> local_only_file(const fs::path& root, std::string_view folder_path, std::string_view name) {
  // The name is checked before the path is built, so a name such as ".." or one holding "/" cannot
  // step out of its key folder.
  if (!is_client_file_name(name)) return fail("not a plain file name: {}", utf8_lossy(name));
  return local_only_dir(root, folder_path) / fs::path(std::string(name));
}

std::vector<LocalOnlyEntry> list_local_only(const fs::path& root, std::string_view folder_path) {
  std::vector<LocalOnlyEntry> out;
  std::error_code ec;
  fs::directory_iterator it(local_only_dir(root, folder_path), ec);
  // A key folder that was never created gives an empty list, not an error.
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error while iterating ends the listing with the entries read so far.
    if (ec) break;
    struct stat info {};
    // lstat, not stat: a symbolic link is skipped rather than followed out of the store.
    if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    out.push_back(LocalOnlyEntry{utf8_lossy(it->path().filename().string()), rfc3339_utc(info.st_mtime),
                                 static_cast<std::uint64_t>(info.st_size)});
  }
  return out;
}

std::optional<LocalOnlyFile> stat_local_only(const fs::path& root, std::string_view drive_path) {
  auto file = file_of(root, drive_path);
  // A name that is not a plain component counts as no file, so the request answers 404.
  if (!file) return std::nullopt;
  struct stat info {};
  if (::lstat(file->c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return LocalOnlyFile{std::move(*file), static_cast<std::uint64_t>(info.st_size), rfc3339_utc(info.st_mtime)};
}

Result<std::optional<int>> open_local_only(const fs::path& root, std::string_view drive_path) {
  auto file = file_of(root, drive_path);
  // A name that is not a plain component opens nothing instead of failing.
  if (!file) return std::optional<int>{};
  // O_NONBLOCK: a FIFO placed in the store must not block the open.
  fs_util::Fd fd(::open(file->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    // These errno values mean there is no regular file there: it is missing, a path component is
    // not a folder, or O_NOFOLLOW refused a link. They give none, not an error.
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return std::optional<int>{};
    return std::unexpected(errno_error(errno, "open", *file));
  }
  struct stat info {};
  // A folder or a FIFO opened read-only is turned away here as none. Only a regular file's
  // descriptor is released to the caller.
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::optional<int>{};
  return std::optional<int>(fd.release());
}

Result<bool> put_local_only(const fs::path& root, std::string_view drive_path,
                            const std::optional<fs::path>& body_file) {
  DRIVE_TRY_DECLARE(fs::path file, file_of(root, drive_path));
  struct stat info {};
  // Read before anything is written, so that the result can tell 201 from 204.
  bool existed = ::lstat(file.c_str(), &info) == 0;
  DRIVE_TRY(create_folders(file.parent_path()));

  if (!body_file) {
    DRIVE_TRY_DECLARE(int fd, with_context(fs_util::create_file(file), fmt::format("create {}", file.string())));
    (void)fs_util::Fd(fd).close();  // empty: nothing to flush
    return !existed;
  }
  // The copy is made complete under a name of its own in a folder that no
  // listing reads, then renamed into place: readers see the old or the new
  // content, and a crash leaves no half-written file among the local-only
  // files.
  fs::path staging = root / ".partial";
  // The staging folder sits directly under root beside the key folders. ".partial" can never equal
  // a key of 32 hex digits.
  DRIVE_TRY(create_folders(staging));
  DRIVE_TRY_DECLARE(auto staged, with_context(fs_util::stage_copy(*body_file, staging / "upload"),
                                              fmt::format("copy upload to {}", staging.string())));
  DRIVE_TRY(with_context(staged.commit(file), fmt::format("replace {}", file.string())));
  return !existed;
}

void delete_local_only(const fs::path& root, std::string_view drive_path) {
  auto file = file_of(root, drive_path);
  // unlink's result is dropped: a missing file and any failure both end in 204.
  if (file) ::unlink(file->c_str());
}

Result<bool> rename_local_only(const fs::path& root, const fs::path& source_file, std::string_view folder_path,
                               std::string_view name) {
  DRIVE_TRY_DECLARE(fs::path target, local_only_file(root, folder_path, name));
  DRIVE_TRY(create_folders(target.parent_path()));
  // rename replaces a file already at the target. ENOENT means the source disappeared after
  // stat_local_only found it, and that is reported as false.
  if (::rename(source_file.c_str(), target.c_str()) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(errno_error(errno, "move", source_file));
  }
  return true;
}

}  // namespace drive_core::webdav
