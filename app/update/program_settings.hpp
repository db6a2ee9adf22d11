#pragma once
// The updater settings of the running program.

#include <string>
#include <vector>

#include "paths.hpp"
#include "update/updater.hpp"

namespace corvane::update {

// The build's manifest address, update key and platform key; the folder of
// the running executable (/proc/self/exe) as the install folder, with the
// executable's name as the program file; the process's arguments; the real
// launcher (exec_in_place); downloads in the system temp folder. Call once at
// start-up, before an update can move the executable.
UpdaterSettings program_update_settings(std::string running_version, std::vector<std::string> arguments,
                                        const drive_core::Paths& paths);

}  // namespace corvane::update
