// The index of texts by the numbers first given for them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "text_index.hpp"

namespace drive_core {
namespace {

// The index answers as a map from text to the first number given for it
// does, through growth, with texts that share their hash's low bits, and
// while the storage it numbers moves.
TEST(TextIndex, AnswersAsAMapOfFirstNumbersDoes) {
  std::vector<std::string> texts;  // grows, so its strings move
  const auto text_of = [&texts](std::uint32_t n) { return std::string_view(texts[n]); };
  TextIndex index;
  std::unordered_map<std::string, std::uint32_t> expected;
  EXPECT_EQ(index.find("absent", text_of), std::nullopt);
  // Short texts live inside their strings and move with them; repeats come
  // back with the number first given.
  std::vector<std::string> inputs = {"", "a", "b", "", "a"};
  for (int i = 0; i < 5000; ++i)
    inputs.push_back(std::to_string(i % 3000) + (i % 7 == 0 ? "/long enough to leave SSO" : ""));
  for (const std::string& text : inputs) {
    const auto number = static_cast<std::uint32_t>(texts.size());
    texts.push_back(text);
    const std::optional<std::uint32_t> before = index.insert(text, number, text_of);
    auto [at, added] = expected.try_emplace(text, number);
    EXPECT_EQ(before, added ? std::nullopt : std::optional(at->second)) << text;
  }
  EXPECT_EQ(index.size(), expected.size());
  for (const auto& [text, number] : expected) EXPECT_EQ(index.find(text, text_of), number) << text;
  for (const char* absent : {"x", "3000", "0/long enough", "a "}) EXPECT_EQ(index.find(absent, text_of), std::nullopt);
  // Reserving keeps every answer.
  index.reserve(100'000);
  for (const auto& [text, number] : expected) EXPECT_EQ(index.find(text, text_of), number) << text;
}

}  // namespace
}  // namespace drive_core
