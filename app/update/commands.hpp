#pragma once
// The page's two update commands and the events they emit. Each answers
// what the page receives: a JSON value, or an error whose message is the
// text it shows.
//
// Blocking; the shell runs them on its runtime's blocking pool. They keep
// no state between calls.

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error.hpp"
#include "update/updater.hpp"

namespace corvane::update {

// Sends one event to the page; a failure is the emitter's to drop (an
// exception it throws is caught and ignored).
using EmitFn = std::function<void(std::string_view event, const nlohmann::ordered_json& payload)>;

inline constexpr std::string_view kProgressEvent = "update-progress";
inline constexpr std::string_view kDownloadedEvent = "update-downloaded";

using CommandAnswer = drive_core::Result<nlohmann::ordered_json>;

// {"current_version", "latest_version", "update_available", "release_notes"}
// in this order. Errors: "Updater unavailable: {}", "Could not check for
// updates: {}", the updater's error chain in the braces.
CommandAnswer check_for_update(const UpdaterSettings& settings);

// A fresh check, then download ("update-progress" {"downloaded", "total"} per
// piece, "update-downloaded" with null once the package is on disk),
// signature check, install and restart. On success the launcher replaces the
// process and nothing is answered; only an injected launcher that returns
// makes this answer null. Errors: the two of check_for_update, "Corvane
// Drive is already up to date.", "Could not install the update: {}".
CommandAnswer install_update(const UpdaterSettings& settings, const EmitFn& emit);

}  // namespace corvane::update
