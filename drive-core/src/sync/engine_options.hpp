#pragma once
// What a new drive session is given besides its API client and cache: the
// clock, the pauses of its loops and the folder for its downloads. Kept
// apart from the engine so that holders of these options (the shell's
// environment) need not include the engine. Plain value.

#include <filesystem>

#include "sleeper.hpp"
#include "sync/status.hpp"

namespace drive_core::sync {

struct EngineOptions {
  UnixClock clock = system_unix_clock();
  Sleeper sleeper = thread_sleeper();
  // Where downloads are kept until they are served or stored.
  std::filesystem::path temp_dir = std::filesystem::temp_directory_path();
};

}  // namespace drive_core::sync
