#pragma once
// Mounting the signed-in drive from the shell: the state, the user's
// notifications and the status around the drive-level mount.

#include <expected>
#include <memory>
#include <string>

#include "services.hpp"
#include "state.hpp"
#include "vfs/mount.hpp"

namespace corvane {

// Mounts the signed-in company's drive. Blocks its caller (run it on the
// shell's blocking pool). The error is the text the user sees; every failure
// but "not logged in" is also notified as "Could not mount drive".
std::expected<void, std::string> mount_webdav(AppState& state, ShellServices& shell,
                                              const drive_core::vfs::MountEnvironment& env);

// The background refresh of the drive's root folder after a mount; a
// failure only logs WARN "failed to seed drive tree: {}".
void seed_drive_tree(const std::shared_ptr<drive_core::DriveEngine>& engine);

}  // namespace corvane
