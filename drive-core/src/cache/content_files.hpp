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

// Replaces `target` with a copy of `source` so that a reader, or a crash,
// sees either the old or the new content, never a torn file: the bytes go to
// a new temporary file (O_EXCL, mode 0600) beside `target`, are flushed to
// disk, and the temporary file is renamed over `target`. On failure the
// temporary file is removed and `target` is untouched. `source` stays.
Result<void> copy_file_replacing(const std::filesystem::path& source,
                                 const std::filesystem::path& target);

// The legacy flat name of a drive path: every "/" written "__"
// ("Jobs/Kitchen/plan.pdf" -> "Jobs__Kitchen__plan.pdf"). None unless the
// name is one plain component of the content folder: not empty, not "." or
// "..", and without "/", "\", ":" or NUL. Without a flat name there is no
// look-up, move or removal under it.
std::optional<std::string> flat_name(std::string_view drive_path);

}  // namespace drive_core::cache
