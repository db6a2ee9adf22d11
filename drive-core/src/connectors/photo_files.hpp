#pragma once
// Photos on disk as the connectors see them: Windows path texts read on this
// platform, and the one check of what counts as a photo to upload.
//
// Photo folders are stored as Windows paths; on this platform a "\" in them
// is read as a folder separator like "/". Names from a database (slab ids,
// slab codes, document ids) reach the file system only as one plain
// component (plain_name.hpp), so a value can never point a search, or an
// upload, at another folder. Below a slab photo folder no link is followed:
// the folder is often a share that others write to, and a link there would
// send whatever file it names. Blocking (file metadata only, no content is
// read); thread-safe.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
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

// A photo found below a photo folder: `relative` is one or two plain
// components, none of them a link when it was found. The folder itself
// (the setting, or what the database names) may be a link.
struct FoundPhoto {
  std::filesystem::path folder;
  std::filesystem::path relative;
  std::filesystem::path path() const { return folder / relative; }
  bool operator==(const FoundPhoto&) const = default;
};

// What a photo search found: the first acceptable candidate, and whether a
// candidate, or the sub-folder holding it, was a link and so refused.
struct PhotoSearch {
  std::optional<FoundPhoto> photo;
  bool link_refused = false;
  bool operator==(const PhotoSearch&) const = default;
};

// The first of `names` in `folder`/`sub` (in `folder` itself when `sub` is
// empty) whose own metadata, links not followed, is an acceptable photo.
// `sub` and the names are plain components. An entry that is a link is
// passed over and noted; one whose metadata cannot be read, or that is no
// photo, is passed over.
PhotoSearch find_photo_below(const std::filesystem::path& folder, std::string_view sub,
                             std::span<const std::string_view> names);

}  // namespace drive_core::connectors
