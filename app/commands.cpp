/*
 * Reads typed arguments out of a command's JSON object, and keeps the table that maps command
 * names to their bodies. Every reader goes through find. Both kinds of error text carry the
 * command name given at construction. The table is filled once at start-up and is only read after
 * that.
 */
#include "commands.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "log.hpp"

namespace corvane {

CommandArgs::CommandArgs(std::string command, nlohmann::json args)
    : command_(std::move(command)), args_(std::move(args)) {}

const nlohmann::json* CommandArgs::find(std::string_view name) const {
  // Arguments that are not an object, such as an array or a number, make every name look missing.
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(name);
  return it == args_.end() ? nullptr : &*it;
}

drive_core::Error CommandArgs::missing(std::string_view name) const {
  return drive_core::Error(fmt::format("command {}: missing argument `{}`", command_, name));
}

drive_core::Error CommandArgs::wrong_type(std::string_view name, std::string_view kind) const {
  return drive_core::Error(fmt::format("command {}: argument `{}` must be {}", command_, name, kind));
}

drive_core::Result<std::string> CommandArgs::text(std::string_view name) const {
  const nlohmann::json* value = find(name);
  // An explicit null counts as missing for a required text.
  if (value == nullptr || value->is_null()) return std::unexpected(missing(name));
  if (!value->is_string()) return std::unexpected(wrong_type(name, "a string"));
  return value->get<std::string>();
}

drive_core::Result<std::optional<std::string>> CommandArgs::optional_text(std::string_view name) const {
  const nlohmann::json* value = find(name);
  // A missing argument and an explicit null both give an empty optional. Only a non-string value
  // is an error.
  if (value == nullptr || value->is_null()) return std::optional<std::string>{};
  if (!value->is_string()) return std::unexpected(wrong_type(name, "a string or null"));
  return std::optional<std::string>(value->get<std::string>());
}

drive_core::Result<std::optional<std::string>> CommandArgs::nullable_text(std::string_view name) const {
  const nlohmann::json* value = find(name);
  // Unlike optional_text, the key itself must be present; only its value may be null.
  if (value == nullptr) return std::unexpected(missing(name));
  if (value->is_null()) return std::optional<std::string>{};
  if (!value->is_string()) return std::unexpected(wrong_type(name, "a string or null"));
  return std::optional<std::string>(value->get<std::string>());
}

drive_core::Result<bool> CommandArgs::flag(std::string_view name) const {
  const nlohmann::json* value = find(name);
  // A null flag counts as missing, and numbers such as 0 or 1 are refused as not boolean.
  if (value == nullptr || value->is_null()) return std::unexpected(missing(name));
  if (!value->is_boolean()) return std::unexpected(wrong_type(name, "a boolean"));
  return value->get<bool>();
}

void CommandTable::add(std::string name, RunsOn runs_on, CommandFn run) {
  // The name is copied into the Command because it is still needed as the map key in the next
  // line.
  Command command{name, runs_on, std::move(run)};
  auto [it, added] = commands_.emplace(name, std::move(command));
  if (!added) {
    // Registering a name twice stops the program at start-up, so a duplicate can never silently
    // replace a command.
    drive_core::logger(drive_core::log_target::kShell)->critical("command {} registered twice", name);
    std::abort();
  }
}

const Command* CommandTable::find(std::string_view name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  // std::map keeps its keys sorted, so the names come out in byte order.
  for (const auto& [name, command] : commands_) out.push_back(name);
  return out;
}

}  // namespace corvane
