#include "cache/content_files.hpp"

#include "crypto.hpp"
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

std::string hashed_name(std::string_view drive_path) {
  const std::string hash = sha256_hex(drive_path);
  return hash.substr(0, 2) + "/" + hash;
}

namespace {

// A SHA-256 in lower-case hex, as hashed_name() writes it.
bool is_hash_name(std::string_view name) {
  if (name.size() != 64) return false;
  for (char c : name) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

bool is_unrecorded_content(std::string_view folder, std::string_view name,
                           const std::unordered_set<std::string>& recorded) {
  if (folder.size() != 2 || !is_hash_name(name) || name.substr(0, 2) != folder) return false;
  return !recorded.contains(std::string(name));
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
