/*
 * Builds the real program's environment from the process. It takes the folders from the
 * environment variables, a credential store on the platform backend, the built-in API address, a
 * process runner beside the executable, the system clock and a stop-aware sleeper. It then copies
 * the arguments and derives the updater settings from the version, the arguments and the folders.
 */
#include "environment.hpp"

#include "build_settings.hpp"
#include "product.hpp"
#include "sleeper.hpp"
#include "sync/engine.hpp"
#include "update/program_settings.hpp"

namespace corvane {

ShellSleeper stop_aware_sleeper() { return drive_core::stop_aware_sleeper(); }

ShellEnvironment ShellEnvironment::from_process(int argc, char** argv) {
  ShellEnvironment env;
  env.paths = drive_core::Paths::from_environment();
  env.credentials = std::make_shared<drive_core::CredentialStore>(drive_core::make_platform_credential_backend());
  env.official_api_base_url = drive_core::build::kOfficialApiBaseUrl;
  env.mount.runner = std::make_shared<drive_core::mount::SpawnProcessRunner>(
      drive_core::mount::SpawnProcessRunner::beside_executable());
  // The mount commands work in the same folders as the shell.
  env.mount.paths = env.paths;
  env.clock = drive_core::sync::system_unix_clock();
  env.sleeper = stop_aware_sleeper();
  env.engine.temp_dir = env.paths.temp;
  env.engine.sleeper = nullptr;  // the App's: ends early when it shuts down
  env.run_sync_loop = [](std::shared_ptr<drive_core::sync::DriveEngine> engine, std::stop_token stop) {
    engine->run_sync_loop(std::move(stop));
  };
  // Filled before the updater settings, which read them; argv[0], the program path, lands first.
  for (int i = 0; i < argc; ++i) env.args.emplace_back(argv[i]);
  env.update = update::program_update_settings(std::string(kAppVersion), env.args, env.paths);
  env.update.http = env.http;
  return env;
}

}  // namespace corvane
