#pragma once
// The connectors' state files in the per-user data folder, and the
// SlabSmith cursor kept in one of them.
//
// A state file belongs to one company: its name carries the company id,
// which must therefore be one plain file-name component. Files are replaced
// whole through a temporary file, so a crash leaves the old or the new
// cursor, never a torn one. Blocking; thread-safe for different files.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "paths.hpp"

namespace drive_core::slabsmith {

// "{data folder}/{prefix}-{company id}.json"; none when the company id is
// not a plain component (such a company has no state file: loading gives
// the empty state, saving fails).
std::optional<std::filesystem::path> state_file_path(const Paths& paths, std::string_view prefix,
                                                     std::string_view company_id);

// Creates the file's folder and its parents, then replaces the file with the
// bytes. Errors: the file system's own message, kind Io, no context.
Result<void> write_state_file(const std::optional<std::filesystem::path>& path, std::string_view bytes);

// The whole file, or none when there is no path or it cannot be read.
std::optional<std::string> read_state_file(const std::optional<std::filesystem::path>& path);

// Where the last run stopped: the "changed_at" and "slab_id" of the last
// slab of the last page sent. Both absent: start with the oldest slab.
struct Cursor {
  std::optional<std::string> changed_at;
  std::optional<std::string> slab_id;
  bool operator==(const Cursor&) const = default;
};

// {"changed_at":…,"slab_id":…}: compact, each a string or null, no line
// break at the end.
std::string encode_cursor(const Cursor& cursor);

// Reads a state file's text. Both keys optional (null or missing is
// absent), other keys ignored; a repeated key, a value that is not a string
// or null, or text that is not one JSON object fails (kind Json).
Result<Cursor> decode_cursor(std::string_view text);

// The stored cursor; both fields absent when the file is missing,
// unreadable or invalid. Nothing is logged.
Cursor load_cursor(const std::optional<std::filesystem::path>& path);
// Replaces the file with the cursor (write_state_file).
Result<void> save_cursor(const std::optional<std::filesystem::path>& path, const Cursor& cursor);

}  // namespace drive_core::slabsmith
