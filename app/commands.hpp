#pragma once
// The command table of the web page: commands by name, with their JSON
// arguments by camelCase name, answering one JSON value or one error (the page
// shows its outermost message).
//
// A command is registered once, in registry.cpp, with its name, where it
// runs and its body:
//
//   table.add("set_auto_mount", RunsOn::MainThread, [](App& app, const CommandArgs& args) -> CommandResult {
//     DRIVE_TRY_DECLARE(bool enabled, args.flag("enabled"));
//     ...
//     return nullptr;  // JSON null
//   });
//
// A body reads every argument it needs before it changes anything, so a
// missing or mistyped argument refuses the command with a text naming the
// argument and the command, and nothing happens.
//
// dispatch.hpp runs them.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.hpp"

namespace corvane {

class App;

// Answers keep the key order they were built with (ordered_json).
using CommandResult = drive_core::Result<nlohmann::ordered_json>;
using CommandReply = std::function<void(CommandResult)>;

enum class RunsOn { MainThread, Task };

// The arguments of one invocation. Each reader fails with the message the
// page shows: "command {command}: missing argument `{name}`" or
// "command {command}: argument `{name}` must be {kind}".
class CommandArgs {
 public:
  CommandArgs(std::string command, nlohmann::json args);

  drive_core::Result<std::string> text(std::string_view name) const;
  // Missing or null: none.
  drive_core::Result<std::optional<std::string>> optional_text(std::string_view name) const;
  // Required, but null is allowed (none).
  drive_core::Result<std::optional<std::string>> nullable_text(std::string_view name) const;
  drive_core::Result<bool> flag(std::string_view name) const;

  const nlohmann::json& raw() const { return args_; }
  const std::string& command() const { return command_; }

 private:
  const nlohmann::json* find(std::string_view name) const;
  drive_core::Error missing(std::string_view name) const;
  drive_core::Error wrong_type(std::string_view name, std::string_view kind) const;

  std::string command_;
  nlohmann::json args_;
};

using CommandFn = std::function<CommandResult(App& app, const CommandArgs& args)>;

struct Command {
  std::string name;
  RunsOn runs_on = RunsOn::Task;
  CommandFn run;
};

class CommandTable {
 public:
  // Adds a command; a second command of the same name is a programming
  // error (aborts).
  void add(std::string name, RunsOn runs_on, CommandFn run);
  const Command* find(std::string_view name) const;
  // Every name, in byte order (the page's permission list).
  std::vector<std::string> names() const;

 private:
  std::map<std::string, Command, std::less<>> commands_;
};

}  // namespace corvane
