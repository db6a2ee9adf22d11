#pragma once
// What the platform's WebDAV client, the one "net use" maps the drive
// with, needs of the loopback server. One implementation per platform
// (redirector_linux.cpp: GVfs); pure, thread-safe.

#include "webdav/above_mount.hpp"

namespace drive_core::mount {

// How the folders above the mount prefix answer a PROPFIND, so that the
// mapped location shows the drive's own folder.
webdav::FoldersAboveMount redirector_folders_above_mount();

}  // namespace drive_core::mount
