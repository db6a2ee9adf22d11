#pragma once
// Where SlabSmith keeps a slab's photo. Blocking (file metadata only);
// thread-safe.

#include <filesystem>
#include <string_view>

#include "connectors/photo_files.hpp"

namespace drive_core::slabsmith {

// The photo of a SlabSmith slab: in the folder named by the slab id in ASCII
// lower case, then in the one named in upper case, the first acceptable
// file of "partialResEnhanced.jpg", "partialRes.jpg", "Enhanced.jpg",
// "Image.jpg", "partialRes.png", "Image.png", "thumbnail.png"
// (connectors::find_photo_below: names case-sensitive here, links refused
// and noted). No photo when nothing fits or the id is not a plain
// component.
connectors::PhotoSearch find_slabsmith_photo(const std::filesystem::path& folder, std::string_view slab_id);

}  // namespace drive_core::slabsmith
