/*
 * Mounts the signed-in session's drive over WebDAV and reports the outcome to the user. It copies
 * the engine out of the session, does nothing new when a handle is already stored, and reads the
 * mount point and port from the settings. It then starts the mount, swaps the new handle in,
 * notifies the user, publishes the status and spawns a refresh of the root folder. Each piece of
 * state is locked alone through with(), never across the blocking start.
 */
#include "mount.hpp"

#include <fmt/format.h>

#include "log.hpp"

namespace corvane {

std::expected<void, std::string> mount_webdav(AppState& state, ShellServices& shell,
                                              const drive_core::vfs::MountEnvironment& env) {
  std::shared_ptr<drive_core::DriveEngine> engine = state.session.with([](auto& session) { return session; });
  // No session: nothing is notified, only the text is returned.
  if (!engine) return std::unexpected(std::string("not logged in"));

  bool mounted = state.mount.with([](auto& mount) { return mount.has_value(); });
  // A second call finds the stored handle and only refreshes the status, so no second server
  // starts.
  if (mounted) {
    shell.publish_status();
    return {};
  }

  auto [mount_point, port] = state.settings.with(
      [](const drive_core::AppConfig& settings) { return std::pair(settings.mount_point, settings.webdav_port); });

  auto handle = drive_core::vfs::start_webdav_mount(engine, mount_point, port, env);
  if (!handle) {
    const std::string message = handle.error().message();
    shell.notify("Could not mount drive", message);
    return std::unexpected(message);
  }

  // A handle another mount stored meanwhile is dropped here, outside the
  // lock: its server stops, its mapping stays.
  std::optional<drive_core::vfs::MountHandle> replaced =
      state.mount.with([&](auto& mount) { return std::exchange(mount, std::move(*handle)); });
  replaced.reset();

  shell.notify("Corvane Drive mounted", fmt::format("Open files at {}", mount_point));
  shell.publish_status();
  // The engine is captured by value, so it stays alive until the refresh ends, even after a
  // logout.
  shell.spawn([engine] { seed_drive_tree(engine); });
  return {};
}

void seed_drive_tree(const std::shared_ptr<drive_core::DriveEngine>& engine) {
  auto listed = engine->refresh_folder("");
  if (!listed) drive_core::logger("zellow_drive_lib")->warn("failed to seed drive tree: {}", listed.error().message());
}

}  // namespace corvane
