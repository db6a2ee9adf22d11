/*
 * Renames an unreadable file aside in its own folder under a UTC-stamped name, trying numbered
 * names until the rename finds one that is free.
 */
#include "unreadable_files.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <ctime>
#include <string>

#include <fmt/format.h>

namespace drive_core {

std::string unreadable_stamp(std::time_t time) {
  std::tm utc{};
  gmtime_r(&time, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  return stamp;
}

std::string unreadable_name(std::string_view name, std::string_view stamp, int attempt) {
  return attempt <= 1 ? fmt::format("{}.unreadable-{}", name, stamp)
                      : fmt::format("{}.unreadable-{}-{}", name, stamp, attempt);
}

Result<std::filesystem::path> keep_unreadable_aside(const std::filesystem::path& path) {
  const std::string stamp = unreadable_stamp(std::time(nullptr));
  for (int n = 1;; ++n) {
    std::string kept = unreadable_name(path.string(), stamp, n);
    // RENAME_NOREPLACE makes the rename fail with EEXIST instead of overwriting, so a taken name
    // moves on to the next attempt; any other error, or the hundredth EEXIST, is returned.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, kept.c_str(), RENAME_NOREPLACE) == 0) return kept;
    if (errno != EEXIST || n == 100) return std::unexpected(Error::from_errno(errno));
  }
}

}  // namespace drive_core
