#pragma once
// The local-only store: the files a client writes under a local-only name
// (webdav/local_only_names.hpp) stay on this computer, one folder per drive
// folder under the offline cache's content folder:
//
//   {content dir}/local-only/{folder key}/{name}
//
// where the folder key is the first 32 lower-case hex digits of the SHA-256
// of the folder's drive path (no normalisation; the root is ""). Nothing here
// deletes the store or its key folders.
//
// The operations block on the file system (run them on a blocking pool);
// they take no lock: the handler's LockTable guards PUT, DELETE and MOVE of a
// path and the file system settles races. A name reaches the file system only
// as one plain component: never empty, ".", "..", or holding "/", "\" or NUL.
//
// Drive paths given to the operations are a local-only file's drive path;
// trailing "/" are ignored. File-system errors have kind Io; a name that is
// not one plain component fails with kind Other before anything is touched.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace drive_core::webdav {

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

// A local-only file in the store.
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

// Moves the store file `source_file` (a path stat_local_only found) to
// `name` in the drive folder `folder_path`, creating the key folder it needs,
// replacing a file already there. False when the source is gone. Errors: a
// name that is not one plain component, the folder creation, any other
// rename failure.
Result<bool> rename_local_only(const std::filesystem::path& root, const std::filesystem::path& source_file,
                               std::string_view folder_path, std::string_view name);

}  // namespace drive_core::webdav
