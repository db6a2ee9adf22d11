/*
 * Builds a folder's child prefix and tests whether a path adds exactly one plain name to it.
 */
#include "api/child_paths.hpp"

namespace drive_core::api {

std::string child_prefix(std::string_view folder_path) {
  if (folder_path.empty()) return {};
  std::size_t end = folder_path.find_last_not_of('/');
  // A path of slashes only, such as "/", leaves end at npos and gives "/"; "a//" gives "a/".
  return std::string(folder_path.substr(0, end == std::string_view::npos ? 0 : end + 1)) + "/";
}

bool is_child_path(std::string_view prefix, std::string_view path) {
  if (!path.starts_with(prefix)) return false;
  const std::string_view name = path.substr(prefix.size());
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

}  // namespace drive_core::api
