// The operations of the mapped drive: online through the service (writing
// what it answers into the cache), offline from the cache, changes refused
// while offline.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "api/client.hpp"
#include "cache/child_listing.hpp"
#include "cache/content_folder.hpp"
#include "cache/content_records.hpp"
#include "cache/node_lookups.hpp"
#include "cache/pin_table.hpp"
#include "cache/store.hpp"
#include "fs_util.hpp"
#include "log.hpp"
#include "sync/engine.hpp"
#include "sync/into_new_cache.hpp"
#include "sync/read_choice.hpp"
#include "text.hpp"

namespace drive_core::sync {

Result<api::DriveNode> DriveEngine::stat_path(std::string_view path) {
  if (online_.load()) {
    DRIVE_TRY_DECLARE(api::DriveNode node, api_->resolve_path(path));
    DRIVE_TRY(into_new_cache(*cache_, [&] { return store_node(node); }));
    return node;
  }
  DRIVE_TRY_DECLARE(std::optional<api::DriveNode> cached, cached_node(path));
  if (!cached) return fail(Error(ErrorKind::NotCached, fmt::format("file metadata is not cached: {}", path)));
  return std::move(*cached);
}

Result<std::optional<api::DriveNode>> DriveEngine::stat_optional(std::string_view path) {
  auto node = stat_path(path);
  if (node) return std::optional<api::DriveNode>(std::move(*node));
  if (node.error().has(ErrorKind::NotFound)) return std::optional<api::DriveNode>{};
  if (!online_.load() && node.error().has(ErrorKind::NotCached)) {
    return std::optional<api::DriveNode>{};
  }
  return std::unexpected(std::move(node.error()));
}

Result<std::vector<api::DriveNode>> DriveEngine::list_folder(std::string_view folder_path) {
  if (!online_.load()) return list_cached_folder(folder_path);

  auto refreshed = refresh_folder(folder_path);
  if (refreshed) return refreshed;

  const Error& error = refreshed.error();
  logger(log_target::kSync)->warn("online tree refresh failed for {}: {}", folder_path, error.message());
  note_error(error);
  // A 404 says the folder is gone (renamed or deleted meanwhile), which the
  // service could only say by being reachable: the drive stays online, and
  // the cached children of a folder that is gone are no answer.
  if (error.has(ErrorKind::NotFound)) return refreshed;
  online_.store(false);
  status_->set_error(fmt::format("Drive is offline: {}", error.message()));

  DRIVE_TRY_DECLARE(std::vector<api::DriveNode> cached, list_cached_folder(folder_path));
  if (!cached.empty()) return cached;
  return refreshed;
}

Result<api::NodeListing> DriveEngine::list_folder_listing(std::string_view folder_path) {
  if (!online_.load()) return cache_->listing().list_child_listing(folder_path);
  DRIVE_TRY_DECLARE(std::vector<api::DriveNode> nodes, list_folder(folder_path));
  return api::NodeListing(std::move(nodes));
}

Result<LocalCopy> DriveEngine::read_file(std::string_view path) {
  DRIVE_TRY_DECLARE(auto content, read_file_content(path));
  return std::move(content.copy);
}

std::optional<Result<std::optional<api::DriveNode>>> DriveEngine::try_stat_cached(std::string_view path) {
  // Online, the service answers every stat, offline copies included: their
  // entries may have changed or gone there since the last pass.
  if (online_.load()) return std::nullopt;
  // Offline, stat_optional answers the cached node, none for a path the
  // cache does not know.
  return cache_->lookups().try_get_node_record(path);
}

std::optional<Result<FileContent>> DriveEngine::try_read_cached(std::string_view path) {
  // Online, every read asks the service whether stored content is current.
  if (online_.load()) return std::nullopt;
  auto found = cache_->lookups().try_lookup_read(path);
  if (!found) return std::nullopt;
  if (!*found) return std::unexpected(std::move(found->error()));
  if ((*found)->node && (*found)->node->is_folder()) return fail("path is a directory");
  // As read_file_content: the etag was read before the file is found.
  // Opened at once rather than looked up first: one system call less.
  // Missing: a legacy name to move, or not stored; any other failure is
  // for the blocking form to report.
  std::optional<cache::OpenContent> content = cache_->folder().open_present_content(path);
  if (!content) return std::nullopt;
  return FileContent{LocalCopy(std::move(content->path), std::move(content->file)), std::move((*found)->content_etag)};
}

Result<FileContent> DriveEngine::read_file_content(std::string_view path) {
  // The node and the stored etag in one look-up. The etag is read before
  // the file is found: new content replaces the file before its row, so a
  // store in between can pair this etag with newer bytes (a later If-Match
  // then fails), never a newer etag with older bytes.
  DRIVE_TRY_DECLARE(cache::ReadLookup found, cache_->lookups().lookup_read(path));
  if (found.node && found.node->is_folder()) return fail("path is a directory");
  std::optional<std::string> stored_etag = std::move(found.content_etag);
  DRIVE_TRY_DECLARE(std::optional<std::filesystem::path> content, cache_->folder().locate_content(path));
  const auto stored = [&] { return FileContent{LocalCopy(std::move(*content), /*temporary=*/false), stored_etag}; };

  if (!online_.load()) {
    if (content) return stored();
    return fail(Error(ErrorKind::NotCached, fmt::format("offline and file not cached: {}", path)));
  }
  // One stat decides which version is served (sync/read_choice.hpp): a
  // colleague's change since the last pass is read as the service has it,
  // and stored content stands in only where it is current or the service
  // cannot be asked. The entry is not written into the cache.
  Result<api::DriveNode> node = api_->resolve_path(path);
  std::optional<std::string_view> entry_etag;
  if (node && node->etag) entry_etag = *node->etag;
  switch (choose_read(content.has_value(), stored_etag, stat_answer(node), entry_etag)) {
    case ReadChoice::Stored: return stored();
    case ReadChoice::Download: return download_content(path, *node);
    case ReadChoice::Folder: return fail("path is a directory");
    case ReadChoice::Gone:
    case ReadChoice::Failed: break;
  }
  return std::unexpected(std::move(node.error()));
}

Result<FileContent> DriveEngine::download_content(std::string_view path, const api::DriveNode& node) {
  // From here every failure deletes the temporary file with its owner.
  DRIVE_TRY_DECLARE(auto download, download_to_temp(node));

  DRIVE_TRY_DECLARE(bool pinned, cache_->pins().is_pinned(path));
  if (!pinned) return FileContent{std::move(download), node.etag};

  DRIVE_TRY_DECLARE(std::filesystem::path kept, cache_->records().mark_cached(path, download.path(), node.etag));
  // `download` deletes the temporary file.
  return FileContent{LocalCopy(std::move(kept), /*temporary=*/false), node.etag};
}

Result<api::DriveNode> DriveEngine::upload_file(std::string_view folder_path, const std::filesystem::path& local_file,
                                                std::optional<std::string> name,
                                                std::optional<std::string> replace_path,
                                                std::optional<std::string> if_match) {
  if (!online_.load()) return fail("{}", kReadOnlyOffline);

  std::string file_name;
  if (name) {
    file_name = std::move(*name);
  } else if (!local_file.filename().empty()) {
    file_name = utf8_lossy(local_file.filename().string());
  } else {
    file_name = "upload.bin";
  }

  // The file must be readable before anything is sent. A folder opens for
  // reading here but has no content to send.
  const fs_util::Fd fd(::open(local_file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(Error::from_errno(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(Error::from_errno(errno));
  if (S_ISDIR(info.st_mode)) return std::unexpected(Error::from_errno(EISDIR));

  api::UploadRequest request;
  request.folder_path = std::string(folder_path);
  request.local_file = local_file;
  request.name = std::move(file_name);
  request.replace_path = std::move(replace_path);
  request.if_match = std::move(if_match);
  DRIVE_TRY_DECLARE(api::DriveNode node, api_->upload(request));
  const Result<void> stored = store_node(node);
  DRIVE_TRY(keep_uploaded(node, local_file));
  DRIVE_TRY(stored);
  return node;
}

Result<void> DriveEngine::keep_uploaded(const api::DriveNode& node, const std::filesystem::path& local_file) {
  // Content is kept where it is stored already or a pin wants it, so that a
  // save by a new name (a temporary file moved over the document) reads
  // back offline too. With nothing stored, a pin that cannot be read leaves
  // nothing stale behind.
  if (!cache_->folder().has_content(node.path)) {
    const Result<bool> pinned = cache_->pins().is_pinned(node.path);
    if (!pinned || !*pinned) return {};
  }
  // A pass that listed the old etag before this upload may still store the
  // old download after it: that leaves the older bytes with the older etag,
  // which an online read replaces with the service's current content.
  auto kept = cache_->records().mark_cached(node.path, local_file, node.etag);
  if (kept) return {};
  // The service has the new bytes: the upload stands, and the old ones must
  // not be read back as current.
  logger(log_target::kSync)
      ->warn("could not store the uploaded content of {}; its stored copy is dropped: {}", node.path,
             kept.error().chain());
  return cache_->drop_content(node.path);
}

Result<api::DriveNode> DriveEngine::create_folder(std::string_view parent_path, std::string_view name) {
  if (!online_.load()) return fail("{}", kReadOnlyOffline);
  DRIVE_TRY_DECLARE(api::DriveNode node, api_->create_folder(parent_path, name));
  DRIVE_TRY(store_node(node));
  return node;
}

Result<void> DriveEngine::delete_path(std::string_view path) {
  if (!online_.load()) return fail("{}", kReadOnlyOffline);
  DRIVE_TRY(api_->delete_node(path));
  return cache_->delete_subtree(path);
}

Result<api::DriveNode> DriveEngine::move_path(std::string_view from_path, std::string_view to_path) {
  if (!online_.load()) return fail("{}", kReadOnlyOffline);
  DRIVE_TRY_DECLARE(api::DriveNode node, api_->move_node(from_path, to_path));
  // A file moved into a pinned folder keeps its stored content; anywhere
  // else the destination keeps none, and the next read downloads it.
  bool carry = false;
  if (!node.is_folder()) {
    const Result<bool> pinned = cache_->pins().is_pinned(node.path);
    carry = pinned && *pinned;
  }
  DRIVE_TRY(cache_->record_move(from_path, to_path, node, carry));
  return node;
}

}  // namespace drive_core::sync
