// The walk of the content folder's two-digit folders into a sorted,
// bucketed array of hashed names, and the budget that bounds it.
#include "cache/content_snapshot.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "crypto.hpp"

namespace drive_core::cache {

namespace {

// A content file's hashed name: 64 lower-case hex digits.
bool is_hashed_name(std::string_view name) {
  return name.size() == 64 &&
         std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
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

bool ContentSnapshot::holds(std::string_view path) const {
  if (names_.empty()) return false;
  // The name's 32 bytes are the SHA-256 itself: no hex to write and read.
  const ContentNameKey key = sha256(path);
  auto first = names_.begin();
  auto last = names_.end();
  if (!starts_.empty()) {
    const std::size_t bucket = name_bucket(key);
    first = names_.begin() + starts_[bucket];
    last = names_.begin() + starts_[bucket + 1];
  }
  return std::binary_search(first, last, key);
}

void NameBudget::raise_to(std::size_t names) {
  {
    std::lock_guard lock(mutex_);
    if (fixed_ || names <= names_) return;
    names_ = names;
  }
  changed_.notify_all();
}

void NameBudget::fix(std::size_t names) {
  {
    std::lock_guard lock(mutex_);
    if (fixed_) return;
    names_ = names;
    fixed_ = true;
  }
  changed_.notify_all();
}

bool NameBudget::allows(std::size_t names_read) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return fixed_ || names_read < names_; });
  return names_read < names_;
}

ContentSnapshot ContentSnapshot::read(const fs_util::Fd& content_folder, NameBudget& budget) {
  ContentSnapshot snapshot;
  if (!content_folder.valid()) return snapshot;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::size_t names_read = 0;
  for (int first = 0; first < 256 && budget.allows(names_read); ++first) {
    const char folder_name[3] = {kDigits[first >> 4], kDigits[first & 0x0F], '\0'};
    const int fd = ::openat(content_folder.get(), folder_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;  // no such folder, or unreadable: looked up one by one
    DIR* folder = ::fdopendir(fd);
    if (folder == nullptr) {
      ::close(fd);
      continue;
    }
    // Only names that belong in this folder: anything else is not a content
    // file that has_content() would find there. Each folder's names begin
    // with its own byte, so sorting each folder's sorts them all.
    const std::size_t folder_start = snapshot.names_.size();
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
    std::sort(snapshot.names_.begin() + static_cast<std::ptrdiff_t>(folder_start), snapshot.names_.end());
  }
  if (snapshot.names_.size() > kBucketedNames) {
    // starts_[b] is where bucket b begins; starts_[kNameBuckets] the end.
    snapshot.starts_.assign(kNameBuckets + 1, 0);
    for (const ContentNameKey& name : snapshot.names_) ++snapshot.starts_[name_bucket(name) + 1];
    for (std::size_t b = 0; b < kNameBuckets; ++b) snapshot.starts_[b + 1] += snapshot.starts_[b];
  }
  return snapshot;
}

}  // namespace drive_core::cache
