/*
 * Starts the shell once the window exists: loads settings, reopens a session from stored
 * credentials without contacting the service, resets the shared state, builds the tray and makes
 * the window's close button hide it. Background work comes last: the sync loop, an optional mount,
 * the expiry and WebDAV watchers and each connector loop. Only a tray failure stops it; a session
 * that fails to open leaves the app signed out.
 */
#include "setup.hpp"

#include "mount_tasks.hpp"
#include "publish.hpp"
#include "registry.hpp"
#include "session.hpp"
#include "tray.hpp"
#include "tray_actions.hpp"

namespace corvane {

// Example: {"prog", "--minimized"} gives true; "--minimized=1" does not match.
bool started_minimized(std::span<const std::string> args) {
  for (const std::string& arg : args) {
    if (arg == "--minimized") return true;
  }
  return false;
}

drive_core::Result<void> setup_app(const AppHandle& app) {
  const ShellEnvironment& env = app->env();
  drive_core::AppConfig config = drive_core::AppConfig::load(env.paths);

  auto token = env.credentials->read_api_token();
  auto company_id = env.credentials->read_company_id();
  EngineRef engine;
  if (token && company_id) {
    auto opened = open_drive_session(*app, config, *token, *company_id);
    // A failed open is not reported; engine stays empty and logged_in becomes false below.
    if (opened) engine = std::move(*opened);
  }

  AppState& state = app->state();
  const bool auto_mount = config.auto_mount;
  state.config.set(std::move(config));
  state.slabsmith_status.set("");
  state.taglio_status.set("");
  state.lt3raptor_status.set("");
  // Any handle is discarded so the mount slot starts empty.
  state.mount.take();
  state.logged_in.set(engine != nullptr);
  state.session.set(engine);

  if (engine) {
    app->spawn_loop([engine](const AppHandle& a, std::stop_token stop) { a->env().run_sync_loop(engine, stop); });
  }

  DRIVE_TRY(build_tray(app));

  std::weak_ptr<App> weak = app;
  // The close handler holds only a weak reference, so it does nothing once the App is gone.
  app->platform().intercept_main_window_close([weak] {
    if (auto a = weak.lock()) hide_main_window(*a);
  });
  refresh_tray(*app);
  if (started_minimized(env.args)) hide_main_window(*app);

  // The start-up mount runs only when a session opened and auto_mount is on.
  if (engine && auto_mount) app->spawn([](const AppHandle& a) { auto_mount_on_startup(*a); });
  app->spawn_loop(watch_session_expiry);
  app->spawn_loop(watch_webdav_server);
  for (BackgroundLoop& loop : connector_loops()) app->spawn_loop(std::move(loop.run));
  return {};
}

}  // namespace corvane
