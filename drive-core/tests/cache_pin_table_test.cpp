// Pins on real SQLite files: their order, what a pin covers and what
// unpinning evicts.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cache_store_fixture.hpp"

namespace drive_core::cache {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

TEST_F(CacheStoreTest, PinningAgainMovesThePinLastAndUnreadableRowsAreSkipped) {
  sql("INSERT INTO pinned_paths VALUES ('a', '2020-01-01 00:00:00'), ('b', '2020-01-02 00:00:00')");
  sql("INSERT INTO pinned_paths VALUES (X'6869', '2020-01-03 00:00:00'), (NULL, '2020-01-04 00:00:00')");
  EXPECT_THAT(store_->list_pins().value(), ElementsAre("a", "b"));

  ASSERT_TRUE(store_->pin("a").has_value());
  EXPECT_THAT(store_->list_pins().value(), ElementsAre("b", "a"));
  EXPECT_EQ(query("SELECT count(*) FROM pinned_paths WHERE path = 'a'")[0][0], "1");
}

TEST_F(CacheStoreTest, APinCoversItselfAndItsLiteralSubtree) {
  for (const char* pin : {"a", "a_b", "p%", "b\\s"}) ASSERT_TRUE(store_->pin(pin).has_value());
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a", true},        {"a/b/c", true},   {"A/x", true},  // the prefix half ignores ASCII case
      {"A", false},       {"ab", false},     {"b", false},     {"", false},
      {"a_b/f", true},    {"axb/f", false},  {"p%/f", true},   {"pq/f", false},
      {"b\\s/f", true},   {"bs/f", false},
  };
  for (const auto& [path, pinned] : cases) {
    EXPECT_EQ(store_->is_pinned(path).value(), pinned) << path;
  }
}

TEST_F(CacheStoreTest, UnpinningEvictsOnlyContentsNoOtherPinCovers) {
  put_node("a", "folder");
  ASSERT_TRUE(store_->pin("a").has_value());
  ASSERT_TRUE(store_->pin("a/b").has_value());
  cache("a/x.pdf", "x");
  cache("a/b/y.pdf", "y");
  fs::path x_file = store_->content_path("a/x.pdf");

  ASSERT_TRUE(store_->unpin("a").has_value());
  EXPECT_THAT(store_->list_pins().value(), ElementsAre("a/b"));
  EXPECT_EQ(store_->cached_etag("a/x.pdf").value(), std::nullopt);
  EXPECT_FALSE(fs::exists(x_file));
  EXPECT_FALSE(fs::exists(x_file.parent_path()));
  EXPECT_EQ(store_->cached_etag("a/b/y.pdf").value(), "e");
  EXPECT_TRUE(store_->has_content("a/b/y.pdf"));
  EXPECT_TRUE(store_->get_node("a").value().has_value());  // the tree is untouched

  ASSERT_TRUE(store_->pin("a").has_value());
  ASSERT_TRUE(store_->unpin("a/b").has_value());
  EXPECT_EQ(store_->cached_etag("a/b/y.pdf").value(), "e");
  EXPECT_TRUE(store_->has_content("a/b/y.pdf"));
}

}  // namespace
}  // namespace drive_core::cache
