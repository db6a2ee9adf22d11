/*
 * Carries a signed-in session through its life: open_drive_session builds an engine from the
 * company's cache and a checked API URL, complete_sign_in stores the credentials, starts the
 * engine's sync loop and swaps the engine into the session slot, and sign_out and the expiry
 * watcher take it down again. They share AppState's session, mount, logged_in and config slots,
 * each reached under its own lock. Take-down keeps one order: the engine is asked to stop, the
 * drive is unmounted, then the session is dropped.
 */
#include "session.hpp"

#include <fmt/format.h>

#include "api_url.hpp"
#include "api/client.hpp"
#include "auth_client.hpp"
#include "cache/store.hpp"
#include "log.hpp"
#include "mount_tasks.hpp"
#include "plain_name.hpp"
#include "publish.hpp"
#include "sync/engine.hpp"

namespace corvane {
namespace {

auto shell_log() { return drive_core::logger(drive_core::log_target::kShell); }

// Takes the handle out of the mount slot and unmounts it; nothing to do
// without one.
drive_core::Result<void> unmount_current(App& app) {
  // take() empties the slot before unmounting, so a second caller finds nothing and succeeds, and
  // a failed unmount still leaves the slot empty.
  auto handle = app.state().mount.take();
  if (!handle) return {};
  return drive_core::mount::unmount_webdav(std::move(*handle), app.env().mount);
}

void request_stop_of_session(App& app) {
  app.state().session.with([](const EngineRef& engine) {
    if (engine) engine->request_stop();
  });
}

// Drops the session and clears the signed-in flag, each under its own lock.
// The pins lost with a damaged cache are not shown past the sign-out, even
// when another holder keeps the store open for the next session.
void drop_session(App& app) {
  // forget_lost_pins runs after the session lock is released, on the engine just taken out.
  EngineRef dropped = app.state().session.take();
  if (dropped) dropped->cache().forget_lost_pins();
  app.state().logged_in.set(false);
}

}  // namespace

drive_core::Result<EngineRef> open_drive_session(App& app, const drive_core::AppConfig& settings,
                                                 std::string_view token, std::string_view company_id) {
  // Checked before anything else because the id becomes the name of the cache folder that open()
  // creates.
  if (!drive_core::is_plain_component(company_id)) return drive_core::fail("company id is not a valid folder name");
  const ShellEnvironment& env = app.env();
  DRIVE_TRY_DECLARE(auto cache, drive_core::cache::CacheStore::open(settings.data_dir(env.paths, company_id)));
  DRIVE_TRY_DECLARE(auto base_url, validate_api_url(settings.api_base_url, env.official_api_base_url));
  std::shared_ptr<drive_core::api::ApiClient> client;
  // A failure to build the client ends the process instead of returning an error.
  try {
    client =
        std::make_shared<drive_core::api::ApiClient>(base_url, std::string(token), std::string(company_id), env.http);
  } catch (const std::exception&) {
    // The HTTP client cannot be built at all: a broken invariant.
    shell_log()->critical("http client");
    std::abort();
  }
  return drive_core::sync::DriveEngine::create(std::move(client), std::move(cache), env.engine);
}

drive_core::Result<void> save_settings(App& app, const drive_core::AppConfig& settings) {
  return settings.save(app.env().paths);
}

drive_core::Result<void> complete_sign_in(App& app, drive_core::AppConfig settings, std::string_view token,
                                          std::string_view company_id) {
  // Refused before anything is written: the id names the cache folder.
  if (!drive_core::is_plain_component(company_id)) return drive_core::fail("company id is not a valid folder name");
  const drive_core::CredentialStore& credentials = *app.env().credentials;
  // Credentials are written before the engine opens; if a later step fails they stay stored.
  DRIVE_TRY(credentials.save_api_token(token));
  DRIVE_TRY(credentials.save_company_id(company_id));

  DRIVE_TRY_DECLARE(EngineRef engine, open_drive_session(app, settings, token, company_id));

  // The new engine's sync loop starts before the engine is put in the session slot.
  app.spawn_loop([engine](const AppHandle& a, std::stop_token stop) { a->env().run_sync_loop(engine, stop); });

  // The swap and the stop request happen under one session lock, so no other thread can place a
  // session in between; the previous engine is asked to stop but not waited for.
  EngineRef previous = app.state().session.with([&](EngineRef& slot) {
    EngineRef old = std::exchange(slot, engine);
    if (old) old->request_stop();
    return old;
  });
  // This function's reference to the old engine is released only after the session lock is freed.
  previous.reset();
  app.state().logged_in.set(true);
  // Read before `settings` is copied into the shared config.
  const bool auto_mount = settings.auto_mount;
  app.state().config.set(settings);

  DRIVE_TRY(save_settings(app, settings));
  publish_status(app);
  // The mount's result becomes the result of the whole sign-in.
  if (auto_mount) return mount_webdav(app);
  return {};
}

drive_core::Result<void> sign_out(App& app) {
  request_stop_of_session(app);
  // An unmount failure returns here: the engine was asked to stop but is still in the slot, and
  // the credentials remain.
  DRIVE_TRY(unmount_current(app));
  drop_session(app);

  const ShellEnvironment& env = app.env();
  // Revocation is tried only when a token is stored.
  if (auto token = env.credentials->read_api_token()) {
    const std::string base_url = app.state().config.with([](const drive_core::AppConfig& c) { return c.api_base_url; });
    // The token goes only to the official API.
    auto checked = validate_api_url(base_url, env.official_api_base_url);
    // A refused URL takes the same path as a failed revoke: logged, and sign-out goes on.
    auto revoked = checked ? revoke_api_token(env.http, base_url, *token)
                           : drive_core::Result<void>(std::unexpected(std::move(checked.error())));
    if (!revoked) shell_log()->warn("server-side token revoke failed (ignored): {}", revoked.error().message());
  }

  DRIVE_TRY(env.credentials->delete_credentials());
  publish_status(app);
  return {};
}

void session_expiry_cycle(App& app) {
  AppState& state = app.state();
  // True only when a session exists and reports itself expired.
  const bool expired = state.session.with([](const EngineRef& e) { return e && e->is_session_expired(); });
  // When logged_in is already false, nothing is signed out and only the status is published.
  if (expired && state.logged_in.get()) {
    shell_log()->warn("session expired on server \u2014 signing out");
    request_stop_of_session(app);
    (void)unmount_current(app);
    drop_session(app);
    (void)app.env().credentials->delete_credentials();
    app.notify("Signed out", "Your Corvane Drive session expired. Please sign in again.");
    publish_status(app);
  }
  publish_status(app);
}

void watch_session_expiry(const AppHandle& app, std::stop_token stop) {
  while (app->env().sleeper(std::chrono::seconds(3), stop)) session_expiry_cycle(*app);
}

}  // namespace corvane
