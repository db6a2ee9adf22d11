/*
 * Builds the shared application object and fills in the defaults of its environment. Its tasks are
 * started through methods that give each one its own handle. Creation must go through create,
 * because spawning relies on shared_from_this and needs the App to be owned by a shared_ptr. The
 * destructor stops the runtime before any member goes away.
 */
#include "app.hpp"

#include "log.hpp"
#include "sync/engine.hpp"

namespace corvane {

AppHandle App::create(std::shared_ptr<PlatformServices> platform, std::shared_ptr<MainThread> main_thread,
                      ShellEnvironment environment, CommandTable commands) {
  // The constructor is private, so this is the only way to build an App, and every App ends up
  // owned by an AppHandle.
  return AppHandle(new App(std::move(platform), std::move(main_thread), std::move(environment), std::move(commands)));
}

App::App(std::shared_ptr<PlatformServices> platform, std::shared_ptr<MainThread> main_thread,
         ShellEnvironment environment, CommandTable commands)
    : env_(std::move(environment)),
      platform_(std::move(platform)),
      main_thread_(std::move(main_thread)),
      commands_(std::move(commands)),
      runtime_(std::make_unique<Runtime>()) {
  // Each environment hook left empty is given a default here, so later code can call clock,
  // sleeper and run_sync_loop without checking for null.
  if (!env_.clock) env_.clock = drive_core::sync::system_unix_clock();
  if (!env_.sleeper) env_.sleeper = stop_aware_sleeper();
  if (!env_.run_sync_loop) {
    env_.run_sync_loop = [](EngineRef engine, std::stop_token stop) { engine->run_sync_loop(std::move(stop)); };
  }
  // A session's pauses end early when the runtime stops.
  if (!env_.engine.sleeper) {
    // The runtime was built earlier in the initialiser list, so its stop token is ready to be
    // captured here.
    env_.engine.sleeper = [stop = runtime_->stop_token()](std::chrono::seconds pause) { wait_for(pause, stop); };
  }
}

// The runtime stops and joins its tasks while the other members still exist, because runtime_ is
// the last member to be built and the first to be destroyed.
App::~App() { runtime_->shutdown(); }

void App::notify(std::string_view title, std::string_view body) {
  auto shown = platform_->notify(title, body);
  if (!shown) {
    drive_core::logger(drive_core::log_target::kNotify)->warn("notification failed: {}", shown.error().message());
  }
}

void App::spawn(std::function<void(const AppHandle&)> task) {
  // The task holds a copy of the handle, so the App stays alive until the task ends.
  runtime_->spawn([self = handle(), task = std::move(task)] { task(self); });
}

void App::spawn_loop(std::function<void(const AppHandle&, std::stop_token)> loop) {
  runtime_->spawn_loop([self = handle(), loop = std::move(loop)](std::stop_token stop) { loop(self, stop); });
}

}  // namespace corvane
