#include "tray.hpp"

#include <cstdlib>

#include "drive_commands.hpp"
#include "log.hpp"
#include "mount_tasks.hpp"
#include "session.hpp"
#include "settings_commands.hpp"
#include "status.hpp"
#include "tray_model.hpp"

namespace corvane {
namespace {

auto tray_log() { return drive_core::logger(drive_core::log_target::kTray); }

}  // namespace

drive_core::Result<void> build_tray(const AppHandle& app) {
  if (!app->platform().default_icon()) {
    drive_core::logger(drive_core::log_target::kShell)->critical("the program has no default window icon");
    std::abort();
  }
  std::weak_ptr<App> weak = app;
  TrayHandlers handlers;
  handlers.on_menu = [weak](std::string_view id) {
    if (auto a = weak.lock()) on_tray_menu_event(a, id);
  };
  handlers.on_icon = [weak](TrayIconEvent event) {
    if (auto a = weak.lock()) on_tray_icon_event(*a, event);
  };
  const auto menu = tray_menu();
  return app->platform().build_tray(menu, kDisconnectedTooltip, std::move(handlers));
}

void refresh_tray(App& app) {
  auto status = build_status_snapshot(app);
  std::optional<RgbaImage> icon;
  std::vector<RgbaImage> sizes;
  if (status) {
    icon = app.platform().default_icon();
    sizes = app.platform().icon_sizes();
  }
  app.platform().update_tray(tray_update(status, icon, sizes));
}

void show_main_window(App& app) { app.platform().show_main_window(); }
void hide_main_window(App& app) { app.platform().hide_main_window(); }

void on_tray_menu_event(const AppHandle& app, std::string_view id) {
  if (id == "show") {
    show_main_window(*app);
  } else if (id == "open_mount") {
    auto opened = open_mount_folder(*app);
    if (!opened) tray_log()->error("tray open mount failed: {}", opened.error().message());
  } else if (id == "mount") {
    app->spawn([](const AppHandle& a) { tray_mount(*a); });
  } else if (id == "unmount") {
    app->spawn([](const AppHandle& a) { tray_unmount(*a); });
  } else if (id == "sync") {
    app->spawn([](const AppHandle& a) { tray_sync(*a); });
  } else if (id == "logout") {
    app->spawn([](const AppHandle& a) { tray_logout(*a); });
  } else if (id == "quit") {
    quit_program(app);
  }
}

void on_tray_icon_event(App& app, TrayIconEvent event) {
  if (event == TrayIconEvent::LeftButtonUp) show_main_window(app);
}

void tray_mount(App& app) {
  auto mounted = mount_webdav(app);
  if (!mounted) tray_log()->error("tray mount failed: {}", mounted.error().message());
  refresh_tray(app);
}

void tray_unmount(App& app) {
  auto handle = app.state().mount.take();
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
