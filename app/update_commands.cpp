// check_for_update and install_update: the self-updater behind the page's
// update banner. Both run as tasks (they fetch and download); the install
// reports its download to every window as "update-progress" and
// "update-downloaded".
#include "app.hpp"
#include "registry.hpp"
#include "update/commands.hpp"

namespace corvane {

void register_update_commands(CommandTable& table) {
  table.add("check_for_update", RunsOn::Task,
            [](App& app, const CommandArgs&) -> CommandResult { return update::check_for_update(app.env().update); });
  table.add("install_update", RunsOn::Task, [](App& app, const CommandArgs&) -> CommandResult {
    // A failed emission is dropped: the download goes on.
    auto emit = [&app](std::string_view event, const nlohmann::ordered_json& payload) {
      (void)app.platform().emit(event, payload.dump());
    };
    return update::install_update(app.env().update, emit);
  });
}

}  // namespace corvane
