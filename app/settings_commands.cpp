/*
 * Applies the settings commands: each setter edits the shared AppConfig inside change_settings,
 * and the file is written before the config lock is released, so two changes cannot interleave
 * their edits and saves. Connection texts pass through connection_or_default, and switching a
 * connector off also empties its status text. open_mount_folder and set_auto_start go straight to
 * the platform without touching the stored settings.
 */
#include "settings_commands.hpp"

#include "session.hpp"
#include "text.hpp"

namespace corvane {
namespace {

// Example: "  " trims to empty and gives the fallback; " host1 " gives "host1".
std::string connection_or_default(std::string_view given, std::string_view fallback) {
  std::string_view trimmed = drive_core::trim_white_space(given);
  return std::string(trimmed.empty() ? fallback : trimmed);
}

// Changes the settings under the `config` lock and saves them before it is
// released; the new values stay in memory when the save fails.
template <typename Change>
drive_core::Result<void> change_settings(App& app, Change&& change) {
  // The edit is already applied to the shared config when save_settings runs, and its result is
  // returned from inside the lock.
  return app.state().config.with([&](drive_core::AppConfig& config) {
    change(config);
    return save_settings(app, config);
  });
}

}  // namespace

drive_core::Result<void> open_mount_folder(App& app) {
  // The path is copied out so the config lock is not held during the platform call.
  const std::string mount_point = app.state().config.with([](const drive_core::AppConfig& c) { return c.mount_point; });
  return app.platform().open(mount_point);
}

drive_core::Result<void> set_auto_start(App& app, bool enabled) { return app.platform().set_auto_start(enabled); }

drive_core::Result<void> set_auto_mount(App& app, bool enabled) {
  return change_settings(app, [&](drive_core::AppConfig& c) { c.auto_mount = enabled; });
}

drive_core::Result<void> set_slabsmith(App& app, bool enabled, std::string_view connection, std::string_view storage) {
  return change_settings(app, [&](drive_core::AppConfig& c) {
    c.slabsmith_enabled = enabled;
    c.slabsmith_connection = connection_or_default(connection, drive_core::default_slabsmith_connection());
    // Storage is only trimmed; an empty storage stays empty, with no default.
    c.slabsmith_storage = std::string(drive_core::trim_white_space(storage));
    if (!enabled) app.state().slabsmith_status.set("");
  });
}

drive_core::Result<void> set_taglio(App& app, bool enabled, std::string_view connection) {
  return change_settings(app, [&](drive_core::AppConfig& c) {
    c.taglio_enabled = enabled;
    c.taglio_connection = connection_or_default(connection, drive_core::default_taglio_connection());
    if (!enabled) app.state().taglio_status.set("");
  });
}

drive_core::Result<void> set_lt3raptor(App& app, bool enabled) {
  return change_settings(app, [&](drive_core::AppConfig& c) {
    c.lt3raptor_enabled = enabled;
    if (!enabled) app.state().lt3raptor_status.set("");
  });
}

}  // namespace corvane
