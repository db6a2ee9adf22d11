#pragma once
// The commands that act on the signed-in drive. Each blocks its task
// (HTTP, SQLite, file copies, unmount) and works on its own copy of the
// session's engine, so a sign-out meanwhile does not touch a running one.
// A failure is the engine's error as it came, its kind kept.

#include <optional>
#include <string>
#include <vector>

#include "app.hpp"

namespace corvane {

struct FolderEntry {
  std::string name;
  std::string path;
  bool operator==(const FolderEntry&) const = default;
};

drive_core::Result<void> unmount_drive(App& app);
// One pass of the change feed; publishes on success, notifies "Sync issue"
// with the error's text on any failure. Also the tray's Sync.
drive_core::Result<void> run_sync_now(App& app);
// Records the pin and makes the folder's offline copy, after the one the
// sync loop may be making of the same pin; an unpin meanwhile ends it
// without an error.
drive_core::Result<void> pin_folder(App& app, const std::string& path);
drive_core::Result<void> unpin_folder(App& app, const std::string& path);
// The folders of a drive folder (none: the root): from the service while
// online, else (or when the service fails and the cache has some) from the
// cache.
drive_core::Result<std::vector<FolderEntry>> list_drive_folders(App& app, const std::optional<std::string>& path);

}  // namespace corvane
