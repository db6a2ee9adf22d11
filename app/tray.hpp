#pragma once
// The tray icon, its menu and the main window, on top of the platform:
// building and refreshing the tray, the handlers of menu, icon and window
// events, and the tray's action tasks.
//
// Events arrive on the main thread; show, open_mount, the icon click and
// the close handler run there, the other menu actions as tasks of their own
// on the runtime (a second click starts a second task). Quit hides the
// window and the tray on the main thread before its task starts.

#include <string>
#include <string_view>

#include "app.hpp"
#include "platform.hpp"

namespace corvane {

// Creates the tray with its menu and the disconnected tooltip. Stops the
// program when there is no default icon; a failing tray is the error.
drive_core::Result<void> build_tray(const AppHandle& app);
// Brings tooltip, status square and menu states in line with the state.
// Never fails; may run on any thread.
void refresh_tray(App& app);

void show_main_window(App& app);
void hide_main_window(App& app);

void on_tray_menu_event(const AppHandle& app, std::string_view item_id);
void on_tray_icon_event(App& app, TrayIconEvent event);

// The tray's actions (each logs its failure at ERROR, target
// zellow_drive_lib::tray, and ends with refresh_tray).
void tray_mount(App& app);
void tray_unmount(App& app);
void tray_sync(App& app);
void tray_logout(App& app);
// stop_drive_for_exit (mount_tasks.hpp), then exits with code 0;
// credentials and settings stay.
void tray_quit(App& app);

// Quit, from the tray menu or a termination signal (main thread): the
// window and the tray go at once, then tray_quit runs as a task of its own.
// Tasks that still run do not hold it up; the program's exit bounds its
// wait for them.
void quit_program(const AppHandle& app);

}  // namespace corvane
