#pragma once
// The WebDAV requests on local-only files that take more than one store call
// (webdav/local_only_store.hpp): the PROPFIND entries of a folder's
// local-only files, and MOVE of a local-only file, which stays in the store
// under another local-only name and is uploaded to the cloud, leaving the
// store, under an ordinary one.
//
// local_only_entries is pure. move_local_only blocks on the file system and
// on the cloud (run it on a blocking pool) and decides the answer, which the
// caller writes.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "webdav/backend.hpp"
#include "webdav/local_only_store.hpp"
#include "webdav/locks.hpp"

namespace drive_core::webdav {

// The PROPFIND entries of a folder listing's local-only files: drive path
// "{folder}/{name}" ("{name}" in the root), a file with its size and modified
// time, no etag, no creation date.
std::string local_only_entries(std::string_view folder_path, const std::vector<LocalOnlyEntry>& entries,
                               std::string_view prefix);

// The MOVE of a local-only file, run after LockTable::may_write allowed the
// source.
struct LocalMoveResult {
  enum class Kind {
    Moved,         // 201
    BadRequest,    // 400: no Destination, one outside the prefix, or the root
    NotFound,      // 404: no source file
    Offline,       // 503 with "Retry-After: 10" and the offline text
    UploadFailed,  // 409 with `error`'s message as text/plain
  };
  Kind kind;
  std::optional<Error> error;  // UploadFailed only
  StatusLine status() const;
};

// MOVE of the local-only file at `from_path` to the Destination header's
// value (none when absent). A local-only destination name is a local rename
// (online or offline); any other name is uploaded to the cloud while the
// drive is online: over the node already there (its etag as if-match) or as
// a new file; on success the local file is deleted. Errors (500) are the
// local folder creation and rename failures only.
Result<LocalMoveResult> move_local_only(DriveBackend& drive, const std::filesystem::path& root,
                                        std::string_view from_path, const std::optional<std::string>& destination,
                                        std::string_view prefix);

}  // namespace drive_core::webdav
