#pragma once
// Finding slab photos on disk, shared by the slab connectors.
//
// Photo folders are stored as Windows paths; on this platform a "\" in them
// is read as a folder separator like "/". Names from the database (slab ids,
// slab codes) reach the file system only as one plain component, so a value
// can never point the search, or an upload, at another folder. Blocking
// (file metadata only, no content is read); thread-safe.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace drive_core::slabsmith {

// Largest photo the connectors upload (30 MiB); the smallest is 1 byte.
inline constexpr std::uintmax_t kMaxPhotoBytes = 31'457'280;

// A Windows path text as a path of this platform, "\" read as "/".
std::filesystem::path windows_path(std::string_view text);

// The folder of a Windows file path: the text without its last component
// ("C:\Foto\A123.JPG" gives "C:\Foto", a bare name the empty path); none
// when the text is only a root ("C:\", "\", "\\server\share").
std::optional<std::filesystem::path> windows_parent(std::string_view text);

// Not empty, not "." or "..", and without "/", "\", ":" or NUL.
bool is_plain_component(std::string_view name);

// Whether the path, links followed, is a regular file of 1 to 30 MiB. An
// entry whose metadata cannot be read is not a photo.
bool is_acceptable_photo(const std::filesystem::path& path);

// The photo of a SlabSmith slab: in the folder named by the slab id in ASCII
// lower case, then in the one named in upper case, the first acceptable
// file of "partialResEnhanced.jpg", "partialRes.jpg", "Enhanced.jpg",
// "Image.jpg", "partialRes.png", "Image.png", "thumbnail.png". Names are
// case-sensitive here. None when nothing fits or the id is not a plain
// component.
std::optional<std::filesystem::path> find_slabsmith_photo(const std::filesystem::path& folder,
                                                          std::string_view slab_id);

}  // namespace drive_core::slabsmith
