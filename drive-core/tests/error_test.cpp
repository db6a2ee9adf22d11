// Error chains: kinds, context and the messages, and the propagation macros.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "error.hpp"

namespace drive_core {
namespace {

TEST(Error, ChainKeepsOutermostFirstAndKindAnywhere) {
  Error e = Error::auth_expired().context("list folder").context("refresh");
  EXPECT_EQ(e.message(), "refresh");
  EXPECT_EQ(e.chain(), "refresh: list folder: session expired \u2014 sign in again");
  EXPECT_TRUE(e.has(ErrorKind::AuthExpired));
  EXPECT_FALSE(e.has(ErrorKind::NotFound));
  EXPECT_EQ(e.kind(), ErrorKind::AuthExpired);
  EXPECT_EQ(kind_name(e.kind()), "AuthExpired");

  Error plain("boom");
  EXPECT_EQ(plain.kind(), ErrorKind::Other);
  EXPECT_EQ(Error::not_found().message(), "drive path not found");
}

// A boxed value, or a NotFound error with a context, counting the calls.
int calls = 0;
Result<std::unique_ptr<int>> boxed(int value) {
  ++calls;
  if (value < 0) return std::unexpected(Error(ErrorKind::NotFound, "negative").context("box"));
  return std::make_unique<int>(value);
}

// Two declared in one scope, the second const, both move-only.
Result<int> sum_of_two(int a, int b) {
  DRIVE_TRY_DECLARE(auto first, boxed(a));
  DRIVE_TRY_DECLARE(const std::unique_ptr<int> second, boxed(b));
  return *first + *second;
}

// The assigning form as the body of an unbraced loop (its target is reached
// only on success), and DRIVE_TRY.
Result<int> sum_of_all(const std::vector<int>& values, std::vector<std::unique_ptr<int>>& boxes) {
  for (int value : values) DRIVE_TRY_ASSIGN(boxes.emplace_back(), boxed(value));
  int sum = 0;
  for (const auto& box : boxes) sum += *box;
  DRIVE_TRY(sum > 100 ? Result<void>(fail("too much")) : Result<void>());
  return sum;
}

TEST(Error, TryMacrosPassTheErrorUpUnchangedAndEvaluateOnce) {
  struct Case {
    std::vector<int> values;
    std::optional<int> sum;  // else the error below
    const char* chain;
    ErrorKind kind;
    int calls;
  };
  const Case cases[] = {
      {{1, 2}, 3, "", ErrorKind::Other, 2},
      {{-1, 2}, std::nullopt, "box: negative", ErrorKind::NotFound, 1},
      {{1, -2}, std::nullopt, "box: negative", ErrorKind::NotFound, 2},
  };
  for (const Case& c : cases) {
    calls = 0;
    const Result<int> sum = sum_of_two(c.values[0], c.values[1]);
    EXPECT_EQ(calls, c.calls) << c.values[0] << "," << c.values[1];
    ASSERT_EQ(sum.has_value(), c.sum.has_value()) << c.values[0] << "," << c.values[1];
    if (c.sum) {
      EXPECT_EQ(*sum, *c.sum);
    } else {
      EXPECT_EQ(sum.error().chain(), c.chain);
      EXPECT_EQ(sum.error().kind(), c.kind);
    }
  }
  const struct {
    std::vector<int> values;
    const char* outcome;
    std::size_t boxes;
  } loops[] = {{{1, 2, 3}, "6", 3}, {{1, -2, 3}, "box: negative", 1}, {{100, 2}, "too much", 2}};
  for (const auto& c : loops) {
    std::vector<std::unique_ptr<int>> boxes;
    const Result<int> sum = sum_of_all(c.values, boxes);
    EXPECT_EQ(sum ? std::to_string(*sum) : sum.error().chain(), c.outcome);
    EXPECT_EQ(boxes.size(), c.boxes) << c.outcome;
  }
}

}  // namespace
}  // namespace drive_core
