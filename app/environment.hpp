#pragma once
// What the shell touches of the world, as one injectable value: folders,
// the credential store, HTTP settings, the official API address, the mount
// commands, the clock and the waits of background tasks, the options of
// each new drive session, and the process's arguments.
//
// from_process() gives the real program's values; tests build their own
// (temporary folders, the fake cloud service's address and certificate, a
// scripted runner, a sleeper that never waits). Plain value.

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "api/http_client.hpp"
#include "connectors/schedule.hpp"
#include "credentials.hpp"
#include "paths.hpp"
#include "sync/engine_options.hpp"
#include "sync/status.hpp"
#include "update/updater.hpp"
#include "mount/mount.hpp"

namespace drive_core::sync {
class DriveEngine;
}  // namespace drive_core::sync

namespace corvane {

// Waits `pause` unless `stop` is requested first; false when stopped.
using ShellSleeper = std::function<bool(std::chrono::seconds pause, std::stop_token stop)>;
ShellSleeper stop_aware_sleeper();

// Runs a session's background sync loop until it ends; the default calls
// DriveEngine::run_sync_loop.
using SyncLoopRunner = std::function<void(std::shared_ptr<drive_core::sync::DriveEngine>, std::stop_token)>;

struct ShellEnvironment {
  drive_core::Paths paths;
  std::shared_ptr<drive_core::CredentialStore> credentials;
  // Base settings of every HTTP client the shell builds (CA file in tests);
  // each use sets its own time-outs.
  drive_core::http::Settings http;
  // The deployment's API base URL; its host is the only one sign-in takes.
  std::string official_api_base_url;
  drive_core::mount::MountEnvironment mount;
  drive_core::sync::UnixClock clock;
  ShellSleeper sleeper;
  // The connector loops' clocks: monotonic for their schedule, the local
  // wall-clock time "%H:%M" for their status texts.
  std::function<drive_core::connectors::MonotonicTime()> monotonic_now = [] {
    return std::chrono::steady_clock::now();
  };
  std::function<std::string()> local_time_hhmm = drive_core::connectors::LoopWorld::local_time_hhmm;
  // Options of every drive session the shell opens.
  drive_core::sync::EngineOptions engine;
  SyncLoopRunner run_sync_loop;
  // The process's arguments, the program path first.
  std::vector<std::string> args;
  // The self-updater of check_for_update and install_update: manifest
  // address, update key, install folder, arguments and launcher.
  update::UpdaterSettings update;

  // The real program: the environment's folders, the Secret Service, the
  // built-in official URL, the "net" and "cmdkey" beside the executable,
  // the system clock and real waits, the build's updater settings.
  static ShellEnvironment from_process(int argc, char** argv);
};

}  // namespace corvane
