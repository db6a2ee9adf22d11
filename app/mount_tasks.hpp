#pragma once
// Mounting the signed-in drive from the shell, and the mount tasks:
// the start-up auto-mount, the server watchdog and the seed of the drive
// tree after each mount.
//
// Everything here blocks its caller (server start, "net use" attempts,
// the wait for the server thread): run it in a task, never on the main
// thread. Locks of AppState are taken one at a time, never across a wait.

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "app.hpp"

namespace corvane {

// Mounts the drive of the session in AppState. Without a session:
// "not logged in", nothing shown. Mounted already: publishes the status
// and succeeds. Otherwise every failure is notified as "Could not mount
// drive" with the error's message and returned; a success stores the
// handle, notifies "Corvane Drive mounted", publishes the status and starts
// seed_drive_tree. The App's runtime stop (the program is ending) cancels
// a mount under way, which then fails quietly with kind Cancelled.
drive_core::Result<void> mount_webdav(App& app);

// The drive's part of the program's ending (Quit, a termination signal,
// the lost display): asks the session's sync loop to stop, cancels the
// mounts under way and waits for them (kMountsEndBound at most; each waits
// for its "net use" and removes what it mapped), then unmounts the mounted
// drive. Its failures are ignored. Requests stop of the App's runtime.
inline constexpr std::chrono::seconds kMountsEndBound{15};
void stop_drive_for_exit(App& app);

// Refreshes the drive's root folder into the cache; a failure only logs
// WARN "failed to seed drive tree: {}".
void seed_drive_tree(const std::shared_ptr<drive_core::sync::DriveEngine>& engine);

// Logs a mount that did not end mounted, for the caller that started it
// ("auto-mount on startup", "tray mount") under its log target: ERROR
// "{caller} failed: {}" with the error's message; a mount cancelled because
// the program is ending (kind Cancelled) is no failure and logs INFO
// "{caller} cancelled: the program is ending".
void log_mount_failure(std::string_view target, std::string_view caller, const drive_core::Error& error);

// One mount attempt at start-up; a failure logs "auto-mount on startup
// failed: {}" (log_mount_failure); publishes the status in either case.
void auto_mount_on_startup(App& app);

// One cycle of the watchdog after its pause: when signed in and mounted,
// probes 127.0.0.1 at the configured port; when that fails, logs WARN,
// drops the old handle and mounts again once.
void watchdog_cycle(App& app);
// Every 25 seconds (the environment's sleeper), until `stop`.
void watch_webdav_server(const AppHandle& app, std::stop_token stop);

// True when a TCP connection to 127.0.0.1 at the port can be opened
// (closed again at once, no byte sent).
bool probe_loopback_port(std::uint16_t port);

}  // namespace corvane
