/*
 * Finds a slab's photo below a folder. The slab id's lower-case spelling is tried as the folder
 * name before its upper-case one, and the names are tried in the order of kPhotoNames.
 */
#include "slabsmith/photo.hpp"

#include <array>
#include <string>

#include "plain_name.hpp"
#include "text.hpp"

namespace drive_core::slabsmith {
namespace {

constexpr std::array<std::string_view, 7> kPhotoNames = {
    "partialResEnhanced.jpg", "partialRes.jpg", "Enhanced.jpg", "Image.jpg",
    "partialRes.png",         "Image.png",      "thumbnail.png"};

}  // namespace

connectors::PhotoSearch find_slabsmith_photo(const std::filesystem::path& folder, std::string_view slab_id) {
  connectors::PhotoSearch found;
  // An id that is not one plain component gives an empty search, so it cannot point the search at
  // another folder.
  if (!is_plain_component(slab_id)) return found;
  for (const std::string& name : {to_ascii_lower(slab_id), to_ascii_upper(slab_id)}) {
    connectors::PhotoSearch search = connectors::find_photo_below(folder, name, kPhotoNames);
    // Refused links add up over both spellings, so one met in the lower-case folder is still
    // reported when nothing is found after it.
    found.link_refused = found.link_refused || search.link_refused;
    if (search.photo) {
      found.photo = std::move(search.photo);
      return found;
    }
  }
  return found;
}

}  // namespace drive_core::slabsmith
