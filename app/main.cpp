// The Corvane Drive program: the shell's application handle on the GTK
// desktop. Start-up order and exit codes are those of run_desktop.
#include <memory>

#include "app.hpp"
#include "commands.hpp"
#include "desktop_run.hpp"
#include "gtk_platform.hpp"
#include "program_settings.hpp"
#include "setup.hpp"

int main(int argc, char** argv) {
  using namespace corvane;
  AppHandle app;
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
      else reply(drive_core::fail("{}", result.error()));
    });
  };
  hooks.open_url = [](const std::string& url) -> drive_core::Result<void> {
    auto opened = open_with_default_handler(url);
    if (!opened) return drive_core::fail("{}", opened.error());
    return {};
  };
  hooks.setup = [&](DesktopContext& desktop) -> drive_core::Result<void> {
    auto main_thread = std::make_shared<GtkMainThread>();
    platform = std::make_shared<GtkPlatform>(desktop, main_thread,
                                             AutoStart::for_current_user(program::kIdentifier, "Corvane Drive"));
    ShellEnvironment env = ShellEnvironment::from_process(argc, argv);
    env.official_api_base_url = program::kOfficialApiBaseUrl;
    if (*program::kApiCaFile != '\0') env.http.ca_file = program::kApiCaFile;
    app = App::create(platform, main_thread, std::move(env));
    auto ready = setup_app(app);
    if (!ready) return drive_core::fail("{}", ready.error());
    return {};
  };
  hooks.on_second_start = [&platform](DesktopContext&, const std::vector<std::string>&) {
    if (platform) platform->show_main_window();
  };

  hooks.on_exit = [&app] {
    if (app) app->shutdown();
  };
  return run_desktop(argc, argv, std::move(hooks));
}
