#include "registry.hpp"

namespace corvane {

void register_commands(CommandTable& table) {
  register_shell_commands(table);
}

std::vector<BackgroundLoop> connector_loops() {
  return {};
}

}  // namespace corvane
