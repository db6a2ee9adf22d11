#pragma once
// The multipart file part of a slab photo. The part holds the photo's open
// descriptor and the size checked on it; the HTTP client streams exactly
// that many bytes while the request is sent, so a photo is never held in
// memory whole, and one cut short meanwhile fails the upload instead of
// being sent short. Blocking (one open and fstat); thread-safe.

#include <filesystem>

#include "api/http_client.hpp"
#include "error.hpp"

namespace drive_core::connectors {

// The part "image" for the photo file: its own file name ("photo.jpg" when
// the path has none) and the content type of its extension. Fails with
// "read {path}" and the system's cause when the file cannot be opened, or
// with "read {path}: the photo changed after it was found" when what was
// opened is no longer a photo to upload (connectors/photo_files.hpp).
Result<http::FormPart> photo_part(const std::filesystem::path& path);

}  // namespace drive_core::connectors
