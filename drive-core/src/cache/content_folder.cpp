// Content file names and look-ups, the move of legacy flat names, removal,
// and the size of the content folder, walked or kept.
#include "cache/content_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cache/content_files.hpp"
#include "scope_exit.hpp"

namespace drive_core::cache {
namespace fs = std::filesystem;

namespace {

// True when the entry's file-system information can be read, following
// links; a folder counts too. The error of a failed look-up is dropped.
bool entry_exists(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}
// The folder `name` under `parent` opened for reading, not through a link;
// null, with errno set, when it cannot be.
DIR* open_folder_at(int parent, const char* name) {
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* folder = ::fdopendir(fd);
  if (folder == nullptr) {
    const int err = errno;
    ::close(fd);
    errno = err;
  }
  return folder;
}

}  // namespace

namespace {

bool file_system_trusts_change_times(const fs::path& folder) {
  const std::optional<std::uint64_t> type = fs_util::file_system_type(folder);
  return type && trusts_change_times(*type);
}

}  // namespace

ContentFolder::ContentFolder(fs::path content_dir, fs_util::Fd content_folder)
    : content_dir_(std::move(content_dir)),
      content_folder_(std::move(content_folder)),
      trusts_change_times_(file_system_trusts_change_times(content_dir_)) {}

ContentStamp ContentFolder::stamp() const {
  return ContentStamp::take(content_folder_, trusts_change_times_, stamp_clock_());
}

fs::path ContentFolder::content_path(std::string_view path) const { return content_dir_ / hashed_name(path); }

namespace {

Error retired_error() { return Error(ErrorKind::DamagedDatabase, "the damaged offline cache was set aside"); }

}  // namespace

Result<ContentFolder::InUse> ContentFolder::use_for_change() {
  InUse held(in_use_);
  if (retired_.load()) return std::unexpected(retired_error());
  return held;
}

void ContentFolder::retire() {
  retired_.store(true);
  // Each change under way took the folder before it saw the flag unset:
  // once this has it alone, none is left and every later one refuses.
  const std::unique_lock alone(in_use_);
}

Result<std::optional<fs::path>> ContentFolder::locate_content(std::string_view path) {
  DRIVE_TRY_DECLARE(const InUse in_use, use_for_change());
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

std::optional<OpenContent> ContentFolder::open_present_content(std::string_view path) const {
  if (!content_folder_.valid() || retired_.load()) return std::nullopt;
  const std::string name = hashed_name(path);
  fs_util::Fd file(::openat(content_folder_.get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file.valid()) return std::nullopt;
  return OpenContent{content_dir_ / name, std::move(file)};
}

bool ContentFolder::has_content(std::string_view path) {
  // The usual case, a file under its hashed name, is looked up relative to
  // the open content folder: two names for the kernel to walk, not the
  // whole path. Anything else (a legacy flat name) goes the long way.
  if (retired_.load()) return false;
  if (content_folder_.valid()) {
    const std::string name = hashed_name(path);
    struct stat info {};
    if (::fstatat(content_folder_.get(), name.c_str(), &info, 0) == 0) return true;
  }
  auto found = locate_content(path);
  return found && found->has_value();
}

ContentSnapshot ContentFolder::content_snapshot(std::size_t most_names) const {
  NameBudget budget;
  budget.fix(most_names);
  return content_snapshot(budget);
}

ContentSnapshot ContentFolder::content_snapshot(NameBudget& budget) const {
  if (retired_.load()) return ContentSnapshot::read(fs_util::Fd(), budget);
  return ContentSnapshot::read(content_folder_, budget);
}

bool ContentFolder::has_content(std::string_view path, const ContentSnapshot& snapshot) {
  return snapshot.holds(path) || has_content(path);
}

Result<void> ContentFolder::link_content(std::string_view from, std::string_view to) {
  const fs::path source = content_path(from);
  const fs::path target = content_path(to);
  DRIVE_TRY(fs_util::create_private_dirs(target.parent_path()));
  // A replacement-temporary name: a crash before the rename leaves it to
  // the sweep of the next open (remove_orphan_copies()).
  const fs::path linked = fs_util::replacement_temp_path(target);
  if (::link(source.c_str(), linked.c_str()) != 0) return std::unexpected(Error::from_errno(errno));
  struct stat info {};
  const auto size_of = [&info](const fs::path& file) -> std::uint64_t {
    return ::stat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode) ? static_cast<std::uint64_t>(info.st_size) : 0;
  };
  const std::uint64_t added = size_of(linked);
  const std::uint64_t replaced = size_of(target);
  if (::rename(linked.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(linked.c_str());
    return std::unexpected(Error::from_errno(err));
  }
  adjust_usage(added, replaced);
  return fs_util::sync_folder(target.parent_path());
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

Result<void> ContentFolder::remove_content(std::string_view path) {
  const std::string one(path);
  return remove_contents({&one, 1});
}

Result<void> ContentFolder::remove_contents(std::span<const std::string> paths) {
  DRIVE_TRY_DECLARE(const InUse in_use, use_for_change());
  std::bitset<256> emptied;
  Result<void> removed;
  for (const std::string& path : paths) {
    removed = remove_names(path, emptied);
    if (!removed) break;
  }
  // Each folder that lost a file, once: succeeds only when it is now empty
  // (another file may still be there), and a failure is of no concern.
  for (std::size_t value = 0; value < emptied.size(); ++value) {
    if (!emptied[value]) continue;
    const fs::path folder = content_dir_ / fmt::format("{:02x}", value);
    std::lock_guard removing(record_mutex_);  // a change of a name in the content folder
    if (::rmdir(folder.c_str()) == 0) hashed_folders_made_[value].store(false);
  }
  return removed;
}

Result<void> ContentFolder::remove_names(std::string_view path, std::bitset<256>& emptied) {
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
    // A flat name's folder is the content folder itself, which stays.
    const fs::path folder = name->parent_path();
    note_removal_in(folder);
    if (folder == content_dir_) continue;
    if (const std::optional<std::size_t> value = hashed_folder_value(folder)) emptied.set(*value);
  }
  return {};
}

Result<void> ContentFolder::make_hashed_folder(const fs::path& target) {
  const fs::path folder = target.parent_path();
  const std::optional<std::size_t> value = hashed_folder_value(folder);
  if (value && hashed_folders_made_[*value].load()) return {};
  // A folder that exists goes the long way, which also takes group and
  // other permissions off it.
  const std::string name = folder.filename().string();
  if (!value || !content_folder_.valid() || ::mkdirat(content_folder_.get(), name.c_str(), 0700) != 0) {
    DRIVE_TRY(fs_util::create_private_dirs(folder));
  }
  if (value) hashed_folders_made_[*value].store(true);
  return {};
}

void ContentFolder::forget_hashed_folder(const fs::path& folder) {
  if (const std::optional<std::size_t> value = hashed_folder_value(folder)) hashed_folders_made_[*value].store(false);
}

void ContentFolder::note_removal_in(const fs::path& folder) {
  const std::optional<std::size_t> value = folder == content_dir_ ? std::nullopt : hashed_folder_value(folder);
  if (value) {
    removed_in_[*value].store(true);
  } else {
    removed_in_top_.store(true);
  }
}

Result<void> ContentFolder::settle_removals(fs_util::GroupDurability way) {
  bool any = removed_in_top_.load();
  for (const auto& removed : removed_in_) any = any || removed.load();
  if (!any) return {};
  if (way == fs_util::GroupDurability::SyncFileSystem) return fs_util::sync_file_system(content_dir_);
  for (std::size_t value = 0; value < removed_in_.size(); ++value) {
    if (!removed_in_[value].load()) continue;
    const fs::path folder = content_dir_ / fmt::format("{:02x}", value);
    // A folder emptied and removed is a name gone from the content folder,
    // which is synced below.
    if (!entry_exists(folder)) continue;
    DRIVE_TRY(fs_util::sync_folder(folder));
  }
  return fs_util::sync_folder(content_dir_);
}

Result<fs_util::OwnedTempFile> ContentFolder::create_staged(const fs::path& target) {
  DRIVE_TRY_DECLARE(const InUse in_use, use_for_change());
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

struct ContentFolder::UnrecordedRemoval {
  const std::unordered_set<std::string>& recorded;
  std::size_t removed = 0;
};

Result<std::uint64_t> ContentFolder::content_size() { return walk(nullptr); }

// Depth first with an explicit stack of open folders, so deep trees cannot
// exhaust the call stack, and one system call per file: the folder entry's
// type says what it is, and only files (and links) are looked at further.
// It runs when the store opens (content_usage() keeps the total from
// then on) and again for every status snapshot, on the main thread, while
// that first measure is missing, so it must cost no more than du does.
// Links to folders are not walked (a link cycle would never end); links to
// files count with their target's size. An entry or sub-folder that
// vanishes during the walk (a concurrent removal or the rename of a
// temporary file) is skipped rather than failing the walk.
Result<std::uint64_t> ContentFolder::walk(UnrecordedRemoval* removal) {
  if (retired_.load()) return std::unexpected(retired_error());
  if (!entry_exists(content_dir_)) return 0;
  auto failed = [](int err) { return Error::from_errno(err); };

  std::uint64_t total = 0;
  std::vector<DIR*> stack;
  std::vector<std::string> stack_names;  // each open folder's own name
  const ScopeExit close_open_folders{[&stack] {
    for (DIR* folder : stack) ::closedir(folder);
  }};
  // A regular file found: its size counts, unless the removal takes it.
  const auto add_file = [&](int parent, const char* name, off_t size) {
    if (removal != nullptr && stack.size() == 2 && is_unrecorded_content(stack_names.back(), name, removal->recorded)) {
      if (::unlinkat(parent, name, 0) == 0) {
        ++removal->removed;
        note_removal_in(content_dir_ / stack_names.back());
        return;
      }
      note_unrecorded_left();  // counted, for the next open after an end that is not clean
    }
    total += static_cast<std::uint64_t>(size);
  };

  DIR* root_dir = open_folder_at(AT_FDCWD, content_dir_.c_str());
  if (root_dir == nullptr) return std::unexpected(failed(errno));
  stack.push_back(root_dir);
  stack_names.emplace_back();

  while (!stack.empty()) {
    DIR* folder = stack.back();
    errno = 0;
    const dirent* entry = ::readdir(folder);
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(failed(errno));
      ::closedir(folder);
      stack.pop_back();
      stack_names.pop_back();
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
      type = S_ISDIR(info.st_mode)   ? DT_DIR
             : S_ISLNK(info.st_mode) ? DT_LNK
             : S_ISREG(info.st_mode) ? DT_REG
                                     : DT_UNKNOWN;
      if (type == DT_REG) {
        add_file(parent, name, info.st_size);
        continue;
      }
    }
    if (type == DT_DIR) {
      DIR* child_dir = open_folder_at(parent, name);
      if (child_dir == nullptr) {
        if (errno == ENOENT) continue;
        return std::unexpected(failed(errno));
      }
      stack.push_back(child_dir);
      stack_names.emplace_back(name);
    } else if (type == DT_REG || type == DT_LNK) {
      if (::fstatat(parent, name, &info, 0) != 0) {
        if (errno == ENOENT) continue;  // vanished, or a dangling link
        return std::unexpected(failed(errno));
      }
      if (S_ISREG(info.st_mode)) add_file(parent, name, info.st_size);
    }
  }
  return total;
}

void ContentFolder::adjust_usage(std::uint64_t added, std::uint64_t removed) {
  usage_.store(usage_.load(std::memory_order_relaxed) + added - removed, std::memory_order_relaxed);
}

Result<std::uint64_t> ContentFolder::content_usage() {
  if (retired_.load()) return std::unexpected(retired_error());
  if (usage_known_.load()) return usage_.load(std::memory_order_relaxed);
  return content_size();
}

void ContentFolder::keep_usage(std::uint64_t bytes) {
  usage_.store(bytes);
  usage_known_.store(true);
}

std::optional<std::uint64_t> ContentFolder::kept_usage() const {
  if (!usage_known_.load()) return std::nullopt;
  return usage_.load(std::memory_order_relaxed);
}

std::size_t ContentFolder::measure_usage(const std::unordered_set<std::string>* recorded) {
  std::optional<UnrecordedRemoval> removal;
  if (recorded != nullptr) removal.emplace(UnrecordedRemoval{*recorded});
  if (auto size = walk(removal ? &*removal : nullptr)) {
    usage_.store(*size);
    usage_known_.store(true);
  }
  return removal ? removal->removed : 0;
}

}  // namespace drive_core::cache
