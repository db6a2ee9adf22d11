#pragma once
// The names that stay local: files a client writes under them never reach
// the cloud drive and are kept in the local-only store instead
// (webdav/local_only_store.hpp). They are the scratch and settings files of
// office programs and file managers: Office lock files ("~$..."), AppleDouble
// files ("._..."), "desktop.ini", "thumbs.db" and ".DS_Store".
//
// Pure functions: no state, no I/O, thread-safe, never fail.

#include <string_view>
#include <vector>

#include "api/records.hpp"

namespace drive_core::webdav {

// True for "~$..." and "._..." (two characters or more), "desktop.ini" and
// "thumbs.db" in any ASCII case, and ".DS_Store" exactly.
bool is_local_only_name(std::string_view name);

// The nodes whose name is not a local-only name, order kept: the cloud's own
// copies of such files never show through the drive.
std::vector<api::DriveNode> without_local_only_names(std::vector<api::DriveNode> nodes);

}  // namespace drive_core::webdav
