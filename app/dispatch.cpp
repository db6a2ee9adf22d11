/*
 * Looks up a command by name, wraps its arguments, and runs it either on the main thread or as a
 * runtime task. The answer goes to the reply callback. Exceptions thrown by a command are caught
 * inside the work item, so reply is called whichever way the body ends.
 */
#include "dispatch.hpp"

#include "log.hpp"

namespace corvane {

namespace {

CommandResult run_command(App& app, const Command& command, const CommandArgs& args) {
  try {
    return command.run(app, args);
  } catch (const std::exception& e) {
    // A broken invariant inside a command; answered, never thrown across threads.
    drive_core::logger(drive_core::log_target::kShell)->error("command {} failed: {}", command.name, e.what());
    return drive_core::fail("command {} failed", command.name);
  }
}

}  // namespace

bool dispatch_command(const AppHandle& app, std::string_view name, nlohmann::json args, CommandReply reply) {
  const Command* command = app->commands().find(name);
  if (command == nullptr) {
    // An unknown name is answered at once, on the caller's thread, and nothing is queued.
    reply(drive_core::fail("unknown command {}", name));
    return false;
  }
  // A null argument value becomes an empty object, so raw() is always an object for commands
  // called without arguments.
  if (args.is_null()) args = nlohmann::json::object();
  // The args are built with the stored command name rather than the caller's view of it. The work
  // item holds its own handle, so the App and its table outlive the command.
  auto work = [app, command, args = CommandArgs(command->name, std::move(args)), reply = std::move(reply)] {
    reply(run_command(*app, *command, args));
  };
  if (command->runs_on == RunsOn::MainThread) {
    app->main_thread().run(std::move(work));
  } else {
    app->runtime().spawn(std::move(work));
  }
  return true;
}

}  // namespace corvane
