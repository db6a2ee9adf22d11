#pragma once
// The commands that change settings, start at login and the window, and
// opening the mount folder. They run on the main thread; the settings ones
// write the settings file while they hold the `config` lock. None of them
// publishes the status.

#include <expected>
#include <string>

#include "app.hpp"

namespace corvane {

// Opens the configured mount point with the system's handler, mounted or not.
std::expected<void, std::string> open_mount_folder(App& app);

std::expected<void, std::string> set_auto_start(App& app, bool enabled);
std::expected<void, std::string> set_auto_mount(App& app, bool enabled);
// Connection texts are trimmed; an empty one becomes the connector's
// default. Switching a connector off clears its status text.
std::expected<void, std::string> set_slabsmith(App& app, bool enabled, std::string_view connection,
                                               std::string_view storage);
std::expected<void, std::string> set_taglio(App& app, bool enabled, std::string_view connection);
std::expected<void, std::string> set_lt3raptor(App& app, bool enabled);

}  // namespace corvane
