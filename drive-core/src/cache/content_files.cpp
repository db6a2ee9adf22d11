// The file half of CacheStore: content paths, the look-up and move of
// legacy flat-named files, removal and the size of the content folder.
// Nothing here takes the store's lock.
#include "cache/content_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include "cache/store.hpp"
#include "crypto.hpp"
#include "fs_util.hpp"

namespace drive_core::cache {
namespace fs = std::filesystem;

namespace {

// True when the entry's file-system information can be read, following
// links; a folder counts too. The error of a failed look-up is dropped.
bool entry_exists(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

bool is_not_found(const std::error_code& ec) { return ec == std::errc::no_such_file_or_directory; }

}  // namespace

Error io_error(const std::error_code& ec) { return Error::from_errno(ec.value()); }

void remove_orphan_copies(const fs::path& content_dir) {
  // A content file's copy is staged beside it: in a two-digit folder under
  // its hashed name, or (moving a flat-named file) directly in the folder.
  const auto is_copy = [](std::string_view name) { return fs_util::is_replacement_temp_name(name); };
  fs_util::remove_orphans(content_dir, is_copy);
  std::error_code ec;
  for (fs::directory_iterator it(content_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() == 2 && it->is_directory(ec) && !it->is_symlink(ec)) fs_util::remove_orphans(it->path(), is_copy);
  }
}

std::optional<std::string> flat_name(std::string_view drive_path) {
  std::string name;
  name.reserve(drive_path.size() + 8);
  for (char c : drive_path) {
    if (c == '/') {
      name += "__";
    } else {
      name += c;
    }
  }
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  if (name.find_first_of(std::string_view("\\:\0", 3)) != std::string::npos) return std::nullopt;
  return name;
}

fs::path CacheStore::content_path(std::string_view path) const {
  std::string hash = sha256_hex(path);
  return content_dir_ / hash.substr(0, 2) / hash;
}

Result<std::optional<fs::path>> CacheStore::locate_content(std::string_view path) {
  fs::path hashed = content_path(path);
  if (entry_exists(hashed)) return hashed;

  std::optional<std::string> flat = flat_name(path);
  if (!flat) return std::nullopt;
  fs::path flat_path = content_dir_ / *flat;
  if (!entry_exists(flat_path)) return std::nullopt;

  std::error_code ec;
  fs::create_directories(hashed.parent_path(), ec);
  if (ec) return std::unexpected(io_error(ec));
  if (::rename(flat_path.c_str(), hashed.c_str()) != 0) {
    // A concurrent look-up of the same path may have moved it first.
    if (entry_exists(hashed)) return hashed;
    DRIVE_TRY(fs_util::copy_file_replacing(flat_path, hashed));
    if (::unlink(flat_path.c_str()) != 0) return std::unexpected(Error::from_errno(errno));
  } else {
    (void)fs_util::sync_folder(hashed.parent_path());
  }
  return hashed;
}

bool CacheStore::has_content(std::string_view path) {
  auto found = locate_content(path);
  return found && found->has_value();
}

Result<void> CacheStore::remove_content(std::string_view path) {
  std::array<std::optional<fs::path>, 2> names;
  names[0] = content_path(path);
  if (auto flat = flat_name(path)) names[1] = content_dir_ / *flat;

  for (const auto& name : names) {
    if (!name || !entry_exists(*name)) continue;
    if (::unlink(name->c_str()) != 0) return std::unexpected(Error::from_errno(errno));
    fs::path folder = name->parent_path();
    // Succeeds only when the folder is now empty; a failure is of no concern.
    if (folder != content_dir_) ::rmdir(folder.c_str());
  }
  return {};
}

Result<std::uint64_t> CacheStore::content_size() {
  if (!entry_exists(content_dir_)) return 0;

  // Depth first with an explicit stack, so deep trees cannot exhaust the
  // call stack. Links to folders are not walked (a link cycle would never
  // end); links to files count with their target's size. An entry or
  // sub-folder that vanishes during the walk (a concurrent removal or the
  // rename of a temporary file) is skipped rather than failing the walk.
  std::uint64_t total = 0;
  std::vector<fs::path> stack{content_dir_};
  while (!stack.empty()) {
    fs::path folder = std::move(stack.back());
    stack.pop_back();

    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
      if (is_not_found(ec) && folder != content_dir_) continue;
      return std::unexpected(io_error(ec));
    }
    for (; it != fs::directory_iterator(); ) {
      const fs::directory_entry& entry = *it;
      fs::file_status status = entry.status(ec);
      if (ec && !is_not_found(ec)) return std::unexpected(io_error(ec));
      if (!ec) {
        if (fs::is_directory(status)) {
          bool link = entry.is_symlink(ec);
          if (ec) return std::unexpected(io_error(ec));
          if (!link) stack.push_back(entry.path());
        } else if (fs::is_regular_file(status)) {
          std::uintmax_t size = entry.file_size(ec);
          if (ec && !is_not_found(ec)) return std::unexpected(io_error(ec));
          if (!ec) total += size;
        }
      }
      it.increment(ec);
      if (ec) return std::unexpected(io_error(ec));
    }
  }
  return total;
}

}  // namespace drive_core::cache
