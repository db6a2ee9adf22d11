#pragma once
// Where the desktop opens a drive-letter mount point ("R:") on Linux, where
// a drive letter is a mapping of the "net" stand-in through GVfs.
//
// The drive's location holds its mount token, and a file browser's
// arguments are readable by every local user: the drive's folder under
// GVfs's FUSE daemon is opened through a link of ours,
// "$XDG_RUNTIME_DIR/corvane-drive/R:" (folder 0700), whose path holds no
// token. Without the FUSE daemon the GVfs location (dav://...) is opened.
//
// Blocking: runs "net use" (the stand-in beside the program first).
// Thread-safe.

#include <string>
#include <string_view>

#include "error.hpp"

namespace corvane {

// The URI to open for a drive-letter mount point, or why there is none
// ("R: is not mapped", the failure of "net use").
drive_core::Result<std::string> mapped_drive_uri(std::string_view drive_letter);

}  // namespace corvane
