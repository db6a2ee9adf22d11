/*
 * Decides from the name alone whether a file stays local, and takes such names out of a cloud
 * listing so that only the store's copies show.
 */
#include "webdav/local_only_names.hpp"

#include "text.hpp"

namespace drive_core::webdav {

bool is_local_only_name(std::string_view name) {
  // Because of starts_with, a bare "~$" or "._" also counts; ".DS_Store" is the only name compared
  // case-sensitively.
  return name.starts_with("~$") || name.starts_with("._") || ascii_iequals(name, "desktop.ini") ||
         ascii_iequals(name, "thumbs.db") || name == ".DS_Store";
}

std::vector<api::DriveNode> without_local_only_names(std::vector<api::DriveNode> nodes) {
  std::erase_if(nodes, [](const api::DriveNode& node) { return is_local_only_name(node.name); });
  return nodes;
}

}  // namespace drive_core::webdav
