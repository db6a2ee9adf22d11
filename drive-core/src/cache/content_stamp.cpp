// The stamp of the content folder's two-digit folders, and when one vouches
// for the folders as another found them.
#include "cache/content_stamp.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>

namespace drive_core::cache {
namespace {

std::int64_t nanoseconds(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(t.tv_nsec);
}

constexpr std::int64_t kSecond = 1'000'000'000;

}  // namespace

std::int64_t wall_clock_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return nanoseconds(now);
}

ContentStamp ContentStamp::take(const fs_util::Fd& content_folder, bool trusted, std::int64_t taken_ns) {
  ContentStamp stamp;
  if (!content_folder.valid()) return stamp;
  stamp.taken_ns = taken_ns;
  stamp.trusted = trusted;
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t value = 0; value < stamp.folders.size(); ++value) {
    const char name[3] = {kDigits[value >> 4], kDigits[value & 0x0F], '\0'};
    struct stat info {};
    // Not through a link: a link there is no folder this store made.
    if (::fstatat(content_folder.get(), name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode)) continue;
    stamp.folders[value] = Folder{true, info.st_dev, info.st_ino, nanoseconds(info.st_mtim), nanoseconds(info.st_ctim)};
  }
  return stamp;
}

bool trusts_change_times(std::uint64_t file_system_type) {
  constexpr std::uint64_t kExt = 0xEF53, kXfs = 0x58465342, kBtrfs = 0x9123683E, kTmpfs = 0x01021994;
  switch (file_system_type) {
    case kExt:
    case kXfs:
    case kBtrfs:
    case kTmpfs: return true;
    default: return false;
  }
}

std::int64_t timestamp_settle_margin_ns(const ContentStamp::Folder& folder) {
  // Times in whole seconds: an ext file system whose inodes have no room
  // for nanoseconds. Otherwise the coarse clock's tick (at most 10 ms) with
  // room to spare.
  const bool whole_seconds = folder.modified_ns % kSecond == 0 && folder.changed_ns % kSecond == 0;
  return whole_seconds ? 2 * kSecond : kSecond / 10;
}

bool unchanged_since(const ContentStamp& earlier, const ContentStamp& now) {
  if (!earlier.trusted || !now.trusted || earlier.folders != now.folders) return false;
  return std::all_of(earlier.folders.begin(), earlier.folders.end(), [&earlier](const ContentStamp::Folder& folder) {
    if (!folder.present) return true;
    const std::int64_t last_change = std::max(folder.modified_ns, folder.changed_ns);
    return last_change < earlier.taken_ns - timestamp_settle_margin_ns(folder);
  });
}

}  // namespace drive_core::cache
