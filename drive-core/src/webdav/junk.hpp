#pragma once
// Junk names and the local-only store.
//
// Office lock files ("~$..."), AppleDouble files ("._..."), "desktop.ini",
// "thumbs.db" and ".DS_Store" never reach the cloud drive: whatever a client
// writes under such a name is kept in the local-only store, one folder per
// drive folder under the offline cache's content folder:
//
//   {content dir}/local-only/{folder key}/{name}
//
// where the folder key is the first 32 lower-case hex digits of the SHA-256
// of the folder's drive path (no normalisation; the root is ""). Nothing here
// deletes the store or its key folders. A junk file moved to an ordinary name
// is uploaded and leaves the store.
//
// The name predicates are pure. The store operations block on the file
// system (run them on a blocking pool); they take no lock: the handler's
// LockTable guards PUT, DELETE and MOVE of a path and the file system settles
// races. A name reaches the file system only as one plain component: never
// empty, ".", "..", or holding "/", "\" or NUL.
//
// Drive paths given to the operations are a junk file's drive path; trailing
// "/" are ignored. File-system errors have kind Io; a name that is not one
// plain component fails with kind Other before anything is touched.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.hpp"
#include "error.hpp"
#include "webdav/backend.hpp"
#include "webdav/locks.hpp"

namespace drive_core::webdav {

// True for "~$..." and "._..." (two characters or more), "desktop.ini" and
// "thumbs.db" in any ASCII case, and ".DS_Store" exactly.
bool is_junk_name(std::string_view name);

// The nodes whose name is not junk, order kept.
std::vector<api::DriveNode> drop_junk_entries(std::vector<api::DriveNode> nodes);

// {content_dir}/local-only.
std::filesystem::path local_only_root(const std::filesystem::path& content_dir);

// The first 32 lower-case hex digits of SHA-256 of the folder's drive path.
std::string folder_key(std::string_view folder_path);

// root / folder_key(folder).
std::filesystem::path local_only_dir(const std::filesystem::path& root, std::string_view folder_path);

// local_only_dir / name. Fails unless the name is one plain component.
Result<std::filesystem::path> local_only_file(const std::filesystem::path& root, std::string_view folder_path,
                                              std::string_view name);

// One file of a folder's local-only store.
struct LocalOnlyEntry {
  std::string name;      // not valid UTF-8 bytes replaced by U+FFFD
  std::string modified;  // last write, RFC 3339 in UTC
  std::uint64_t size = 0;
  bool operator==(const LocalOnlyEntry&) const = default;
};

// The regular files of the folder's store in the order the file system lists
// them; folders, links and other kinds are left out. Missing or unreadable:
// an empty list.
std::vector<LocalOnlyEntry> list_local_only(const std::filesystem::path& root, std::string_view folder_path);

// The PROPFIND entries of a folder listing's local-only files: drive path
// "{folder}/{name}" ("{name}" in the root), a file with its size and modified
// time, no etag, no creation date.
std::string local_only_entries(std::string_view folder_path, const std::vector<LocalOnlyEntry>& entries,
                               std::string_view prefix);

// A junk file in the store.
struct LocalOnlyFile {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::string modified;  // RFC 3339 in UTC
};

// The store's regular file for a drive path, or none (GET, HEAD, PROPFIND and
// MOVE then answer 404). Links and folders count as none.
std::optional<LocalOnlyFile> stat_local_only(const std::filesystem::path& root, std::string_view drive_path);

// Opens the store's regular file for a drive path for reading, in one step
// so that a file deleted after a look-up cannot be mistaken for a failure:
// none when there is no such regular file (missing, a link, a folder).
// Errors: any other failure to open it. The caller closes the descriptor.
Result<std::optional<int>> open_local_only(const std::filesystem::path& root, std::string_view drive_path);

// PUT: replaces the file's content with a copy of `body_file` (a reader or a
// crash sees the old or the new content), or makes it empty when there is no
// body file. Creates the folders it needs. True when the file did not exist
// before (201 Created), false when it was replaced (204 No Content). The body
// file stays where it is.
Result<bool> put_local_only(const std::filesystem::path& root, std::string_view drive_path,
                            const std::optional<std::filesystem::path>& body_file);

// DELETE: removes the file; a missing file or a failure is ignored (204).
void delete_local_only(const std::filesystem::path& root, std::string_view drive_path);

// The MOVE of a junk file, run after LockTable::may_write allowed the source.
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

// MOVE of the junk file at `from_path` to the Destination header's value
// (none when absent). A junk destination name is a local rename (online or
// offline); any other name is uploaded to the cloud while the drive is
// online: over the node already there (its etag as if-match) or as a new
// file; on success the local file is deleted. Errors (500) are the local
// folder creation and rename failures only.
Result<LocalMoveResult> move_local_only(DriveBackend& drive, const std::filesystem::path& root,
                                        std::string_view from_path, const std::optional<std::string>& destination,
                                        std::string_view prefix);

}  // namespace drive_core::webdav
