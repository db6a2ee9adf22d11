/*
 * Splits Windows path texts by hand, since paths on this platform treat only '/' as a separator
 * and give "X:" no meaning. It then searches photo folders with lstat, so links are seen rather
 * than followed.
 */
#include "connectors/photo_files.hpp"

#include <sys/stat.h>

#include <string>
#include <vector>

namespace drive_core::connectors {
namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

}  // namespace

std::filesystem::path windows_path(std::string_view text) {
  std::string native(text);
  for (char& c : native) {
    if (c == '\\') c = '/';
  }
  return std::filesystem::path(std::move(native));
}

std::optional<std::filesystem::path> windows_parent(std::string_view text) {
  // Prefix: "\\server\share" or a drive "X:"; then an optional root
  // separator; then the components.
  std::size_t at = 0;
  // UNC prefix: skip the two leading separators, the server name and its separator, then the share
  // name. For "\\srv\sh\a.jpg" this leaves `at` at the separator after "sh", which makes the path
  // rooted.
  if (text.size() >= 2 && is_separator(text[0]) && is_separator(text[1])) {
    at = 2;
    for (int part = 0; part < 2; ++part) {
      while (at < text.size() && !is_separator(text[at])) ++at;
      if (part == 0 && at < text.size()) ++at;
    }
  } else if (text.size() >= 2 && text[1] == ':' &&
             ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'))) {
    at = 2;
  }
  const std::string_view prefix = text.substr(0, at);
  const bool rooted = at < text.size() && is_separator(text[at]);

  std::vector<std::string_view> components;
  std::size_t begin = at;
  // The loop runs to one past the last separator so the final component is collected. Empty parts
  // from doubled separators are dropped, and so is ".".
  while (begin <= text.size()) {
    std::size_t end = begin;
    while (end < text.size() && !is_separator(text[end])) ++end;
    std::string_view part = text.substr(begin, end - begin);
    if (!part.empty() && part != ".") components.push_back(part);
    begin = end + 1;
  }
  if (components.empty()) return std::nullopt;

  std::string folder(prefix);
  if (rooted) folder.push_back('\\');
  // Every component but the last is joined with '\'. For "C:\Foto\A.JPG" the prefix "C:", the root
  // and "Foto" give "C:\Foto", which windows_path turns into "C:/Foto".
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    if (i > 0) folder.push_back('\\');
    folder.append(components[i]);
  }
  return windows_path(folder);
}

bool is_acceptable_photo(const struct stat& info) {
  if (!S_ISREG(info.st_mode)) return false;
  const auto size = static_cast<std::uintmax_t>(info.st_size);
  return size >= 1 && size <= kMaxPhotoBytes;
}

PhotoSearch find_photo_below(const std::filesystem::path& folder, std::string_view sub,
                             std::span<const std::string_view> names) {
  PhotoSearch search;
  struct stat info {};
  if (!sub.empty()) {
    if (::lstat((folder / sub).c_str(), &info) != 0) return search;
    // lstat does not report a linked sub-folder as a directory, so the link is noted and the
    // search ends.
    search.link_refused = S_ISLNK(info.st_mode);
    if (!S_ISDIR(info.st_mode)) return search;
  }
  const std::filesystem::path relative_folder(sub);
  for (std::string_view name : names) {
    std::filesystem::path relative = relative_folder / name;
    if (::lstat((folder / relative).c_str(), &info) != 0) continue;
    if (S_ISLNK(info.st_mode)) {
      search.link_refused = true;
    } else if (is_acceptable_photo(info)) {
      search.photo = FoundPhoto{folder, std::move(relative)};
      return search;
    }
  }
  return search;
}

}  // namespace drive_core::connectors
