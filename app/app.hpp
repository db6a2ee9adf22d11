#pragma once
// The application handle: the one AppState, the platform services, the
// runtime and main-thread executors, the environment and the command table.
//
// Made once at start-up with App::create and shared by std::shared_ptr
// (AppHandle): every command, tray action and background task holds its own
// copy, so the App lives until the last of them ends. Its members never
// change after creation; the state inside AppState has its own locks.
// Every method may be called from any thread.
//
// The owner ends it with shutdown() before dropping its own handle: that
// stops the background loops and waits for every task, so no task is left
// holding the last handle.
//
//   auto app = App::create(platform, main_thread, environment);
//   setup_app(app);                                  // setup.hpp
//   dispatch_command(app, "get_state", {}, reply);  // commands.hpp

#include <functional>
#include <memory>
#include <stop_token>
#include <string_view>

#include "commands.hpp"
#include "environment.hpp"
#include "platform.hpp"
#include "runtime.hpp"
#include "state.hpp"

namespace corvane {

class App;
using AppHandle = std::shared_ptr<App>;

inline constexpr std::string_view kStatusChangedEvent = "status-changed";
inline constexpr std::string_view kAppVersion = "1.0.21";
inline constexpr std::string_view kProductName = "Corvane Drive";

class App : public std::enable_shared_from_this<App> {
 public:
  // Builds the command table (registry.cpp). The runtime is the App's own.
  static AppHandle create(std::shared_ptr<PlatformServices> platform, std::shared_ptr<MainThread> main_thread,
                          ShellEnvironment environment);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  AppState& state() { return state_; }
  PlatformServices& platform() { return *platform_; }
  MainThread& main_thread() { return *main_thread_; }
  Runtime& runtime() { return *runtime_; }
  const ShellEnvironment& env() const { return env_; }
  const CommandTable& commands() const { return commands_; }
  AppHandle handle() { return shared_from_this(); }

  // Requests stop of every loop and waits for every task to end. Call from
  // the owner's thread, never from a task.
  void shutdown() { runtime_->shutdown(); }

  // Builds the status snapshot, emits it as "status-changed" and refreshes
  // the tray. A failed snapshot or emit is dropped silently. Never fails.
  void publish_status();
  // Shows a desktop notification; a failure is only logged (WARN
  // "notification failed: {}", target zellow_drive_lib::notify).
  void notify(std::string_view title, std::string_view body);
  // Starts a task on the runtime with its own copy of the handle.
  void spawn(std::function<void(const AppHandle&)> task);
  // The same for a loop that ends when the runtime stops.
  void spawn_loop(std::function<void(const AppHandle&, std::stop_token)> loop);

 private:
  App(std::shared_ptr<PlatformServices> platform, std::shared_ptr<MainThread> main_thread,
      ShellEnvironment environment);

  ShellEnvironment env_;
  std::shared_ptr<PlatformServices> platform_;
  std::shared_ptr<MainThread> main_thread_;
  AppState state_;
  CommandTable commands_;
  std::unique_ptr<Runtime> runtime_;
};

}  // namespace corvane
