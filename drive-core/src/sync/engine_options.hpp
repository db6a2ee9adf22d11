#pragma once
// What a new drive session is given besides its API client and cache: the
// clock, the pauses of its loops, the folder for its downloads and how it
// starts threads. Kept
// apart from the engine so that holders of these options (the shell's
// environment) need not include the engine. Plain value.

#include <filesystem>
#include <functional>
#include <thread>

#include "sleeper.hpp"
#include "sync/status.hpp"

namespace drive_core::sync {

struct EngineOptions {
  UnixClock clock = system_unix_clock();
  Sleeper sleeper = thread_sleeper();
  // Where downloads are kept until they are served or stored.
  std::filesystem::path temp_dir = std::filesystem::temp_directory_path();
  // Starts each thread the session runs work on beside its caller's (the
  // workers of an offline copy and of the change feed); throws
  // std::system_error when none can be started. Unset: std::thread. Tests
  // make it fail as a process out of threads does.
  std::function<std::thread(std::function<void()>)> start_thread{};
};

}  // namespace drive_core::sync
