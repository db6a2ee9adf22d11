#include "unreadable_files.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <ctime>
#include <string>

#include <fmt/format.h>

namespace drive_core {

Result<std::filesystem::path> keep_unreadable_aside(const std::filesystem::path& path) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  const std::string base = fmt::format("{}.unreadable-{}", path.string(), stamp);
  for (int n = 1;; ++n) {
    std::string kept = n == 1 ? base : fmt::format("{}-{}", base, n);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, kept.c_str(), RENAME_NOREPLACE) == 0) return kept;
    if (errno != EEXIST || n == 100) return std::unexpected(Error::from_errno(errno));
  }
}

}  // namespace drive_core
