#pragma once
// File helpers of the offline cache's content folder, used by CacheStore.
// Blocking; thread-safe; they take no lock. Errors have kind Io.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "error.hpp"

namespace drive_core::cache {

// An Error of kind Io for a file-system error code (an errno value).
Error io_error(const std::error_code& ec);

// Removes the temporary copies that a process killed while storing content
// left in the content folder and its two-digit folders; copies still being
// written are left alone (see fs_util::remove_orphans).
void remove_orphan_copies(const std::filesystem::path& content_dir);

// The legacy flat name of a drive path: every "/" written "__"
// ("Jobs/Kitchen/plan.pdf" -> "Jobs__Kitchen__plan.pdf"). None unless the
// name is one plain component of the content folder (plain_name.hpp).
// Without a flat name there is no look-up, move or removal under it.
std::optional<std::string> flat_name(std::string_view drive_path);

}  // namespace drive_core::cache
