/*
 * Builds the page statement's parameters from a cursor, reads the cursor off a page's last record,
 * and decides after each page whether to save that cursor and read on. The run calls page_params
 * before a page and after_page once the page was sent.
 */
#include "slabsmith/page_plan.hpp"

namespace drive_core::slabsmith {

std::vector<sqlserver::Param> page_params(const Cursor& cursor) {
  auto text_or_null = [](const std::optional<std::string>& value) {
    // An absent value is bound as a typed NVarChar NULL, not as empty text, so the statement sees
    // NULL.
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
  std::optional<Cursor> next = next_page_cursor(before, std::move(last));
  // Set whenever next_page_cursor gives none, whatever caused it and however many rows the page
  // held; nothing is saved and the run ends.
  if (!next) return PageEnd{.save = std::nullopt, .next_page = false, .stopped_at_undated = true};
  // With 200 rows on page 48, 48 + 1 < 50 reads on; on page 49 it stops, so a run reads at most 50
  // pages.
  return PageEnd{.save = std::move(next),
                 .next_page = rows >= static_cast<std::size_t>(kPageSize) && page + 1 < kMaxPages,
                 .stopped_at_undated = false};
}

}  // namespace drive_core::slabsmith
