#pragma once
// Telling the page and the tray that the state changed.
//
// Both build the status snapshot (status.hpp) once and hand it on: to the
// page as "status-changed", to the tray through the pure tray_update
// (tray_model.hpp). Blocking like the snapshot; any thread. Never fail: a
// failed snapshot or emit is dropped silently, and the tray then shows the
// plain tooltip alone.

#include "app.hpp"

namespace corvane {

// Emits the snapshot as "status-changed" and refreshes the tray from it;
// first shows, once, the notification of news of a damaged offline cache
// (DriveEngine::take_cache_notice).
void publish_status(App& app);

// Brings tooltip, status square and menu states in line with the state,
// without telling the page (the tray's own actions end with it).
void refresh_tray(App& app);

}  // namespace corvane
