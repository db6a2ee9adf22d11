// The file half of CacheStore: content paths, the look-up and move of
// legacy flat-named files, removal and the size of the content folder.
// Nothing here takes the store's lock.
#include "cache/content_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

#include "cache/store.hpp"
#include "crypto.hpp"
#include "fs_util.hpp"
#include "plain_name.hpp"

namespace drive_core::cache {
namespace fs = std::filesystem;

namespace {

// True when the entry's file-system information can be read, following
// links; a folder counts too. The error of a failed look-up is dropped.
bool entry_exists(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}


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
  // No "/" is left, so this refuses "\", ":", NUL and the dot names.
  if (!is_plain_component(name)) return std::nullopt;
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

  DRIVE_TRY(fs_util::create_private_dirs(hashed.parent_path()));
  // A name change in the content folder: one at a time with the recordings,
  // so a content file stored meanwhile is never replaced by the old one.
  std::lock_guard renaming(record_mutex_);
  if (entry_exists(hashed)) return hashed;  // moved, or stored, meanwhile
  if (::rename(flat_path.c_str(), hashed.c_str()) != 0) {
    if (!entry_exists(flat_path)) return std::nullopt;  // removed meanwhile
    DRIVE_TRY(fs_util::copy_file_replacing(flat_path, hashed));
    if (::unlink(flat_path.c_str()) != 0) return std::unexpected(Error::from_errno(errno));
  } else {
    (void)fs_util::sync_folder(hashed.parent_path());
  }
  return hashed;
}

namespace {

// The value of a two-digit content folder's name ("3f" -> 63); none for any
// other name.
std::optional<std::size_t> hashed_folder_value(const fs::path& folder) {
  const std::string name = folder.filename().string();
  if (name.size() != 2) return std::nullopt;
  std::size_t value = 0;
  for (char c : name) {
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<std::size_t>(digit);
  }
  return value;
}

}  // namespace

Result<void> CacheStore::make_hashed_folder(const fs::path& target) {
  const fs::path folder = target.parent_path();
  const std::optional<std::size_t> value = hashed_folder_value(folder);
  if (value && hashed_folders_made_[*value].load()) return {};
  // A new folder for a staged file needs no sync of its own: record_staged()
  // makes the names in the content folder durable with the group's files,
  // before any of them is renamed into it. A folder that exists goes the
  // long way, which also takes group and other permissions off it.
  const std::string name = folder.filename().string();
  if (!value || !content_folder_.valid() || ::mkdirat(content_folder_.get(), name.c_str(), 0700) != 0) {
    DRIVE_TRY(fs_util::create_private_dirs(folder));
  }
  if (value) hashed_folders_made_[*value].store(true);
  return {};
}

void CacheStore::forget_hashed_folder(const fs::path& folder) {
  if (const std::optional<std::size_t> value = hashed_folder_value(folder)) hashed_folders_made_[*value].store(false);
}

Result<fs_util::OwnedTempFile> CacheStore::create_staged(const fs::path& target) {
  const std::optional<std::size_t> value = hashed_folder_value(target.parent_path());
  const bool taken_as_made = value && hashed_folders_made_[*value].load();
  DRIVE_TRY(make_hashed_folder(target));
  auto staged = fs_util::OwnedTempFile::create(fs_util::replacement_temp_path(target));
  if (staged || !taken_as_made) return staged;
  // Removed since it was made (an eviction emptied it, or someone else).
  forget_hashed_folder(target.parent_path());
  DRIVE_TRY(make_hashed_folder(target));
  return fs_util::OwnedTempFile::create(fs_util::replacement_temp_path(target));
}

std::optional<CacheStore::OpenContent> CacheStore::open_present_content(std::string_view path) const {
  if (!content_folder_.valid()) return std::nullopt;
  const std::string hash = sha256_hex(path);
  const std::string name = hash.substr(0, 2) + "/" + hash;
  fs_util::Fd file(::openat(content_folder_.get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file.valid()) return std::nullopt;
  return OpenContent{content_dir_ / name, std::move(file)};
}

std::optional<fs::path> CacheStore::present_content(std::string_view path) const {
  fs::path hashed = content_path(path);
  if (entry_exists(hashed)) return hashed;
  return std::nullopt;
}

bool CacheStore::has_content(std::string_view path) {
  // The usual case, a file under its hashed name, is looked up relative to
  // the open content folder: two names for the kernel to walk, not the
  // whole path. Anything else (a legacy flat name) goes the long way.
  if (content_folder_.valid()) {
    const std::string hash = sha256_hex(path);
    const std::string name = hash.substr(0, 2) + "/" + hash;
    struct stat info {};
    if (::fstatat(content_folder_.get(), name.c_str(), &info, 0) == 0) return true;
  }
  auto found = locate_content(path);
  return found && found->has_value();
}

namespace {

// A content file's hashed name: 64 lower-case hex digits.
bool is_hashed_name(std::string_view name) {
  return name.size() == 64 && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// A hashed name as the 32 bytes its digits spell: half the room of the
// digits, in the same order.
ContentNameKey name_key(std::string_view hashed) {
  const auto digit = [](char c) { return static_cast<unsigned char>(c <= '9' ? c - '0' : c - 'a' + 10); };
  ContentNameKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    key[i] = static_cast<unsigned char>(digit(hashed[2 * i]) << 4 | digit(hashed[2 * i + 1]));
  }
  return key;
}

// The bucket of a hashed name: its first four hex digits as a number.
std::size_t name_bucket(const ContentNameKey& key) { return std::size_t{key[0]} << 8 | key[1]; }

// Snapshots of more names than this find a name's bucket first: hashed
// names spread evenly, so each bucket holds a few, and a look-up reads one
// or two places instead of searching the whole array.
constexpr std::size_t kBucketedNames = 4096;
constexpr std::size_t kNameBuckets = 1 << 16;

}  // namespace

bool CacheStore::ContentSnapshot::holds(std::string_view path) const {
  if (names_.empty()) return false;
  const ContentNameKey key = name_key(sha256_hex(path));
  auto first = names_.begin();
  auto last = names_.end();
  if (!starts_.empty()) {
    const std::size_t bucket = name_bucket(key);
    first = names_.begin() + starts_[bucket];
    last = names_.begin() + starts_[bucket + 1];
  }
  return std::binary_search(first, last, key);
}

void CacheStore::NameBudget::raise_to(std::size_t names) {
  {
    std::lock_guard lock(mutex_);
    if (fixed_ || names <= names_) return;
    names_ = names;
  }
  changed_.notify_all();
}

void CacheStore::NameBudget::fix(std::size_t names) {
  {
    std::lock_guard lock(mutex_);
    if (fixed_) return;
    names_ = names;
    fixed_ = true;
  }
  changed_.notify_all();
}

bool CacheStore::NameBudget::allows(std::size_t names_read) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return fixed_ || names_read < names_; });
  return names_read < names_;
}

CacheStore::ContentSnapshot CacheStore::content_snapshot(std::size_t most_names) const {
  NameBudget budget;
  budget.fix(most_names);
  return content_snapshot(budget);
}

CacheStore::ContentSnapshot CacheStore::content_snapshot(NameBudget& budget) const {
  ContentSnapshot snapshot;
  if (!content_folder_.valid()) return snapshot;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::size_t names_read = 0;
  for (int first = 0; first < 256 && budget.allows(names_read); ++first) {
    const char folder_name[3] = {kDigits[first >> 4], kDigits[first & 0x0F], '\0'};
    const int fd = ::openat(content_folder_.get(), folder_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;  // no such folder, or unreadable: looked up one by one
    DIR* folder = ::fdopendir(fd);
    if (folder == nullptr) {
      ::close(fd);
      continue;
    }
    // Only names that belong in this folder: anything else is not a content
    // file that has_content() would find there.
    while (const dirent* entry = ::readdir(folder)) {
      ++names_read;
      const std::string_view name(entry->d_name);
      // Regular files only: whatever else stands there is left to the
      // look-up, which follows links.
      if (entry->d_type == DT_REG && is_hashed_name(name) && name.starts_with(std::string_view(folder_name, 2))) {
        snapshot.names_.push_back(name_key(name));
      }
    }
    ::closedir(folder);
  }
  std::sort(snapshot.names_.begin(), snapshot.names_.end());
  if (snapshot.names_.size() > kBucketedNames) {
    // starts_[b] is where bucket b begins; starts_[kNameBuckets] the end.
    snapshot.starts_.assign(kNameBuckets + 1, 0);
    for (const ContentNameKey& name : snapshot.names_) ++snapshot.starts_[name_bucket(name) + 1];
    for (std::size_t b = 0; b < kNameBuckets; ++b) snapshot.starts_[b + 1] += snapshot.starts_[b];
  }
  return snapshot;
}

bool CacheStore::has_content(std::string_view path, const ContentSnapshot& snapshot) {
  return snapshot.holds(path) || has_content(path);
}

Result<void> CacheStore::remove_content(std::string_view path) {
  std::array<std::optional<fs::path>, 2> names;
  names[0] = content_path(path);
  if (auto flat = flat_name(path)) names[1] = content_dir_ / *flat;

  for (const auto& name : names) {
    if (!name) continue;
    std::lock_guard removing(record_mutex_);  // the size read is the size removed
    struct stat info {};
    if (::stat(name->c_str(), &info) != 0) continue;
    if (::unlink(name->c_str()) != 0) return std::unexpected(Error::from_errno(errno));
    adjust_usage(0, S_ISREG(info.st_mode) ? static_cast<std::uint64_t>(info.st_size) : 0);
    fs::path folder = name->parent_path();
    // Succeeds only when the folder is now empty; a failure is of no concern.
    if (folder != content_dir_ && ::rmdir(folder.c_str()) == 0) forget_hashed_folder(folder);
  }
  return {};
}

Result<std::uint64_t> CacheStore::content_size() {
  if (!entry_exists(content_dir_)) return 0;

  // Depth first with an explicit stack of open folders, so deep trees cannot
  // exhaust the call stack, and one system call per file: the folder entry's
  // type says what it is, and only files (and links) are looked at further.
  // It runs when the store opens (content_usage() keeps the total from
  // then on) and again for every status snapshot, on the main thread, while
  // that first measure is missing, so it must cost no more than du does. Links to folders are not walked (a link cycle would
  // never end); links to files count with their target's size. An entry or
  // sub-folder that vanishes during the walk (a concurrent removal or the
  // rename of a temporary file) is skipped rather than failing the walk.
  auto open_folder = [](int parent, const char* name) -> int {
    return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  };
  auto failed = [](int err) { return Error::from_errno(err); };

  std::uint64_t total = 0;
  std::vector<DIR*> stack;
  struct Closer {
    std::vector<DIR*>& folders;
    ~Closer() { for (DIR* folder : folders) ::closedir(folder); }
  } closer{stack};

  int root = open_folder(AT_FDCWD, content_dir_.c_str());
  if (root < 0) return std::unexpected(failed(errno));
  DIR* root_dir = ::fdopendir(root);
  if (root_dir == nullptr) {
    int err = errno;
    ::close(root);
    return std::unexpected(failed(err));
  }
  stack.push_back(root_dir);

  while (!stack.empty()) {
    DIR* folder = stack.back();
    errno = 0;
    const dirent* entry = ::readdir(folder);
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(failed(errno));
      ::closedir(folder);
      stack.pop_back();
      continue;
    }
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    const int parent = ::dirfd(folder);

    unsigned char type = entry->d_type;
    struct stat info {};
    if (type == DT_UNKNOWN) {
      if (::fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return std::unexpected(failed(errno));
      }
      type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISLNK(info.st_mode) ? DT_LNK : S_ISREG(info.st_mode) ? DT_REG : DT_UNKNOWN;
      if (type == DT_REG) {
        total += static_cast<std::uint64_t>(info.st_size);
        continue;
      }
    }
    if (type == DT_DIR) {
      int child = open_folder(parent, name);
      if (child < 0) {
        if (errno == ENOENT) continue;
        return std::unexpected(failed(errno));
      }
      DIR* child_dir = ::fdopendir(child);
      if (child_dir == nullptr) {
        int err = errno;
        ::close(child);
        return std::unexpected(failed(err));
      }
      stack.push_back(child_dir);
    } else if (type == DT_REG || type == DT_LNK) {
      if (::fstatat(parent, name, &info, 0) != 0) {
        if (errno == ENOENT) continue;  // vanished, or a dangling link
        return std::unexpected(failed(errno));
      }
      if (S_ISREG(info.st_mode)) total += static_cast<std::uint64_t>(info.st_size);
    }
  }
  return total;
}

}  // namespace drive_core::cache
