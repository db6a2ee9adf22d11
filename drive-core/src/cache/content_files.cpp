#include "cache/content_files.hpp"

#include "fs_util.hpp"
#include "plain_name.hpp"

namespace drive_core::cache {
namespace fs = std::filesystem;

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


}  // namespace drive_core::cache
