#pragma once
// The setup step of start-up, run once on the main thread when the event
// loop is ready and the window "main" exists: settings, stored credentials,
// the session reopened without a network call, the tray, the window's close
// handling, "--minimized", and the background tasks.

#include <span>
#include <string>

#include "app.hpp"

namespace corvane {

// Fails only with the tray's error (start-up then stops).
drive_core::Result<void> setup_app(const AppHandle& app);

// True when one of the arguments, the program path included, is exactly
// "--minimized".
bool started_minimized(std::span<const std::string> args);

}  // namespace corvane
