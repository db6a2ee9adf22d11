#pragma once
// Installing a verified release package over the program's own folder.
//
// The package is a gzip-compressed tar archive of the whole install folder:
// plain files and folders only, relative paths without "." or ".."
// components. It is unpacked into a staging folder beside the install folder
// (same file system), every file and folder is flushed to disk, and the two
// folders are then swapped in one atomic exchange (renameat2
// RENAME_EXCHANGE), so that a crash at any point leaves the old install or
// the new one, never a mix. The old files are removed afterwards.
//
// Only a folder that holds the marker file kInstallMarker is ever replaced,
// and only by a package that holds the marker and the program file again:
// a program that runs from a shared folder such as /usr/bin is never
// updated over it.
//
// Blocking; call from a thread that may block. Not safe to run twice at once
// for one folder.

#include <filesystem>
#include <string>
#include <string_view>

#include "error.hpp"

namespace corvane::update {

inline constexpr std::string_view kInstallMarker = ".corvane-drive-install";

struct InstallTarget {
  std::filesystem::path folder;  // replaced whole
  // The program file, relative to the folder; the package must hold it as
  // an executable file.
  std::string program;
};

// Installs the package read from `package_fd` (from offset 0; the offset is
// moved). On failure the install folder is as it was and the staging folder
// is gone. Errors name the cause: an unusable target, an entry the package
// may not hold, a damaged archive, or the file system's error (kind Io).
drive_core::Result<void> install_package(int package_fd, const InstallTarget& target);

// Staging folders left by an install cut short, found beside the folder,
// are removed (errors ignored). install_package() does this first.
void remove_leftover_staging(const std::filesystem::path& folder);

}  // namespace corvane::update
