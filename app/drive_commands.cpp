#include "drive_commands.hpp"

#include <fmt/format.h>

#include "log.hpp"

namespace corvane {
namespace {

std::expected<EngineRef, std::string> session_copy(App& app) {
  EngineRef engine = app.state().session_copy();
  if (!engine) return std::unexpected(std::string("not logged in"));
  return engine;
}

}  // namespace

std::expected<void, std::string> unmount_drive(App& app) {
  auto handle = app.state().mount.take();
  if (handle) {
    auto unmounted = drive_core::mount::unmount_webdav(std::move(*handle), app.env().mount);
    if (!unmounted) return std::unexpected(unmounted.error().message());
  }
  app.publish_status();
  return {};
}

std::expected<void, std::string> run_sync_now(App& app) {
  auto engine = session_copy(app);
  if (!engine) return std::unexpected(engine.error());
  auto synced = (*engine)->sync_changes();
  if (!synced) {
    const std::string message = synced.error().message();
    app.notify("Sync issue", message);
    return std::unexpected(message);
  }
  app.publish_status();
  return {};
}

std::expected<void, std::string> pin_folder(App& app, const std::string& path) {
  auto engine = session_copy(app);
  if (!engine) return std::unexpected(engine.error());
  drive_core::SyncStatus& status = (*engine)->status();
  status.set_syncing(fmt::format("Downloading {}", path));
  if (auto pinned = (*engine)->cache().pin(path); !pinned) {
    // Not left "syncing": the failure shows until the next change.
    status.set_error(pinned.error().message());
    return std::unexpected(pinned.error().message());
  }
  if (auto copied = (*engine)->cache_folder(path); !copied) {
    status.set_error(copied.error().message());
    return std::unexpected(copied.error().message());
  }
  status.mark_synced();
  app.publish_status();
  return {};
}

std::expected<void, std::string> unpin_folder(App& app, const std::string& path) {
  auto engine = session_copy(app);
  if (!engine) return std::unexpected(engine.error());
  if (auto unpinned = (*engine)->unpin_folder(path); !unpinned) return std::unexpected(unpinned.error().message());
  app.publish_status();
  return {};
}

std::expected<std::vector<FolderEntry>, std::string> list_drive_folders(App& app,
                                                                        const std::optional<std::string>& path) {
  auto session = session_copy(app);
  if (!session) return std::unexpected(session.error());
  drive_core::DriveEngine& engine = **session;
  const std::string folder = path.value_or("");

  drive_core::Result<std::vector<drive_core::api::DriveNode>> listing = std::vector<drive_core::api::DriveNode>{};
  if (!engine.is_online()) {
    listing = engine.list_cached_folder(folder);
  } else {
    listing = engine.refresh_folder(folder);
    if (!listing) {
      drive_core::Error failure = std::move(listing.error());
      drive_core::logger(drive_core::log_target::kSync)
          ->warn("online tree refresh failed for {}: {}", folder, failure.message());
      engine.note_error(failure);
      engine.mark_offline();
      engine.status().set_error(fmt::format("Drive is offline: {}", failure.message()));
      listing = engine.list_cached_folder(folder);
      if (listing && listing->empty()) listing = std::unexpected(std::move(failure));
    }
  }
  if (!listing) return std::unexpected(listing.error().message());

  std::vector<FolderEntry> folders;
  for (const drive_core::api::DriveNode& node : *listing) {
    if (node.type == "folder") folders.push_back(FolderEntry{node.name, node.path});
  }
  return folders;
}

}  // namespace corvane
