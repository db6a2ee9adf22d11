#pragma once
// The multipart file part of a slab photo. The part holds the photo's open
// descriptor and the size checked on it; the HTTP client streams exactly
// that many bytes while the request is sent, so a photo is never held in
// memory whole, and one that grows or is cut short meanwhile fails the
// upload instead of being sent cut. Blocking (one open and fstat);
// thread-safe.

#include "api/http_client.hpp"
#include "connectors/photo_files.hpp"
#include "error.hpp"

namespace drive_core::connectors {

// The part "image" for the photo: its own file name ("photo.jpg" when the
// path has none) and the content type of its extension. The file is opened
// from its folder without following a link on the way and without blocking
// (a FIFO put in its place cannot stall the run), and checked again on the
// descriptor. Fails with "read {path}" and the system's cause when the file
// cannot be opened, or with "read {path}: the photo changed after it was
// found" when what is there now is a link or no photo to upload
// (connectors/photo_files.hpp).
Result<http::FormPart> photo_part(const FoundPhoto& photo);

}  // namespace drive_core::connectors
