#pragma once
// File helpers of the offline cache's content folder, used by CacheStore.
// Blocking; thread-safe; they take no lock. Errors have kind Io.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include "error.hpp"

namespace drive_core::cache {

// An Error of kind Io for a file-system error code (an errno value).
Error io_error(const std::error_code& ec);

// Removes the temporary copies that a process killed while storing content
// left in the content folder and its two-digit folders; copies still being
// written are left alone (see fs_util::remove_orphans).
void remove_orphan_copies(const std::filesystem::path& content_dir);

// The name of a drive path's content file in the content folder: the
// path's SHA-256 in hex, in the folder of its first two digits
// ("3f/3f9a…").
std::string hashed_name(std::string_view drive_path);

// True when `name` in the content folder's two-digit folder `folder` is a
// content file under its hashed name that `recorded` (the file names of
// every stored row's content file: the SHA-256 in hex of its path) lacks. A content file is served by its name alone,
// so one whose row is gone would be served as current for a path that no pin keeps current: a crash between the commit
// that removes rows and the unlinks of their files leaves such files, as does an unlink that failed or a recording
// whose transaction failed. Flat names and temporary copies are never such files.
bool is_unrecorded_content(std::string_view folder, std::string_view name,
                           const std::unordered_set<std::string>& recorded);

// The legacy flat name of a drive path: every "/" written "__"
// ("Jobs/Kitchen/plan.pdf" -> "Jobs__Kitchen__plan.pdf"). None unless the
// name is one plain component of the content folder (plain_name.hpp).
// Without a flat name there is no look-up, move or removal under it.
std::optional<std::string> flat_name(std::string_view drive_path);

}  // namespace drive_core::cache
