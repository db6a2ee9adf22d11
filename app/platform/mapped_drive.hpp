#pragma once
// Where the desktop opens a drive-letter mount point ("R:") on Linux, where
// a drive letter is a mapping of the "net" stand-in through GVfs.
//
// The drive's location holds its mount token, and a program's arguments
// are readable by every local user, so the location itself is never opened
// with a command line. With GVfs's FUSE daemon, the drive's folder there is
// reached through a link, "$XDG_RUNTIME_DIR/corvane-drive/R:" (folder 0700),
// whose path holds no token: the stand-in keeps that link with its mapping,
// and it is pointed at the drive here again when it is missing or out of
// date. Without the FUSE daemon only the location remains, for the file
// manager's D-Bus interface (file_manager.hpp).
//
// Blocking: runs "net use" (the stand-in beside the program first).
// Thread-safe.

#include <string>
#include <string_view>

#include "error.hpp"

namespace corvane {

struct MappedDrive {
  std::string uri;
  // True: `uri` is the link's file:// URI, free to open with any handler.
  // False: `uri` is the drive's GVfs location (dav://...), which holds the
  // token.
  bool local_folder = false;
};

// What to open for a drive-letter mount point, or why there is none ("R:
// is not mapped", the failure of "net use").
drive_core::Result<MappedDrive> mapped_drive(std::string_view drive_letter);

}  // namespace corvane
