// Text helpers: UTF-8 repair and counts, ASCII case folding and trims.
#include <cctype>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "text.hpp"

namespace drive_core {
namespace {

TEST(Text, Utf8LossyReplacesEachMaximalSubpart) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xE2\x82", r},  // truncated three-byte sequence: one replacement
      {"\xE2\x82"
       "A",
       r + "A"},
      {"\xC0\xAF", r + r},          // overlong: each byte on its own
      {"\xED\xA0\x80", r + r + r},  // surrogate half
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF4\x90\x80\x80", r + r + r + r},  // beyond U+10FFFF
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

TEST(Text, CountsCharactersAndUtf16Units) {
  EXPECT_EQ(first_chars("h\xC3\xA9llo", 2), "h\xC3\xA9");
  EXPECT_EQ(first_chars("ab", 200), "ab");
  EXPECT_EQ(utf16_length("abc"), 3u);
  EXPECT_EQ(utf16_length("\xC3\xA9\xE6\xA0\xAA"), 2u);  // é 株
  EXPECT_EQ(utf16_length("\xF0\x9F\x98\x80"), 2u);      // outside the BMP
}

TEST(Text, AsciiCaseFoldingTouchesOnlyLetters) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Content-Type", "content-type", true},
      {"THUMBS.DB", "thumbs.db", true},
      {"", "", true},
      {"abc", "abcd", false},
      {"[", "{", false},                // 0x5B and 0x7B differ only in the case bit
      {"@", "`", false},                // likewise 0x40 and 0x60
      {"\xC3\x89", "\xC3\xA9", false},  // É and é: not ASCII, not folded
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ascii_iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(ascii_iequals(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
  EXPECT_EQ(to_ascii_lower("SLAB-\xC3\x89[7]"), "slab-\xC3\x89[7]");
  EXPECT_EQ(to_ascii_upper("slab-\xC3\xA9{7}"), "SLAB-\xC3\xA9{7}");
}

// The ASCII trim takes exactly the C locale's isspace() bytes, and nothing of
// UTF-8: no-break spaces and lone continuation bytes stay.
TEST(Text, AsciiTrimTakesOnlyTheCLocaleSpaces) {
  for (int c = 0; c < 256; ++c) {
    EXPECT_EQ(is_ascii_space(static_cast<char>(c)), std::isspace(c) != 0) << c;
  }
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  net use R: \r\n", "net use R:"},
      {"\x1F"
       "x\x1F",
       "\x1F"
       "x\x1F"},                                   // unit separator: a control, not a space
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // no-break space: not ASCII
      {" \x85 ", "\x85"},                          // NEL's second byte alone
  };
  for (const Case& c : cases) EXPECT_EQ(trim_ascii_space(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace drive_core
