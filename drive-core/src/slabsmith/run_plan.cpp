/*
 * Builds the page statement's parameters from a cursor, reads the cursor off a page's last record,
 * and decides after each page whether to save that cursor, read on, or end the run and why. The
 * run calls page_params before a page and after_page once it was sent.
 */
#include "slabsmith/run_plan.hpp"

namespace drive_core::slabsmith {

std::vector<sqlserver::Param> page_params(const Cursor& cursor) {
  auto text_or_null = [](const std::optional<std::string>& value) {
    return value ? sqlserver::Param::nvarchar(*value) : sqlserver::Param::null(sqlserver::Param::Type::NVarChar);
  };
  return {sqlserver::Param::int32(kPageSize), text_or_null(cursor.changed_at), text_or_null(cursor.slab_id)};
}

Cursor cursor_of(const connectors::FlatRecord& last) {
  auto text_of = [&last](std::string_view key) -> std::optional<std::string> {
    const std::string* text = last.text(key);
    return text ? std::optional<std::string>(*text) : std::nullopt;
  };
  return Cursor{text_of("changed_at"), text_of("slab_id")};
}

PageEnd after_page(const Cursor& before, Cursor last, std::size_t rows, int page) {
  // Both facts are taken before `last` is moved into next_page_cursor, which makes it unreadable
  // here.
  const bool full = rows >= static_cast<std::size_t>(kPageSize);
  const bool undated = !last.changed_at;
  std::optional<Cursor> next = next_page_cursor(before, std::move(last));
  if (!next) {
    // A short page held every slab that was left: nothing stays unsent.
    const RunStop stop = !full ? RunStop::None : undated ? RunStop::Undated : RunStop::NotMoving;
    return PageEnd{.save = std::nullopt, .next_page = false, .stop = stop};
  }
  // Page 48 with 200 rows reads on; page 49 does not, since 50 < 50 fails.
  return PageEnd{.save = std::move(next), .next_page = full && page + 1 < kMaxPages, .stop = RunStop::None};
}

}  // namespace drive_core::slabsmith
