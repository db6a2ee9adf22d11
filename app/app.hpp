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
// holding the last handle. A program that must end whatever its tasks do
// uses shutdown_within() and, when a task is left, ends the process
// without dropping the handle.
//
//   auto app = App::create(platform, main_thread, environment, shell_command_table());
//   setup_app(app);                                  // setup.hpp
//   dispatch_command(app, "get_state", {}, reply);  // dispatch.hpp

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string_view>

#include "commands.hpp"
#include "environment.hpp"
#include "platform.hpp"
#include "product.hpp"
#include "runtime.hpp"
#include "state.hpp"

namespace corvane {

class App;
using AppHandle = std::shared_ptr<App>;

class App : public std::enable_shared_from_this<App> {
 public:
  // `commands` is the page's command table (registry.hpp). The runtime is
  // the App's own.
  static AppHandle create(std::shared_ptr<PlatformServices> platform, std::shared_ptr<MainThread> main_thread,
                          ShellEnvironment environment, CommandTable commands);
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
  // The same, waiting at most `bound`; false when a task still runs (see
  // Runtime::shutdown_within).
  bool shutdown_within(std::chrono::milliseconds bound) { return runtime_->shutdown_within(bound); }

  // Shows a desktop notification; a failure is only logged (WARN
  // "notification failed: {}", target zellow_drive_lib::notify).
  void notify(std::string_view title, std::string_view body);
  // Starts a task on the runtime with its own copy of the handle.
  void spawn(std::function<void(const AppHandle&)> task);
  // The same for a loop that ends when the runtime stops.
  void spawn_loop(std::function<void(const AppHandle&, std::stop_token)> loop);

 private:
  App(std::shared_ptr<PlatformServices> platform, std::shared_ptr<MainThread> main_thread, ShellEnvironment environment,
      CommandTable commands);

  ShellEnvironment env_;
  std::shared_ptr<PlatformServices> platform_;
  std::shared_ptr<MainThread> main_thread_;
  AppState state_;
  CommandTable commands_;
  std::unique_ptr<Runtime> runtime_;
};

}  // namespace corvane
