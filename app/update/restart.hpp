#pragma once
// Restarting the program in place after an update.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "error.hpp"

namespace corvane::update {

struct RestartRequest {
  std::filesystem::path program;       // the freshly installed program file
  std::vector<std::string> arguments;  // the whole argument vector, argv[0] first
};

// Starts the program anew; returns only on failure. Tests pass a recorder.
using Launcher = std::function<drive_core::Result<void>(const RestartRequest&)>;

// Replaces the running process with `program` and the same arguments
// (execv), so the process id stays and no second instance ever runs beside
// this one. Every descriptor above standard error is first made
// close-on-exec, whoever opened it, so nothing this process holds - the
// single-instance socket, the drive's port, open files - reaches the new
// program. Callable from any thread; every other thread ends with the exec.
// Returns only on failure (kind Io).
drive_core::Result<void> exec_in_place(const RestartRequest& request);

}  // namespace corvane::update
