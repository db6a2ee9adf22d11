#pragma once
// Opening, completing and ending a signed-in session: open_drive_session,
// the sign-in completion shared by password sign-in and device pairing,
// sign-out, and the session-expiry watcher.
//
// All of it blocks (credential store, SQLite, HTTP, unmount) and runs in
// tasks, except open_drive_session at start-up. AppState locks are taken one
// at a time, never across a wait.

#include <stop_token>
#include <string>
#include <string_view>

#include "app.hpp"
#include "error.hpp"

namespace corvane {

// Opens the company's offline cache (creating its folder), checks the
// settings' API URL and makes a new engine: online, not expired, not
// stopped. Sends nothing. Errors: a company id that is not one plain
// component (before anything is created), the cache's, the URL refusal.
drive_core::Result<EngineRef> open_drive_session(App& app, const drive_core::AppConfig& settings,
                                                 std::string_view token, std::string_view company_id);

// Writes the whole settings record.
drive_core::Result<void> save_settings(App& app, const drive_core::AppConfig& settings);

// Stores the credentials, opens the session and starts its sync loop, puts
// it in place of any previous one (which is asked to stop), sets logged_in,
// stores and saves the settings, publishes the status and, with auto_mount
// on, mounts. The first failing step ends it with its error; nothing before
// it is undone. `settings` already holds the new api_base_url, company_id,
// user_email and company_name.
drive_core::Result<void> complete_sign_in(App& app, drive_core::AppConfig settings, std::string_view token,
                                          std::string_view company_id);

// Stops the sync loop, unmounts, drops the session, revokes the token at
// the service (failures only logged), deletes the stored credentials and
// publishes the status. An unmount or credential failure ends it early with
// its error and publishes nothing.
drive_core::Result<void> sign_out(App& app);

// One cycle of the watcher after its pause: signs an expired session out
// (no request to the service; notification "Signed out"), then publishes
// the status in every case.
void session_expiry_cycle(App& app);
// Every 3 seconds (the environment's sleeper), until `stop`.
void watch_session_expiry(const AppHandle& app, std::stop_token stop);

}  // namespace corvane
