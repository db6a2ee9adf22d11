#pragma once
// Telling the page and the tray that the state changed.

#include "app.hpp"

namespace corvane {

// Builds the status snapshot, emits it as "status-changed" and refreshes
// the tray. A failed snapshot or emit is dropped silently. Never fails;
// blocking like the snapshot (status.hpp); any thread.
void publish_status(App& app);

}  // namespace corvane
