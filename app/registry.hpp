#pragma once
// The one place where the shell's commands and background loops are listed
// (registry.cpp). Adding a command or a loop is one line there:
//
//   void register_commands(CommandTable& table) {
//     register_shell_commands(table);
//     register_update_commands(table);       // your module's register function
//   }
//   std::vector<BackgroundLoop> connector_loops() {
//     return {{"slabsmith_sync_loop", slabsmith_sync_loop}, ...};
//   }

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "commands.hpp"

namespace corvane {

class App;
using AppHandle = std::shared_ptr<App>;

// Every command of the page.
void register_commands(CommandTable& table);
// A table with every command of the page, for App::create.
CommandTable shell_command_table();

// A task that runs for the life of the process: it waits with the
// environment's sleeper (or wait_for) on `stop` and returns once stop is
// requested.
struct BackgroundLoop {
  std::string name;
  std::function<void(const AppHandle&, std::stop_token)> run;
};

// The connector loops, in the order the setup step starts them, after the
// session-expiry watcher and the server watchdog.
std::vector<BackgroundLoop> connector_loops();

// The commands of the shell itself (shell_commands.cpp).
void register_shell_commands(CommandTable& table);
// check_for_update and install_update (update_commands.cpp).
void register_update_commands(CommandTable& table);
// The connectors' loops and connection tests live in connector_loops.hpp.

}  // namespace corvane
