#pragma once
// The rules of a SlabSmith run that need no I/O: what the page statement
// is asked for, and what the run does once a page was sent and its photos
// uploaded (save the cursor? read another page?). The run
// (slabsmith/connector.cpp) carries the decisions out; the rules all three
// connectors share are connectors/run_plan.hpp. Pure functions; thread-safe.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "connectors/flat_record.hpp"
#include "slabsmith/counts.hpp"
#include "slabsmith/cursor.hpp"
#include "sqlserver/client.hpp"

namespace drive_core::slabsmith {

inline constexpr std::int32_t kPageSize = 200;
inline constexpr int kMaxPages = 50;

// The page statement's parameters after `cursor`: the page size, then
// "changed_at" and "slab_id" as Unicode text, each NULL when absent.
std::vector<sqlserver::Param> page_params(const Cursor& cursor);

// Where a page ends: the "changed_at" and "slab_id" texts of its last
// record, each absent when the record holds no text there.
Cursor cursor_of(const connectors::FlatRecord& last);

// What follows a page that was sent whole (its photos included).
struct PageEnd {
  std::optional<Cursor> save;    // the cursor to save; none leaves the file as it is
  bool next_page = false;        // read the next page
  RunStop stop = RunStop::None;  // slabs after this page were left unsent, and why
  bool operator==(const PageEnd&) const = default;
};

// The page was read after `before`, held `rows` rows (1 to kPageSize) and
// was page `page` of the run, counted from 0; `last` is the cursor of its
// last slab. A page that moves the cursor on saves it; the run reads on
// after a full page unless that was page kMaxPages. A page that cannot move
// it on (next_page_cursor) saves nothing and ends the run, so each slab
// goes once per run; only a full one leaves slabs unsent, and says why.
PageEnd after_page(const Cursor& before, Cursor last, std::size_t rows, int page);

}  // namespace drive_core::slabsmith
