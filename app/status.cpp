/*
 * Turns the shared application state into the status record the page and tray read, and that
 * record into compact JSON. build_status_snapshot first sets the signed-out values for the
 * engine-backed fields and replaces them only when a session engine exists. It then asks the
 * platform for the start-at-login flag, whose failure ends the build with that error, and copies
 * the connector texts and settings last. Each field is read under its own lock, one after another,
 * so no two locks are held at once.
 */
#include "status.hpp"

#include <nlohmann/json.hpp>

#include "app.hpp"
#include "sync/engine.hpp"

namespace corvane {

// ordered_json keeps insertion order, so the key order written here is the order of the output
// text; moving a line changes the JSON the page receives.
std::string StatusSnapshot::to_json() const {
  nlohmann::ordered_json j;
  j["logged_in"] = logged_in;
  j["mounted"] = mounted;
  j["mount_point"] = mount_point;
  j["api_base_url"] = api_base_url;
  j["company_name"] = company_name;
  j["user_email"] = user_email;
  j["pinned_paths"] = pinned_paths;
  j["cache_usage_human"] = cache_usage_human;
  j["auto_start"] = auto_start;
  j["auto_mount"] = auto_mount;
  j["online"] = online;
  j["sync_phase"] = sync_phase;
  j["sync_detail"] = sync_detail;
  j["sync_done"] = sync_done;
  j["sync_total"] = sync_total;
  j["last_sync_human"] = last_sync_human;
  j["app_version"] = app_version;
  j["allow_custom_api_url"] = allow_custom_api_url;
  j["legacy_app_detected"] = legacy_app_detected;
  j["slabsmith_enabled"] = slabsmith_enabled;
  j["slabsmith_connection"] = slabsmith_connection;
  j["slabsmith_storage"] = slabsmith_storage;
  j["slabsmith_status"] = slabsmith_status;
  j["taglio_enabled"] = taglio_enabled;
  j["taglio_connection"] = taglio_connection;
  j["taglio_status"] = taglio_status;
  j["lt3raptor_enabled"] = lt3raptor_enabled;
  j["lt3raptor_status"] = lt3raptor_status;
  // Texts from settings or the service may hold invalid UTF-8: replace it.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

drive_core::Result<StatusSnapshot> build_status_snapshot(App& app) {
  AppState& state = app.state();
  StatusSnapshot s;
  s.logged_in = state.logged_in.get();
  s.mounted = state.is_mounted();

  // These are what the page sees while signed out; the session block below overwrites them only
  // when an engine is present.
  s.pinned_paths.clear();
  s.cache_usage_human.clear();
  s.online = true;
  s.sync_phase = "idle";
  s.last_sync_human = "Never synced yet";
  // Read once, outside the session lock, so the clock call does not lengthen the time the lock is
  // held.
  const std::int64_t now = app.env().clock();
  // The session lock stays held while the engine is queried, so a sign-out that replaces the
  // session waits until these reads end; a null engine leaves the defaults above.
  state.session.with([&](const EngineRef& engine) {
    if (!engine) return;
    auto pins = engine->pinned_paths();
    // A failed pin or usage query gives an empty list or text rather than failing the whole
    // snapshot.
    s.pinned_paths = pins ? std::move(*pins) : std::vector<std::string>{};
    auto usage = engine->cache_usage_text();
    s.cache_usage_human = usage ? std::move(*usage) : std::string();
    s.online = engine->is_online();
    drive_core::sync::SyncStatusSnapshot sync = engine->status_snapshot();
    s.sync_phase = std::move(sync.phase);
    s.sync_detail = std::move(sync.detail);
    s.sync_done = sync.done;
    s.sync_total = sync.total;
    s.last_sync_human = drive_core::sync::last_sync_text(sync.last_sync, now);
  });

  // When the platform query fails, its error becomes the result and the fields below are never
  // read.
  DRIVE_TRY_DECLARE(auto auto_start, app.platform().auto_start_enabled());
  s.auto_start = auto_start;

  s.slabsmith_status = state.slabsmith_status.get();
  s.taglio_status = state.taglio_status.get();
  s.lt3raptor_status = state.lt3raptor_status.get();

  state.config.with([&](const drive_core::AppConfig& c) {
    s.mount_point = c.mount_point;
    s.api_base_url = c.api_base_url;
    // An unset company name shows a fixed placeholder; an unset e-mail shows as empty.
    s.company_name = c.company_name.value_or("Your company");
    s.user_email = c.user_email.value_or("");
    s.auto_mount = c.auto_mount;
    s.slabsmith_enabled = c.slabsmith_enabled;
    s.slabsmith_connection = c.slabsmith_connection;
    s.slabsmith_storage = c.slabsmith_storage;
    s.taglio_enabled = c.taglio_enabled;
    s.taglio_connection = c.taglio_connection;
    s.lt3raptor_enabled = c.lt3raptor_enabled;
  });

  s.app_version = std::string(kAppVersion);
  s.allow_custom_api_url = false;
  s.legacy_app_detected = false;
  return s;
}

}  // namespace corvane
