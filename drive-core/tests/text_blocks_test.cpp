// Texts kept in blocks that never move.
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "text_blocks.hpp"

namespace drive_core {
namespace {

// Every kept text reads back as it was given while many more are kept after
// it: texts that fill a block's end, that need a block of their own, and
// empty ones.
TEST(TextBlocks, KeptTextsStayWhereTheyWere) {
  TextBlocks blocks;
  std::vector<std::string> given;
  std::vector<std::string_view> kept;
  for (int i = 0; i < 20'000; ++i) {
    std::string text = std::to_string(i);
    if (i % 5000 == 1) text.assign(TextBlocks::kBlockBytes + 3, static_cast<char>('a' + i % 26));
    if (i % 7 == 0) text.clear();
    kept.push_back(blocks.keep(text));
    given.push_back(std::move(text));
  }
  TextBlocks moved = std::move(blocks);
  for (std::size_t i = 0; i < given.size(); ++i) ASSERT_EQ(kept[i], given[i]) << i;
}

}  // namespace
}  // namespace drive_core
