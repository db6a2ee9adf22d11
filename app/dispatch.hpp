#pragma once
// Running one command of the page on the application handle.
//
// dispatch_command() runs a MainThread command on the main-thread executor
// (inline when called there, which is how the page's invocations arrive)
// and a Task command as a task of its own on the runtime; `reply` is called
// exactly once, on the thread where the command ended. An unknown name is
// answered with "unknown command {name}" and runs nothing. A command that
// throws is answered "command {name} failed" and logged.

#include <string_view>

#include <nlohmann/json.hpp>

#include "app.hpp"
#include "commands.hpp"

namespace corvane {

// `args` is the invocation's JSON object of arguments (null counts as no
// arguments). False when the name is unknown.
bool dispatch_command(const AppHandle& app, std::string_view name, nlohmann::json args, CommandReply reply);

}  // namespace corvane
