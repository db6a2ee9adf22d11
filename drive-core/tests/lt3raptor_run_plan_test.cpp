// The rules of an LT3Raptor run (lt3raptor/run_plan.hpp): where the cursor
// starts and ends, the ids a "sync" reply links, and which files go up.
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lt3raptor/run_plan.hpp"

namespace drive_core::lt3raptor {
namespace {

using nlohmann::json;

constexpr std::int64_t kNow = 1'700'000'000;  // Unix seconds
const std::int64_t kStart = initial_cursor(kNow);

TEST(Lt3Cursor, StartAndEnd) {
  const std::int64_t now = kNow;
  const std::int64_t now_ticks = kStart + 90LL * 864'000'000'000;
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(kStart, 638'278'208'000'000'000);
  EXPECT_EQ(start_cursor(0, now), kStart);
  EXPECT_EQ(start_cursor(kStart + 7, now), kStart + 7);
  EXPECT_EQ(start_cursor(now_ticks, now), now_ticks);
  EXPECT_EQ(start_cursor(now_ticks + 1, now), kStart);
  EXPECT_EQ(start_cursor(max, now), kStart);
  EXPECT_EQ(end_cursor(kStart, kStart + 9, now), kStart + 9);
  EXPECT_EQ(end_cursor(kStart + 9, kStart, now), kStart + 9);
  EXPECT_EQ(end_cursor(kStart, max, now), now_ticks);
}

// What a batch's reply tells the run, and which files go up.
TEST(Lt3RunPlan, LinkedIdsAndFiles) {
  struct MatchedCase {
    json reply;
    std::vector<std::string> ids;
  } matched_cases[] = {
      {{{"matched", {{{"id", "a"}}, {{"id", 1}}, "b", {{"id", "a"}}, json::object(), {{"id", ""}}}}}, {"a", "a", ""}},
      {{{"matched", {{"id", "a"}}}}, {}},
      {{{"matched", "a"}}, {}},
      {json::object(), {}},
      {json(nullptr), {}},
      {json::array({{{"id", "a"}}}), {}},
  };
  for (const MatchedCase& c : matched_cases) EXPECT_EQ(matched_ids(c.reply), c.ids) << c.reply.dump();

  const std::map<std::string, std::string> sent = {{"page:p1", "aa"}, {"photo:d1", "bb"}};
  EXPECT_FALSE(needs_upload(sent, "page:p1", "aa"));
  EXPECT_TRUE(needs_upload(sent, "page:p1", "bb"));
  EXPECT_TRUE(needs_upload(sent, "page:p2", "aa"));
  EXPECT_TRUE(needs_upload({}, "photo:d1", "bb"));
}

}  // namespace
}  // namespace drive_core::lt3raptor
