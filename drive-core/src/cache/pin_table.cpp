// Pins and the forgetting of stored contents that no pin covers.
#include "cache/pin_table.hpp"

#include "cache/sql_steps.hpp"

namespace drive_core::cache {

namespace {

// A pin is escaped the way like_prefix_pattern() escapes a path before it is
// used as a pattern, so "_" and "%" in a pin match only themselves.
constexpr std::string_view kIsPinned =
    "SELECT 1 FROM pinned_paths WHERE ?1 = path OR ?1 LIKE "
    "replace(replace(replace(path, '\\', '\\\\'), '%', '\\%'), '_', '\\_') || '/%' ESCAPE '\\' LIMIT 1";

// Pin `pin` covers `path` when they are equal or the path lies under the pin,
// byte for byte.
bool covers(std::string_view pin, std::string_view path) {
  if (path == pin) return true;
  return path.size() > pin.size() && path.starts_with(pin) && path[pin.size()] == '/';
}

}  // namespace

Result<void> PinTable::pin(std::string_view folder_path) {
  const auto lock = connection_.lock();
  DRIVE_TRY_DECLARE(
      auto stmt,
      connection_.prepare("INSERT OR REPLACE INTO pinned_paths (path, pinned_at) VALUES (?1, datetime('now'))"));
  DRIVE_TRY(stmt.bind_text(1, folder_path));
  return stmt.run();
}

Result<std::vector<std::string>> PinTable::unpin_rows(std::string_view folder_path) {
  const auto lock = connection_.lock();
  // The pin and the rows it alone kept go together: a failure leaves the
  // pin and every stored content in place, never a pin gone with its
  // contents half forgotten.
  return connection_.all_or_nothing([&]() -> Result<std::vector<std::string>> {
    DRIVE_TRY_DECLARE(auto stmt, connection_.prepare("DELETE FROM pinned_paths WHERE path = ?1"));
    DRIVE_TRY(stmt.bind_text(1, folder_path));
    DRIVE_TRY(stmt.run());
    return forget_uncovered(folder_path);
  });
}

Result<std::vector<std::string>> PinTable::evict_uncovered_rows(std::string_view folder_path) {
  const auto lock = connection_.lock();
  return connection_.all_or_nothing([&] { return forget_uncovered(folder_path); });
}

Result<std::vector<std::string>> PinTable::forget_uncovered(std::string_view folder_path) {
  std::vector<std::string> stored;
  {
    auto [exact, pattern] = like_prefix_pattern(folder_path);
    DRIVE_TRY_DECLARE(auto stmt, connection_.prepare(kSelectSubtreeContents));
    DRIVE_TRY(stmt.bind_text(1, exact));
    DRIVE_TRY(stmt.bind_text(2, pattern));
    DRIVE_TRY_ASSIGN(stored, select_texts(stmt));
  }
  std::vector<std::string> pins;
  {
    DRIVE_TRY_DECLARE(auto stmt, connection_.prepare("SELECT path FROM pinned_paths"));
    DRIVE_TRY_ASSIGN(pins, select_texts(stmt));
  }
  std::vector<std::string> evict;
  for (std::string& path : stored) {
    bool covered = false;
    for (const std::string& pin : pins) covered = covered || covers(pin, path);
    if (!covered) evict.push_back(std::move(path));
  }
  if (!evict.empty()) {
    DRIVE_TRY_DECLARE(auto stmt, connection_.prepare("DELETE FROM cached_files WHERE path = ?1"));
    for (const std::string& path : evict) {
      DRIVE_TRY(stmt.bind_text(1, path));
      DRIVE_TRY(stmt.run());
      stmt.reset();
    }
  }
  return evict;
}

Result<std::vector<std::string>> PinTable::list_pins() {
  const auto lock = connection_.lock();
  DRIVE_TRY_DECLARE(auto stmt, connection_.prepare("SELECT path FROM pinned_paths ORDER BY pinned_at"));
  // Best effort by design: unreadable rows are skipped and a failing step
  // ends the list with what was read.
  std::vector<std::string> pins;
  for (;;) {
    auto row = stmt.step();
    if (!row || !*row) break;
    if (auto text = stmt.column_text(0)) pins.push_back(std::move(*text));
  }
  return pins;
}

Result<bool> PinTable::is_pinned(std::string_view path) {
  const auto lock = connection_.lock();
  DRIVE_TRY_DECLARE(auto stmt, connection_.prepare(kIsPinned));
  DRIVE_TRY(stmt.bind_text(1, path));
  return stmt.step();
}

}  // namespace drive_core::cache
