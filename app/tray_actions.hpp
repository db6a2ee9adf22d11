#pragma once
// What the tray's menu and the window's events do: show and hide the main
// window, mount, unmount, sync, sign out and quit.
//
// show and hide run on the main thread. The other actions are tasks of
// their own on the runtime (a second click starts a second task); each logs
// its failure at ERROR, target zellow_drive_lib::tray, and ends with
// refresh_tray (publish.hpp). They block like the commands they call.

#include "app.hpp"

namespace corvane {

void show_main_window(App& app);
void hide_main_window(App& app);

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
