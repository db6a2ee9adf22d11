#pragma once
// Photos on disk as the connectors see them: Windows path texts read on this
// platform, and the one check of what counts as a photo to upload.
//
// Photo folders are stored as Windows paths; on this platform a "\" in them
// is read as a folder separator like "/". Names from a database (slab ids,
// slab codes, document ids) reach the file system only as one plain
// component (plain_name.hpp), so a value can never point a search, or an
// upload, at another folder. Blocking (file metadata only, no content is
// read); thread-safe.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include <sys/stat.h>

namespace drive_core::connectors {

// Largest photo the connectors upload (30 MiB); the smallest is 1 byte.
inline constexpr std::uintmax_t kMaxPhotoBytes = 31'457'280;

// A Windows path text as a path of this platform, "\" read as "/".
std::filesystem::path windows_path(std::string_view text);

// The folder of a Windows file path: the text without its last component
// ("C:\Foto\A123.JPG" gives "C:\Foto", a bare name the empty path); none
// when the text is only a root ("C:\", "\", "\\server\share").
std::optional<std::filesystem::path> windows_parent(std::string_view text);

// Whether the metadata is that of a regular file of 1 to 30 MiB.
bool is_acceptable_photo(const struct stat& info);
// Whether the path, links followed, is such a file. An entry whose metadata
// cannot be read is not a photo.
bool is_acceptable_photo(const std::filesystem::path& path);

}  // namespace drive_core::connectors
