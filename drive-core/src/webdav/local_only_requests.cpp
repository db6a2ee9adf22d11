/*
 * Builds the PROPFIND entries of a folder's store files and carries out a local-only MOVE, which
 * is either a store rename or an upload to the cloud. move_local_only checks the Destination
 * before the source, so a bad header answers 400 even when the source is missing. The caller turns
 * the outcome into a status with LocalMoveResult::status.
 */
#include "webdav/local_only_requests.hpp"

#include "webdav/local_only_names.hpp"
#include "webdav/multistatus.hpp"
#include "webdav/paths.hpp"

namespace drive_core::webdav {

std::string local_only_entries(std::string_view folder_path, const std::vector<LocalOnlyEntry>& entries,
                               std::string_view prefix) {
  std::string out;
  for (const LocalOnlyEntry& e : entries) {
    // A file in the drive root has the empty folder path, so its entry path is the bare name, e.g.
    // "~$a.docx", not "/~$a.docx".
    std::string path = folder_path.empty() ? e.name : std::string(folder_path) + "/" + e.name;
    out += propfind_entry(EntryProps{.path = path, .size = e.size, .modified = e.modified}, prefix);
  }
  return out;
}

StatusLine LocalMoveResult::status() const {
  switch (kind) {
    case Kind::Moved: return {201, "Created"};
    case Kind::BadRequest: return {400, "Bad Request"};
    case Kind::NotFound: return {404, "Not Found"};
    case Kind::Offline: return {503, "Service Unavailable"};
    // UploadFailed has no case of its own and falls through to the 409 after the switch.
    case Kind::UploadFailed: break;
  }
  return {409, "Conflict"};
}

Result<LocalMoveResult> move_local_only(DriveBackend& drive, const std::filesystem::path& root,
                                        std::string_view from_path, const std::optional<std::string>& destination,
                                        std::string_view prefix) {
  using Kind = LocalMoveResult::Kind;
  std::optional<RequestPath> to = destination ? resolve_request_path(*destination, prefix) : std::nullopt;
  // An empty resolved path is the drive root, which cannot be a move target.
  if (!to || to->path.empty()) return LocalMoveResult{Kind::BadRequest, {}};
  std::optional<LocalOnlyFile> source = stat_local_only(root, from_path);
  if (!source) return LocalMoveResult{Kind::NotFound, {}};

  if (is_local_only_name(to->name)) {
    DRIVE_TRY_DECLARE(bool moved, rename_local_only(root, source->path, to->parent, to->name));
    // Deleted since the look-up: as if it had never been there.
    return LocalMoveResult{moved ? Kind::Moved : Kind::NotFound, {}};
  }

  if (!drive.is_online()) return LocalMoveResult{Kind::Offline, {}};
  std::optional<std::string> replace_path;
  std::optional<std::string> if_match;
  // An existing node is replaced with its etag as if-match, so the upload is refused if the node
  // changed after this look-up. With no node, the file is uploaded as a new one.
  if (auto existing = drive.stat_path(to->path)) {
    replace_path = to->path;
    if_match = existing->etag;
  }
  auto uploaded = drive.upload_file(to->parent, source->path, to->name, replace_path, if_match);
  if (!uploaded) return LocalMoveResult{Kind::UploadFailed, std::move(uploaded.error())};
  // The store copy is removed only after a successful upload. A failed delete is not reported, so
  // the local file stays.
  delete_local_only(root, from_path);
  return LocalMoveResult{Kind::Moved, {}};
}

}  // namespace drive_core::webdav
