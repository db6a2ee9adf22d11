#pragma once
// The tray icon and its menu on top of the platform: building the tray and
// routing its menu and icon events to their actions (tray_actions.hpp).
//
// Events arrive on the main thread; show, open_mount and the icon click
// run there, the other menu items start their action as a task of its own.
// Quit hides the window and the tray on the main thread before its task
// starts.

#include <string_view>

#include "app.hpp"
#include "platform.hpp"

namespace corvane {

// Creates the tray with its menu and the disconnected tooltip. Stops the
// program when there is no default icon; a failing tray is the error.
drive_core::Result<void> build_tray(const AppHandle& app);

void on_tray_menu_event(const AppHandle& app, std::string_view item_id);
void on_tray_icon_event(App& app, TrayIconEvent event);

}  // namespace corvane
