// The strict JSON reader: what it accepts, what it keeps, where it points.
#include <gtest/gtest.h>

#include "json/plain.hpp"
#include "json/strict.hpp"

namespace drive_core::json {
namespace {

TEST(StrictJson, AcceptsOneValueWithJsonWhiteSpaceOnly) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"{}", true},
      {" \t\r\n{\"a\":1} \t\r\n", true},
      {"[1,2]", true},
      {"\"x\"", true},
      {"{} x", false},            // trailing text
      {"{}{}", false},            // two values
      {"{}\f", false},            // form feed is not JSON white space
      {"\xEF\xBB\xBF{}", false},  // byte-order mark
      {"", false},
      {"{\"a\":1,}", false},  // trailing comma
      {"// c\n{}", false},    // comments
      {"{'a':1}", false},
      {"[01]", false},      // leading zero
      {"\"\xFF\"", false},  // malformed UTF-8 inside a string
      {"NaN", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_strict(c.text).has_value(), c.ok) << c.text;
  }
}

TEST(StrictJson, KeepsNumberKindsAsWritten) {
  struct Case {
    std::string text;
    Value::Kind kind;
    std::int64_t integer;
  };
  const Case cases[] = {
      {"0", Value::Kind::Integer, 0},
      {"-5", Value::Kind::Integer, -5},
      {"9223372036854775807", Value::Kind::Integer, INT64_MAX},
      {"-9223372036854775808", Value::Kind::Integer, INT64_MIN},
      {"9223372036854775808", Value::Kind::Number, 0},
      {"18446744073709551616", Value::Kind::Number, 0},
      {"12.0", Value::Kind::Number, 0},
      {"1e3", Value::Kind::Number, 0},
  };
  for (const Case& c : cases) {
    auto v = parse_strict(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(v->kind, c.kind) << c.text;
    if (c.kind == Value::Kind::Integer) {
      EXPECT_EQ(v->integer, c.integer);
    }
  }
  EXPECT_EQ(parse_strict("12.0")->text, "12.0");
}

TEST(StrictJson, KeepsRepeatedKeysInOrder) {
  auto v = parse_strict(R"({"a":1,"b":{"c":[true,null]},"a":"two"})");
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->members.size(), 3u);
  EXPECT_EQ(v->members[0].key, "a");
  EXPECT_EQ(v->members[2].key, "a");
  EXPECT_EQ(v->members[2].value.text, "two");
  EXPECT_EQ(v->members[1].value.members[0].value.items.size(), 2u);
  // A general value keeps the last of a repeated key.
  EXPECT_EQ(to_general(*v)["a"], "two");
}

TEST(StrictJson, DeepNestingNeitherOverflowsNorLosesDepth) {
  const int depth = 200000;
  std::string text(depth, '[');
  text += std::string(depth, ']');
  auto v = parse_strict(text);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(nesting_depth(*v), static_cast<std::size_t>(depth));
}  // the value is destroyed here without recursion

TEST(StrictJson, ErrorsNameLineAndColumn) {
  auto v = parse_strict("{\n  \"a\": x}");
  ASSERT_FALSE(v.has_value());
  EXPECT_NE(v.error().message().find("line 2"), std::string::npos) << v.error().message();
  EXPECT_EQ(v.error().kind(), ErrorKind::Json);

  EXPECT_EQ(locate("ab\ncd", 4).line, 2u);
  EXPECT_EQ(locate("ab\ncd", 4).column, 2u);
}

// The quick reader takes a text only where its value is the strict
// reader's; anything else is left to the strict reader.
TEST(PlainJson, ReadsWhatTheStrictReaderReadsOrLeavesItToIt) {
  struct Case {
    std::string text;
    bool plain;  // read by the quick reader
  };
  const Case cases[] = {
      {R"({"success":true,"data":{"nodes":[{"name":"a","size":12,"etag":null}],"has_more":false}})", true},
      {" \t\r\n[ 1 , -2 ,0, -0, 999999999999999999 ] \n", true},
      {R"({"k":1,"k":2})", true},  // repeats kept in order
      {R"({"name":"Küche – plan"})", true},
      {"[[],{},[{}]]", true},
      {"1000000000000000000", false},  // 19 digits: the strict reader's
      {"-9223372036854775808", false},
      {"18446744073709551616", false},
      {"1.5", false},
      {"1e3", false},
      {R"("a\"b")", false},  // escapes
      {R"("\u00e9")", false},
      {"[01]", false},
      {"[-]", false},
      {"[1,]", false},
      {R"({"a":1,})", false},
      {R"({"a" 1})", false},
      {"{} x", false},
      {"{}{}", false},
      {"\xEF\xBB\xBF{}", false},
      {"", false},
      {"tru", false},
      {"[truex]", false},
      {"nul", false},
      {"\"a\x01z\"", false},    // a control character
      {"\"a\xC3z\"", false},    // malformed UTF-8 in a string
      {"[1,\xC3\xA9]", false},  // a byte above ASCII outside a string
      {"[\"open", false},
      {"{\"a\":[1,2}", false},
      {"[1]]", false},
  };
  for (const Case& c : cases) {
    const std::optional<Value> plain = parse_plain(c.text);
    EXPECT_EQ(plain.has_value(), c.plain) << c.text;
    if (!plain) continue;
    const Result<Value> strict = parse_strict(c.text);
    ASSERT_TRUE(strict.has_value()) << c.text;
    EXPECT_TRUE(same_value(*plain, *strict)) << c.text;
  }
}

TEST(PlainJson, SameValueComparesKindsContentsAndOrder) {
  const auto read = [](std::string_view text) { return parse_strict(text).value(); };
  EXPECT_TRUE(same_value(read(R"({"a":[1,"x",null]})"), read(R"( { "a" : [ 1 , "x" , null ] } )")));
  EXPECT_FALSE(same_value(read(R"({"a":1,"b":2})"), read(R"({"b":2,"a":1})")));
  EXPECT_FALSE(same_value(read("[1]"), read("[1.0]")));
  EXPECT_FALSE(same_value(read("[1]"), read("[1,1]")));
  EXPECT_FALSE(same_value(read(R"({"a":"1"})"), read(R"({"a":1})")));
  EXPECT_FALSE(same_value(read("[true]"), read("[false]")));
}

}  // namespace
}  // namespace drive_core::json
