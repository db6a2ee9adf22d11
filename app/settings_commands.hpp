#pragma once
// The commands that change settings, start at login and the window, and
// opening the mount folder. They run on the main thread; the settings ones
// write the settings file while they hold the `config` lock. None of them
// publishes the status.

#include <string>

#include "app.hpp"

namespace corvane {

// Opens the configured mount point with the system's handler, mounted or not.
drive_core::Result<void> open_mount_folder(App& app);

drive_core::Result<void> set_auto_start(App& app, bool enabled);
drive_core::Result<void> set_auto_mount(App& app, bool enabled);
// Connection texts are trimmed; an empty one becomes the connector's
// default. Switching a connector off clears its status text.
drive_core::Result<void> set_slabsmith(App& app, bool enabled, std::string_view connection, std::string_view storage);
drive_core::Result<void> set_taglio(App& app, bool enabled, std::string_view connection);
drive_core::Result<void> set_lt3raptor(App& app, bool enabled);

}  // namespace corvane
