/*
 * Installs a release package by unpacking its gzip tar into a hidden staging folder beside the
 * install folder, checking that the staged tree holds the marker and an executable program,
 * flushing it, and exchanging the two folders. install_package checks the target, sweeps staging
 * folders left by earlier runs, creates a fresh one and hands off to stage_and_swap; whatever then
 * sits under the staging name, partial new files or the old install, is removed. Entry paths are
 * reduced to relative components, and only plain files and folders are accepted.
 */
#include "update/install.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include "crypto.hpp"
#include "fs_util.hpp"

namespace corvane::update {
namespace {

namespace fs = std::filesystem;
using drive_core::Error;
using drive_core::ErrorKind;
using drive_core::fail;
using drive_core::Result;
using drive_core::fs_util::Fd;

constexpr std::string_view kStagingInfix = ".update-";

std::string staging_prefix(const fs::path& folder) {
  // For /opt/app the prefix is ".app.update-", so staging folders are hidden siblings that
  // remove_leftover_staging can recognise by name.
  return std::string(".").append(folder.filename().string()).append(kStagingInfix);
}

std::unexpected<Error> io_error(int err, std::string context) {
  return std::unexpected(Error::from_errno(err).context(std::move(context)));
}

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

Result<void> sync_folder(const fs::path& folder) {
  return drive_core::with_context(drive_core::fs_util::sync_folder(folder), "flush " + folder.string());
}

// The entry's path as relative components; empty for the archive's root.
Result<fs::path> entry_path(const char* raw) {
  if (!raw) return fail("the package holds an entry without a usable name");
  std::string_view name(raw);
  if (name.starts_with('/')) return fail("the package holds the absolute path \"{}\"", name);
  fs::path out;
  std::string_view rest = name;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    // Empty and "." components are dropped, so "./bin//app" becomes bin/app and a lone "./" gives
    // the empty path that stands for the root.
    if (part.empty() || part == ".") continue;
    // ".." is refused outright rather than resolved, so no entry path can climb above the staging
    // folder.
    if (part == "..") return fail("the package holds the path \"{}\", which leaves its folder", name);
    out /= std::string(part);
  }
  return out;
}

// Makes the missing folders of `relative` below `root`, 0755.
Result<void> make_folders(const fs::path& root, const fs::path& relative) {
  fs::path at = root;
  for (const fs::path& part : relative) {
    at /= part;
    // EEXIST is accepted because a folder can come from its own entry and as the parent of files,
    // in any order.
    if (::mkdir(at.c_str(), 0755) != 0 && errno != EEXIST) {
      return io_error(errno, "create the folder " + at.string());
    }
    struct stat st {};
    // lstat, not stat, so a path already present as a file or a link is reported instead of
    // followed.
    if (::lstat(at.c_str(), &st) != 0) return io_error(errno, "create the folder " + at.string());
    if (!S_ISDIR(st.st_mode)) return fail("the package holds \"{}\" as a file and as a folder", relative.string());
  }
  return {};
}

Result<void> write_entry_file(archive* a, const fs::path& path, mode_t mode, const fs::path& relative) {
  // O_EXCL turns a second entry for the same path into an error instead of an overwrite, and
  // O_NOFOLLOW keeps the open from following a link at the path.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) {
    if (errno == EEXIST) return fail("the package holds \"{}\" twice", relative.string());
    return io_error(errno, "write " + path.string());
  }
  // The mode given to open is reduced by the umask; fchmod sets it exactly.
  if (::fchmod(fd.get(), mode) != 0) return io_error(errno, "write " + path.string());
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  off_t written = 0;
  while (true) {
    const int rc = archive_read_data_block(a, &block, &size, &offset);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      return fail("the package archive is damaged: {}",
                  archive_error_string(a) ? archive_error_string(a) : "read error");
    }
    // Sparse entries give offsets past what was written: leave a hole.
    if (offset > written && ::lseek(fd.get(), offset, SEEK_SET) < 0) {
      return io_error(errno, "write " + path.string());
    }
    auto wrote = drive_core::fs_util::write_all(fd.get(), std::string_view(static_cast<const char*>(block), size));
    if (!wrote) return std::unexpected(std::move(wrote.error()).context("write " + path.string()));
    // `written` tracks the end of the last block, not a byte count: a block of 100 bytes at 0 and
    // one of 10 bytes at 4096 leave it at 4106.
    written = offset + static_cast<off_t>(size);
  }
  if (::ftruncate(fd.get(), written) != 0) return io_error(errno, "write " + path.string());
  if (::fsync(fd.get()) != 0) return io_error(errno, "flush " + path.string());
  return drive_core::with_context(fd.close(), "write " + path.string());
}

Result<void> unpack(int package_fd, const fs::path& staging) {
  // Rewound because the archive is read from offset 0 whatever the descriptor's position.
  if (::lseek(package_fd, 0, SEEK_SET) < 0) return io_error(errno, "read the package");
  std::unique_ptr<archive, ArchiveDeleter> a(archive_read_new());
  if (!a) throw std::bad_alloc();
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_fd(a.get(), package_fd, 64 * 1024) != ARCHIVE_OK) {
    return fail("the package archive is damaged: {}", archive_error_string(a.get()));
  }
  while (true) {
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      return fail("the package archive is damaged: {}", archive_error_string(a.get()));
    }
    const char* raw = archive_entry_pathname(entry);
    DRIVE_TRY_DECLARE(fs::path relative, entry_path(raw));
    const mode_t type = archive_entry_filetype(entry);
    // Hard links and any type other than a regular file or folder, such as symbolic links and
    // devices, stop the whole install.
    if (archive_entry_hardlink(entry) || (type != AE_IFREG && type != AE_IFDIR)) {
      return fail("the package holds \"{}\", which is not a plain file or folder", raw);
    }
    if (type == AE_IFDIR) {
      DRIVE_TRY(make_folders(staging, relative));
      continue;
    }
    if (relative.empty()) return fail("the package holds a file without a name");
    DRIVE_TRY(make_folders(staging, relative.parent_path()));
    // Only the execute bits of the archived permissions matter: any of them set gives 0755, none
    // gives 0644.
    const mode_t mode = (archive_entry_perm(entry) & 0111) ? 0755 : 0644;
    DRIVE_TRY(write_entry_file(a.get(), staging / relative, mode, relative));
  }
  return {};
}

// The staged tree must be an install of ours that can be started again.
Result<void> check_staged(const fs::path& staging, const InstallTarget& target) {
  struct stat st {};
  // lstat refuses a marker or program that is a symbolic link, since S_ISREG is tested on the link
  // itself.
  if (::lstat((staging / kInstallMarker).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail("the package does not hold the install marker {}", kInstallMarker);
  }
  if (::lstat((staging / target.program).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0100) == 0) {
    return fail("the package does not hold the program file {}", target.program);
  }
  return {};
}

// Flushes every folder of the staged tree, deepest first, so that the
// entries the exchange publishes are on disk.
Result<void> sync_folders(const fs::path& staging) {
  std::vector<fs::path> folders{staging};
  std::error_code ec;
  // An iterator error ends the walk and is reported below; links to folders are neither followed
  // nor collected.
  for (fs::recursive_directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) folders.push_back(it->path());
  }
  if (ec) return fail(Error(ErrorKind::Io, ec.message()).context("read " + staging.string()));
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    DRIVE_TRY(sync_folder(*it));
  }
  return {};
}

Result<void> check_target(const InstallTarget& target) {
  const fs::path& folder = target.folder;
  struct stat st {};
  if (folder.empty() || !folder.is_absolute() || folder.filename().empty()) {
    return fail("the install folder \"{}\" is not an absolute folder path", folder.string());
  }
  if (::lstat(folder.c_str(), &st) != 0) return io_error(errno, "open the install folder " + folder.string());
  if (!S_ISDIR(st.st_mode)) return fail("the install folder {} is not a folder", folder.string());
  if (::lstat((folder / kInstallMarker).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail("{} is not an install folder of this program (it holds no {})", folder.string(), kInstallMarker);
  }
  return {};
}

Result<void> stage_and_swap(int package_fd, const InstallTarget& target, const fs::path& staging) {
  struct stat st {};
  // The install folder's mode is read before unpacking so the staging folder, created 0700, gets
  // the same permissions before it takes the install folder's place.
  if (::stat(target.folder.c_str(), &st) != 0) return io_error(errno, "open " + target.folder.string());
  DRIVE_TRY(unpack(package_fd, staging));
  DRIVE_TRY(check_staged(staging, target));
  if (::chmod(staging.c_str(), st.st_mode & 07777) != 0) return io_error(errno, "set up " + staging.string());
  DRIVE_TRY(sync_folders(staging));
  // RENAME_EXCHANGE swaps both names in one step; the two folders share a parent, so they lie on
  // one file system as the exchange requires.
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.folder.c_str(), RENAME_EXCHANGE) != 0) {
    return io_error(errno, "swap in the new files at " + target.folder.string());
  }
  return {};
}

}  // namespace

void remove_leftover_staging(const fs::path& folder) {
  const std::string prefix = staging_prefix(folder);
  std::error_code ec;
  // Only the install folder's parent is scanned and only names with this folder's prefix are
  // removed; a failed listing removes nothing.
  for (fs::directory_iterator it(folder.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(prefix)) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
  }
}

Result<void> install_package(int package_fd, const InstallTarget& target) {
  // The target is checked before the sweep, so nothing is removed beside a folder that is not an
  // install of this program.
  DRIVE_TRY(check_target(target));
  remove_leftover_staging(target.folder);

  const fs::path staging = target.folder.parent_path() / (staging_prefix(target.folder) + drive_core::uuid_v4_simple());
  if (::mkdir(staging.c_str(), 0700) != 0) return io_error(errno, "create " + staging.string());
  auto swapped = stage_and_swap(package_fd, target, staging);
  // The exchange is durable once the parent folder is flushed; only then
  // may the old files go.
  if (swapped) (void)sync_folder(target.folder.parent_path());
  // After the exchange the staging name holds the old files; before it,
  // the partial new ones. Either way they go.
  std::error_code ignored;
  fs::remove_all(staging, ignored);
  // A failed exchange returns its error only after the staging folder is removed, and the install
  // folder keeps its old files.
  return swapped;
}

}  // namespace corvane::update
