#pragma once
// The SlabSmith state file's content: where the last run stopped. The file
// itself is a connector state file (connectors/state_file.hpp),
// "slabsmith-{company}.json". Pure, but for load and save.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace drive_core::slabsmith {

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
