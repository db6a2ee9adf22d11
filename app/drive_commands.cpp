/*
 * Implements the drive actions on a copy of the session engine taken from AppState; without a
 * session, each one fails "not logged in". After a change succeeds, the status is published.
 * Listing folders prefers the live service and falls back to the local cache when the drive is
 * offline or a refresh fails.
 */
#include "drive_commands.hpp"

#include <fmt/format.h>

#include "log.hpp"
#include "publish.hpp"
#include "sync/engine.hpp"

namespace corvane {
namespace {

drive_core::Result<EngineRef> session_copy(App& app) {
  EngineRef engine = app.state().session_copy();
  if (!engine) return drive_core::fail("not logged in");
  return engine;
}

}  // namespace

drive_core::Result<void> unmount_drive(App& app) {
  // take() empties the mount slot, so with no mount the command only publishes the status. A
  // second unmount finds nothing to undo.
  auto handle = app.state().mount.take();
  if (handle) DRIVE_TRY(drive_core::mount::unmount_webdav(std::move(*handle), app.env().mount));
  publish_status(app);
  return {};
}

drive_core::Result<void> run_sync_now(App& app) {
  DRIVE_TRY_DECLARE(EngineRef engine, session_copy(app));
  auto synced = engine->sync_changes();
  if (!synced) {
    // Every failure, a rejected token too: the session watcher then adds
    // its own "Signed out".
    app.notify("Sync issue", synced.error().message());
    // A failed sync is returned without publishing the status.
    return synced;
  }
  publish_status(app);
  return {};
}

drive_core::Result<void> pin_folder(App& app, const std::string& path) {
  DRIVE_TRY_DECLARE(EngineRef engine, session_copy(app));
  DRIVE_TRY(engine->pin_folder(path));
  publish_status(app);
  return {};
}

drive_core::Result<void> unpin_folder(App& app, const std::string& path) {
  DRIVE_TRY_DECLARE(EngineRef engine, session_copy(app));
  DRIVE_TRY(engine->unpin_folder(path));
  publish_status(app);
  return {};
}

drive_core::Result<std::vector<FolderEntry>> list_drive_folders(App& app, const std::optional<std::string>& path) {
  DRIVE_TRY_DECLARE(EngineRef session, session_copy(app));
  drive_core::sync::DriveEngine& engine = *session;
  // With no path given, the empty string stands for the drive's root.
  const std::string folder = path.value_or("");

  drive_core::Result<std::vector<drive_core::api::DriveNode>> listing = std::vector<drive_core::api::DriveNode>{};
  if (!engine.is_online()) {
    listing = engine.list_cached_folder(folder);
  } else {
    listing = engine.refresh_folder(folder);
    if (!listing) {
      // When a refresh fails, the engine records the error, goes offline and shows that error as
      // its status; after that the cached copy is tried.
      drive_core::Error failure = std::move(listing.error());
      drive_core::logger(drive_core::log_target::kSync)
          ->warn("online tree refresh failed for {}: {}", folder, failure.message());
      engine.note_error(failure);
      engine.mark_offline();
      engine.status().set_error(fmt::format("Drive is offline: {}", failure.message()));
      listing = engine.list_cached_folder(folder);
      // An empty cache would hide the outage, so in that case the refresh error is returned
      // instead. An error from the cache itself is returned as it comes.
      if (listing && listing->empty()) listing = std::unexpected(std::move(failure));
    }
  }
  DRIVE_TRY_DECLARE(const auto nodes, std::move(listing));

  std::vector<FolderEntry> folders;
  for (const drive_core::api::DriveNode& node : nodes) {
    // Only nodes of type "folder" are listed; files are left out.
    if (node.type == "folder") folders.push_back(FolderEntry{node.name, node.path});
  }
  return folders;
}

}  // namespace corvane
