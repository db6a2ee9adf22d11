// The Corvane Drive program: the shell's application handle on the GTK
// desktop. Start-up order and exit codes are those of run_desktop.
//
// Quit, SIGTERM and SIGINT end the program within a few seconds whatever
// its tasks do: a sign-in or pairing request has no time-out and may wait
// for the service for ever, so once the loop has ended the tasks get
// kExitGrace to finish and the process then ends without waiting for them.
// Only a mount under way is waited for first (bounded, see
// stop_drive_for_exit), so that it takes down what it mapped.
#include <chrono>
#include <cstdlib>
#include <memory>

#include "app.hpp"
#include "dispatch.hpp"
#include "desktop_run.hpp"
#include "gtk_platform.hpp"
#include "log.hpp"
#include "mount_tasks.hpp"
#include "program_settings.hpp"
#include "registry.hpp"
#include "setup.hpp"
#include "tray_actions.hpp"

namespace {

constexpr std::chrono::seconds kExitGrace{3};

}  // namespace

int main(int argc, char** argv) {
  using namespace corvane;
  AppHandle app;
  bool tasks_left = false;
  std::shared_ptr<GtkPlatform> platform;

  DesktopHooks hooks;
  hooks.identifier = program::kIdentifier;
  hooks.allow_automation = program::kAllowAutomation;
  hooks.on_command = [&app](const std::string& command, nlohmann::json args, PageWindow::Reply reply) {
    if (!app) {
      reply(drive_core::fail("the program is still starting"));
      return;
    }
    dispatch_command(app, command, std::move(args), [reply](CommandResult result) {
      if (result) reply(nlohmann::json(*result));
      else reply(std::unexpected(std::move(result.error())));
    });
  };
  hooks.open_url = [](const std::string& url) { return open_with_default_handler(url); };
  hooks.setup = [&](DesktopContext& desktop) -> drive_core::Result<void> {
    auto main_thread = std::make_shared<GtkMainThread>();
    platform = std::make_shared<GtkPlatform>(desktop, main_thread,
                                             AutoStart::for_current_user(program::kIdentifier, "Corvane Drive"));
    ShellEnvironment env = ShellEnvironment::from_process(argc, argv);
    if (*program::kApiBaseUrl != '\0') env.official_api_base_url = program::kApiBaseUrl;
    if (*program::kApiCaFile != '\0') env.http.ca_file = program::kApiCaFile;
    app = App::create(platform, main_thread, std::move(env), shell_command_table());
    return setup_app(app);
  };
  hooks.on_second_start = [&platform](DesktopContext&, const std::vector<std::string>&) {
    if (platform) platform->show_main_window();
  };

  hooks.on_quit = [&app](DesktopContext& desktop) {
    if (app) {
      quit_program(app);
    } else {
      desktop.exit(0);
    }
  };
  hooks.on_exit = [&app, &tasks_left] {
    if (app) tasks_left = !app->shutdown_within(kExitGrace);
  };
  // The X server ended (logout): no loop, window or tray is left, but the
  // drive is taken down as Quit takes it down.
  hooks.on_display_lost = [&app] {
    if (!app) return;
    stop_drive_for_exit(*app);
    (void)app->shutdown_within(kExitGrace);
  };
  const int code = run_desktop(argc, argv, std::move(hooks));
  if (tasks_left) {
    // A task still waits (on the network, say); the App cannot be dropped
    // without waiting for it, so the process ends here.
    auto log = drive_core::logger(drive_core::log_target::kShell);
    log->warn("tasks still running at exit; ending without them");
    log->flush();
    std::_Exit(code);
  }
  return code;
}
