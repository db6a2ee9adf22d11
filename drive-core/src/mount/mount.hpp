#pragma once
// The drive-level half of a mount: start the loopback WebDAV server on a
// thread of its own, wait for it to listen, map it with "net use" (up to 16
// attempts), and take it all apart again. Every step goes into the mount
// log. The application state, notifications and status belong to the shell.
//
// start_webdav_mount() and unmount_webdav() block their caller (the shell
// runs them on its blocking pool); each map attempt runs on a thread of its
// own so a hung "net use" can be left behind. A mount can be cancelled
// (the program is ending) through its stop token.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "error.hpp"
#include "paths.hpp"
#include "sleeper.hpp"
#include "mount/process_runner.hpp"
#include "mount/redirector.hpp"
#include "webdav/above_mount.hpp"
#include "webdav/stop_signal.hpp"

namespace drive_core::sync {
class DriveEngine;
}  // namespace drive_core::sync

namespace drive_core::mount {

inline constexpr int kMapAttempts = 16;

// What touches the world, injectable for tests.
struct MountEnvironment {
  std::shared_ptr<ProcessRunner> runner;
  Paths paths;  // the mount log's folder and the temp folder for uploads
  // Pauses between attempts; false when the mount's stop came first.
  StopAwareSleeper sleeper = stop_aware_sleeper();
  std::chrono::milliseconds ready_timeout{30'000};
  std::chrono::milliseconds attempt_timeout{30'000};
  // How long a cancelled mount waits for the "net use" under way to end.
  std::chrono::milliseconds stop_grace{5'000};
  // What the server answers above the mount prefix: the platform's choice.
  webdav::FoldersAboveMount folders_above_mount = redirector_folders_above_mount();
};

// What a mount leaves behind. Dropping it without unmount_webdav stops its
// server (the stop sender goes with it) and waits for the server's thread to
// end, but leaves the mapping. Move-only.
class MountHandle {
 public:
  MountHandle(webdav::StopSender shutdown, std::string mount_point, std::thread server_thread, std::uint16_t port);
  ~MountHandle();
  MountHandle(MountHandle&&) noexcept = default;
  MountHandle& operator=(MountHandle&&) noexcept;
  MountHandle(const MountHandle&) = delete;
  MountHandle& operator=(const MountHandle&) = delete;

  const std::string& mount_point() const { return mount_point_; }
  std::optional<std::uint16_t> port() const { return port_; }

 private:
  friend Result<void> unmount_webdav(MountHandle handle, const MountEnvironment& env);
  void let_go();

  std::optional<webdav::StopSender> shutdown_;
  std::string mount_point_;
  std::optional<std::thread> server_thread_;
  std::optional<std::uint16_t> port_;
};

// Starts the server for the engine at the port and maps it at the mount
// point. Errors carry the text the user sees (see mount.cpp).
//
// A stop request cancels the mount wherever it is, and the error is
// "mount cancelled" of kind Cancelled: a pause ends at once, a "net use"
// under way is waited for (env.stop_grace at most), a mapping it made is
// removed again, and the server is stopped. A "net use" still running after
// the grace is left to finish (its mapping, if it makes one, is found and
// removed by the next mount). The mount log then says the attach was
// cancelled, never that it failed.
Result<MountHandle> start_webdav_mount(std::shared_ptr<sync::DriveEngine> engine, const std::string& mount_point,
                                       std::uint16_t port, const MountEnvironment& env, std::stop_token stop = {});

// Stops the server, waits for its thread and removes the mapping; the
// result is that of the removal.
Result<void> unmount_webdav(MountHandle handle, const MountEnvironment& env);

}  // namespace drive_core::mount
