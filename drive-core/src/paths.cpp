/*
 * Works out the program's folders from the process environment, or lays them all out under one
 * root for tests. find_home tries $HOME first and the password database second. from_environment
 * feeds its result into packages_root, so a missing home turns both packages_root and data_dir
 * into relative paths.
 */
#include "paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

namespace drive_core {
namespace {

std::optional<std::filesystem::path> find_home() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home);
  }
  // sysconf returns -1 when the system sets no limit, and the buffer then falls back to 16384
  // bytes.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

}  // namespace

Paths Paths::from_environment() {
  Paths paths;
  paths.home = find_home();
  std::error_code ec;
  paths.temp = std::filesystem::temp_directory_path(ec);
  if (ec) paths.temp = "/tmp";
  // Only an absolute XDG_DATA_HOME is taken; an empty or relative one falls through to the
  // home-based default.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/') {
    paths.packages_root = xdg;
  } else if (paths.home) {
    paths.packages_root = *paths.home / ".local" / "share";
  } else {
    paths.packages_root = ".local/share";
  }
  return paths;
}

Paths Paths::under(const std::filesystem::path& root) {
  Paths paths;
  paths.home = root / "home";
  paths.temp = root / "tmp";
  paths.packages_root = root / "home" / ".local" / "share";
  return paths;
}

std::filesystem::path Paths::data_dir() const {
  if (home) return *home / ".zellow";
  return ".zellow";
}

}  // namespace drive_core
