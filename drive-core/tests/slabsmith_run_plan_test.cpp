// The rules of a SlabSmith run (slabsmith/run_plan.hpp): the page
// statement's parameters, where a page ends, and what follows a page that
// was sent.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connectors/flat_record.hpp"
#include "connectors/sql_cell.hpp"
#include "slabsmith/counts.hpp"
#include "slabsmith/cursor.hpp"
#include "slabsmith/run_plan.hpp"
#include "slabsmith/slab_record.hpp"
#include "sqlserver/client.hpp"

namespace drive_core::slabsmith {
namespace {

using connectors::Cell;
using connectors::FlatRecord;
using connectors::Null;

// What follows a page that was sent: the cursor saved when it moves on, the
// next page read after a full one, and never more than 50 pages a run.
TEST(SlabSmithRunPlan, AfterAPageWasSent) {
  const Cursor start{};
  const Cursor dated{"2024-01-02T03:04:05", "0000000a-aaaa-bbbb-cccc-dddddddddddd"};
  const Cursor later{"2024-01-02T03:04:06", "0000000b-aaaa-bbbb-cccc-dddddddddddd"};
  const Cursor undated{std::nullopt, "0000000b-aaaa-bbbb-cccc-dddddddddddd"};
  struct Case {
    const char* what;
    Cursor before;
    Cursor last;
    std::size_t rows;
    int page;
    PageEnd end;
  } cases[] = {
      {"full first page", start, dated, 200, 0, {dated, true, RunStop::None}},
      {"short page", start, dated, 199, 0, {dated, false, RunStop::None}},
      {"one slab", dated, later, 1, 7, {later, false, RunStop::None}},
      {"full 49th page", dated, later, 200, 48, {later, true, RunStop::None}},
      {"full 50th page", dated, later, 200, 49, {later, false, RunStop::None}},
      {"slabs without a change time", start, undated, 200, 0, {std::nullopt, false, RunStop::Undated}},
      {"a page that repeats the cursor", dated, dated, 200, 3, {std::nullopt, false, RunStop::NotMoving}},
      // A short page held every slab that was left: none stayed unsent.
      {"a short page without a change time", start, undated, 3, 0, {std::nullopt, false, RunStop::None}},
      {"a short page that repeats the cursor", dated, dated, 199, 3, {std::nullopt, false, RunStop::None}},
  };
  for (const Case& c : cases) EXPECT_EQ(after_page(c.before, c.last, c.rows, c.page), c.end) << c.what;
}

TEST(SlabSmithRunPlan, ParametersAndTheLastSlabsCursor) {
  struct Case {
    Cursor cursor;
    std::optional<std::string> changed_at;  // none: NULL
    std::optional<std::string> slab_id;
  } cases[] = {
      {Cursor{}, std::nullopt, std::nullopt},
      {Cursor{"2024-01-02T03:04:05", std::nullopt}, "2024-01-02T03:04:05", std::nullopt},
      {Cursor{"t", "s"}, "t", "s"},
  };
  for (const Case& c : cases) {
    const auto params = page_params(c.cursor);
    ASSERT_EQ(params.size(), 3u);
    EXPECT_EQ(params[0].type(), sqlserver::Param::Type::Int32);
    EXPECT_EQ(params[0].integer(), 200);
    for (std::size_t i : {1u, 2u}) {
      const std::optional<std::string>& want = i == 1 ? c.changed_at : c.slab_id;
      EXPECT_EQ(params[i].type(), sqlserver::Param::Type::NVarChar);
      EXPECT_EQ(params[i].is_null(), !want.has_value());
      if (want) {
        EXPECT_EQ(params[i].text(), *want);
      }
    }
  }
  // Only texts make the cursor: a NULL or a number stands for none.
  std::vector<Cell> row(27, Null{});  // a page row, NULL but its SlabID
  row[0] = std::string("0000000a-aaaa-bbbb-cccc-dddddddddddd");
  FlatRecord last = slab_row_to_json(row);
  EXPECT_EQ(cursor_of(last), (Cursor{std::nullopt, "0000000a-aaaa-bbbb-cccc-dddddddddddd"}));
  FlatRecord other;
  other.set("changed_at", std::string("2024-01-02T03:04:05"));
  other.set("slab_id", 7.0);
  EXPECT_EQ(cursor_of(other), (Cursor{"2024-01-02T03:04:05", std::nullopt}));
}

}  // namespace
}  // namespace drive_core::slabsmith
