/*
 * Creates the tray and routes its events. build_tray aborts when the platform has no default icon,
 * then hands the platform the fixed menu, the disconnected tooltip and handlers that hold only a
 * weak pointer to the App. Menu ids dispatch to actions: show, open_mount and quit run on the
 * caller's thread, the rest as spawned tasks.
 */
#include "tray.hpp"

#include <cstdlib>

#include "log.hpp"
#include "settings_commands.hpp"
#include "tray_actions.hpp"
#include "tray_model.hpp"

namespace corvane {

drive_core::Result<void> build_tray(const AppHandle& app) {
  if (!app->platform().default_icon()) {
    drive_core::logger(drive_core::log_target::kShell)->critical("the program has no default window icon");
    std::abort();
  }
  // The handlers keep no App alive; an event arriving after the App is gone is dropped.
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

// Ids not listed below fall through without effect.
void on_tray_menu_event(const AppHandle& app, std::string_view id) {
  if (id == "show") {
    show_main_window(*app);
  } else if (id == "open_mount") {
    auto opened = open_mount_folder(*app);
    if (!opened) {
      drive_core::logger(drive_core::log_target::kTray)->error("tray open mount failed: {}", opened.error().message());
    }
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
  // Only the left button release shows the window; other icon events are ignored.
  if (event == TrayIconEvent::LeftButtonUp) show_main_window(app);
}

}  // namespace corvane
