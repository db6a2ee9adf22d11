/*
 * Mounts the drive, watches its local server and takes it down when the program ends. mount_webdav
 * counts itself in state.mounting while the server starts under the runtime's stop token, then
 * stores the handle in state.mount. stop_drive_for_exit stops the runtime, waits until no mount is
 * counted and then unmounts the stored handle. The watchdog wakes every 25 seconds, probes the
 * configured loopback port and, when nothing answers, drops the handle and mounts once more.
 */
#include "mount_tasks.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "fs_util.hpp"
#include "log.hpp"
#include "publish.hpp"
#include "sync/engine.hpp"

namespace corvane {

drive_core::Result<void> mount_webdav(App& app) {
  AppState& state = app.state();
  EngineRef engine = state.session_copy();
  // The engine is copied out, so no session lock is held across the mount.
  if (!engine) return drive_core::fail("not logged in");

  if (state.is_mounted()) {
    publish_status(app);
    return {};
  }

  auto [mount_point, port] =
      state.config.with([](const drive_core::AppConfig& c) { return std::pair(c.mount_point, c.webdav_port); });

  std::optional<drive_core::mount::MountHandle> replaced;
  {
    // Until the handle is stored, the program's ending waits for this mount.
    auto under_way = state.mounting.enter();
    // Passing the runtime's stop token lets stop_drive_for_exit cancel this start.
    auto handle =
        drive_core::mount::start_webdav_mount(engine, mount_point, port, app.env().mount, app.runtime().stop_token());
    if (!handle) {
      // Cancelled: the program is ending, and the mount took itself down.
      if (!handle.error().has(drive_core::ErrorKind::Cancelled)) {
        app.notify("Could not mount drive", handle.error().message());
      }
      // The error goes back whole, Cancelled included, so callers such as log_mount_failure can
      // tell an ending from a failure.
      return std::unexpected(std::move(handle.error()));
    }
    // The handle is stored while the mount is still counted as under way, so the exit's wait
    // either sees it counted or finds the handle stored, and it is never missed.
    replaced = state.mount.with([&](auto& mount) { return std::exchange(mount, std::move(*handle)); });
  }
  // A handle another mount stored meanwhile is dropped here, outside the
  // lock: its server stops, its mapping stays.
  replaced.reset();

  app.notify("Corvane Drive mounted", fmt::format("Open files at {}", mount_point));
  publish_status(app);
  app.spawn([engine](const AppHandle&) { seed_drive_tree(engine); });
  return {};
}

void seed_drive_tree(const std::shared_ptr<drive_core::sync::DriveEngine>& engine) {
  auto listed = engine->refresh_folder("");
  if (!listed) {
    drive_core::logger(drive_core::log_target::kShell)->warn("failed to seed drive tree: {}", listed.error().message());
  }
}

void log_mount_failure(std::string_view target, std::string_view caller, const drive_core::Error& error) {
  auto log = drive_core::logger(target);
  if (error.has(drive_core::ErrorKind::Cancelled)) {
    log->info("{} cancelled: the program is ending", caller);
  } else {
    log->error("{} failed: {}", caller, error.message());
  }
}

void auto_mount_on_startup(App& app) {
  auto mounted = mount_webdav(app);
  // The status is published again, even when the mount failed.
  if (!mounted) log_mount_failure(drive_core::log_target::kShell, "auto-mount on startup", mounted.error());
  publish_status(app);
}

bool probe_loopback_port(std::uint16_t port) {
  // SOCK_CLOEXEC keeps the probe socket out of spawned processes; Fd closes it on every return.
  const drive_core::fs_util::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc;
  // Only an interrupted connect is retried; a refusal ends the probe as "not responding".
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

void watchdog_cycle(App& app) {
  AppState& state = app.state();
  if (!state.logged_in.get()) return;
  const bool mounted = state.is_mounted();
  const std::uint16_t port = state.config.with([](const drive_core::AppConfig& c) { return c.webdav_port; });
  if (!mounted) return;
  if (probe_loopback_port(port)) return;

  drive_core::logger(drive_core::log_target::kShell)
      ->warn("webdav server not responding on port {}, attempting remount", port);
  // Dropping the handle stops the old server; its thread ends by itself and
  // the next mount removes the stale mapping.
  std::optional<drive_core::mount::MountHandle> dead = state.mount.take();
  dead.reset();
  (void)mount_webdav(app);
}

void stop_drive_for_exit(App& app) {
  AppState& state = app.state();
  state.session.with([](const EngineRef& engine) {
    if (engine) engine->request_stop();
  });
  // This cancels any mount under way, since those mounts run on the runtime's stop token.
  app.runtime().request_stop();
  if (!state.mounting.wait_none(kMountsEndBound)) {
    drive_core::logger(drive_core::log_target::kShell)->warn("a mount is still under way at exit; leaving it");
  }
  // The handle is taken only after the wait, so a mount that finished during it is also unmounted.
  auto handle = state.mount.take();
  if (handle) (void)drive_core::mount::unmount_webdav(std::move(*handle), app.env().mount);
}

void watch_webdav_server(const AppHandle& app, std::stop_token stop) {
  while (app->env().sleeper(std::chrono::seconds(25), stop)) watchdog_cycle(*app);
}

}  // namespace corvane
