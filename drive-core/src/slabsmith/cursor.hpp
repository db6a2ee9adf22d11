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

// Whether the page query can start after the cursor: "changed_at" absent or
// a date or time as SQL Server writes it in style 126 ("2024-01-31" of a
// date column, "2024-01-31T08:15:00" with up to 7 digits of fraction), and
// "slab_id" absent or GUID text. Any other value makes SQL Server refuse
// the page query, on every run.
bool is_usable(const Cursor& cursor);

// The cursor after a page whose last slab gives `after`; none when the next
// page would not move on from `before`: the slab has no change time (a NULL
// ValidFrom, after which the page query starts from the oldest slab again)
// or the cursor did not change. The run then ends there.
std::optional<Cursor> next_page_cursor(const Cursor& before, Cursor after);

// {"changed_at":…,"slab_id":…}: compact, each a string or null, no line
// break at the end.
std::string encode_cursor(const Cursor& cursor);

// Reads a state file's text. Both keys optional (null or missing is
// absent), other keys ignored; a repeated key, a value that is not a string
// or null, or text that is not one JSON object fails (kind Json).
Result<Cursor> decode_cursor(std::string_view text);

// The stored cursor; both fields absent when the file is missing,
// unreadable or invalid, or holds a cursor that is not usable (every slab is
// sent again). Nothing is logged.
Cursor load_cursor(const std::optional<std::filesystem::path>& path);
// Replaces the file with the cursor (write_state_file).
Result<void> save_cursor(const std::optional<std::filesystem::path>& path, const Cursor& cursor);

}  // namespace drive_core::slabsmith
