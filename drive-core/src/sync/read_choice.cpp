/*
 * Turns a stat's result into an answer, then the answer into a read choice; only a file entry
 * reaches the etag comparison of need_of.
 */
#include "sync/read_choice.hpp"

#include "sync/file_needs.hpp"

namespace drive_core::sync {

StatAnswer stat_answer(const Result<api::DriveNode>& stat) {
  if (stat) return stat->is_folder() ? StatAnswer::Folder : StatAnswer::File;
  return stat.error().has(ErrorKind::NotFound) ? StatAnswer::Gone : StatAnswer::Silent;
}

ReadChoice choose_read(bool stored, std::optional<std::string_view> stored_etag, StatAnswer answer,
                       std::optional<std::string_view> entry_etag) {
  switch (answer) {
    case StatAnswer::Folder: return ReadChoice::Folder;
    case StatAnswer::Gone: return ReadChoice::Gone;
    // Silent means the service could not be asked, so any stored copy is served whatever its etag.
    case StatAnswer::Silent: return stored ? ReadChoice::Stored : ReadChoice::Failed;
    case StatAnswer::File: break;
  }
  // The offline copy's own rule of a current copy.
  return need_of(stored, entry_etag, stored_etag) == Need::Current ? ReadChoice::Stored : ReadChoice::Download;
}

}  // namespace drive_core::sync
