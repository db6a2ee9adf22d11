/*
 * Builds the updater settings from the build's fixed manifest address, key and platform, the
 * caller's version and arguments, and the folder of the running executable. Restarts go through
 * exec_in_place.
 */
#include "update/program_settings.hpp"

#include <system_error>

#include "update/build_settings.hpp"

namespace corvane::update {

UpdaterSettings program_update_settings(std::string running_version, std::vector<std::string> arguments,
                                        const drive_core::Paths& paths) {
  UpdaterSettings settings;
  settings.manifest_url = build::kManifestUrl;
  settings.public_key = build::kPublicKey;
  settings.platform = build::kPlatform;
  settings.running_version = std::move(running_version);
  settings.arguments = std::move(arguments);
  settings.temp_dir = paths.temp;
  std::error_code ec;
  // The /proc/self/exe link names the running executable, which gives the install folder and
  // program file name. An unreadable link sets ec instead of throwing.
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Without it the install folder stays empty, which the install refuses.
  if (!ec) settings.install = InstallTarget{exe.parent_path(), exe.filename().string()};
  settings.restart = exec_in_place;
  return settings;
}

}  // namespace corvane::update
