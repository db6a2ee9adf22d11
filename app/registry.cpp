/*
 * Lists the shell's command groups and background loops in one place; shell_command_table fills a
 * fresh table through register_commands.
 */
#include "registry.hpp"

#include "connector_loops.hpp"

namespace corvane {

void register_commands(CommandTable& table) {
  register_shell_commands(table);
  register_update_commands(table);
  register_connector_commands(table);
}

CommandTable shell_command_table() {
  CommandTable table;
  register_commands(table);
  return table;
}

std::vector<BackgroundLoop> connector_loops() {
  return {
      {"slabsmith_sync_loop", slabsmith_sync_loop},
      {"taglio_sync_loop", taglio_sync_loop},
      {"lt3raptor_sync_loop", lt3raptor_sync_loop},
  };
}

}  // namespace corvane
