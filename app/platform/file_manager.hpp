#pragma once
// Shows a folder in the desktop's file manager through its D-Bus interface
// (org.freedesktop.FileManager1.ShowFolders on the session bus), so the
// folder's address travels over the bus and never stands on a command line,
// where every local user can read it. The file manager is started by the
// bus when it does not run yet.
//
// Blocking: waits for the file manager's answer (10 seconds at most). Any
// thread.

#include <string>

#include "error.hpp"

namespace corvane {

// Errors: the bus's or the file manager's text ("The name
// org.freedesktop.FileManager1 was not provided by any .service files").
drive_core::Result<void> show_in_file_manager(const std::string& uri);

}  // namespace corvane
