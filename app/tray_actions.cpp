/*
 * Actions behind the tray menu. Mount, unmount, sync and logout each run their command, log a
 * failure to the tray target, then refresh the tray whether it worked or not, so the tray shows
 * the outcome. Quit hides the window and tray first; a spawned task then stops the drive and exits
 * with code 0.
 */
#include "tray_actions.hpp"

#include "drive_commands.hpp"
#include "log.hpp"
#include "mount_tasks.hpp"
#include "publish.hpp"
#include "session.hpp"

namespace corvane {
namespace {

auto tray_log() { return drive_core::logger(drive_core::log_target::kTray); }

}  // namespace

void show_main_window(App& app) { app.platform().show_main_window(); }
void hide_main_window(App& app) { app.platform().hide_main_window(); }

void tray_mount(App& app) {
  auto mounted = mount_webdav(app);
  if (!mounted) log_mount_failure(drive_core::log_target::kTray, "tray mount", mounted.error());
  refresh_tray(app);
}

void tray_unmount(App& app) {
  auto handle = app.state().mount.take();
  // With no mount handle in the state, nothing is unmounted, but the tray still refreshes.
  if (handle) {
    auto unmounted = drive_core::mount::unmount_webdav(std::move(*handle), app.env().mount);
    if (!unmounted) tray_log()->error("tray unmount failed: {}", unmounted.error().message());
  }
  refresh_tray(app);
}

void tray_sync(App& app) {
  auto synced = run_sync_now(app);
  if (!synced) tray_log()->error("tray sync failed: {}", synced.error().message());
  refresh_tray(app);
}

void tray_logout(App& app) {
  auto signed_out = sign_out(app);
  if (!signed_out) tray_log()->error("tray logout failed: {}", signed_out.error().message());
  refresh_tray(app);
}

void quit_program(const AppHandle& app) {
  hide_main_window(*app);
  app->platform().hide_tray();
  app->spawn([](const AppHandle& a) { tray_quit(*a); });
}

void tray_quit(App& app) {
  stop_drive_for_exit(app);
  app.platform().exit(0);
}

}  // namespace corvane
