#pragma once
// The multipart file part of a slab photo. The part names the file; the HTTP
// client streams it from disk while the request is sent, so a photo is never
// held in memory whole. Blocking (one open and close); thread-safe.

#include <filesystem>

#include "api/http_client.hpp"
#include "error.hpp"

namespace drive_core::connectors {

// The part "image" for the photo file: its own file name ("photo.jpg" when
// the path has none) and the content type of its extension. Fails with
// "read {path}" and the system's cause when the file cannot be opened.
Result<http::FormPart> photo_part(const std::filesystem::path& path);

}  // namespace drive_core::connectors
