#include "slabsmith/photo.hpp"

#include <array>
#include <string>

#include "connectors/photo_files.hpp"
#include "plain_name.hpp"
#include "text.hpp"

namespace drive_core::slabsmith {
namespace {

constexpr std::array<std::string_view, 7> kPhotoNames = {
    "partialResEnhanced.jpg", "partialRes.jpg", "Enhanced.jpg", "Image.jpg",
    "partialRes.png",         "Image.png",      "thumbnail.png"};

}  // namespace

std::optional<std::filesystem::path> find_slabsmith_photo(const std::filesystem::path& folder,
                                                          std::string_view slab_id) {
  if (!is_plain_component(slab_id)) return std::nullopt;
  for (const std::string& name : {to_ascii_lower(slab_id), to_ascii_upper(slab_id)}) {
    const std::filesystem::path slab_folder = folder / name;
    for (std::string_view file : kPhotoNames) {
      std::filesystem::path candidate = slab_folder / file;
      if (connectors::is_acceptable_photo(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

}  // namespace drive_core::slabsmith
