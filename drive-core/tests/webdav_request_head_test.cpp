// Look-ups over a request head: the first matching header line, the
// Content-Length number, Unicode white space and the request method.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "webdav/request_head.hpp"

namespace drive_core::webdav {
namespace {

// header_value matches names without regard to case and returns the first match. The name must
// start the line and be followed directly by a colon. The value is trimmed of ASCII and Unicode
// white space, but a zero-width space is kept, and any further colons stay in the value. The
// search never looks at the request line and stops at the first blank line.
TEST(HeaderValue, FirstMatchingLineTrimmed) {
  const std::string head =
      "GET /a:b HTTP/1.1\r\n"
      "Host: a\r\n"
      "depth:  1 \r\n"
      "X-Dup: first\r\n"
      "X-DUP: second\r\n"
      "Space : no\r\n"
      " Lead: no\r\n"
      "NoColon\r\n"
      "Empty:\r\n"
      "Uni: \xC2\xA0v \xE3\x80\x80\r\n"
      "Zwsp: \xE2\x80\x8Bv\r\n"
      "Col: a: b\r\n"
      "\r\n"
      "After: blank\r\n";
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"Depth", "1"},
      {"DEPTH", "1"},
      {"x-dup", "first"},
      {"Space", std::nullopt},
      {"Lead", std::nullopt},
      {"NoColon", std::nullopt},
      {"Empty", ""},
      {"Uni", "v"},
      {"Zwsp", "\xE2\x80\x8Bv"},  // zero-width space is not white space
      {"Col", "a: b"},
      {"After", std::nullopt},
      {"GET /a", std::nullopt},  // the request line is never a header
      {"Hos", std::nullopt},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(header_value(head, name), want) << name;

  // Lines ended by a bare LF are accepted too. The empty line still ends the head, so B is never
  // reached.
  const std::string lf_only = "GET / HTTP/1.1\nA: 1\n\nB: 2\n";
  EXPECT_EQ(header_value(lf_only, "A"), "1");
  EXPECT_EQ(header_value(lf_only, "B"), std::nullopt);
  // A head with only a request line has no headers at all.
  EXPECT_EQ(header_value("GET / HTTP/1.1", "A"), std::nullopt);
}

// content_length takes one optional leading plus and surrounding white space, then decimal digits
// only, and the number must fit in 64 bits. Anything else gives nothing, the same as a missing
// header.
TEST(HeaderValue, ContentLengthIsAPlainDecimal) {
  const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
      {"5", 5},
      {"+5", 5},
      {" 007 ", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"abc", std::nullopt},
      {"-1", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"", std::nullopt},
      {"1 2", std::nullopt},
      {"0x10", std::nullopt},
      {"++1", std::nullopt},
  };
  for (const auto& [value, want] : cases) {
    EXPECT_EQ(content_length("PUT / HTTP/1.1\r\nContent-Length: " + value + "\r\n\r\n"), want) << value;
  }
  EXPECT_EQ(content_length("PUT / HTTP/1.1\r\n\r\n"), std::nullopt);
}

// trim_white_space strips ASCII and multi-byte Unicode white space from both ends and leaves inner
// blanks in place. Bytes that are not valid UTF-8 are kept as they are, never taken as white
// space. An all-blank string becomes empty.
TEST(HeaderValue, UnicodeWhiteSpaceAndMethod) {
  const std::pair<std::string, std::string> trims[] = {
      {"\t a \r\n", "a"},
      {"\xE2\x80\x80x y\xE2\x80\xAF", "x y"},
      {"\xC2\x85x\xC2\xA0", "x"},
      {"\xE1\x9A\x80\xE2\x81\x9F\xE2\x80\xA8x\xE2\x80\xA9", "x"},
      {"\xFF x \xFF", "\xFF x \xFF"},
      {"\xA0x", "\xA0x"},  // a lone continuation byte is not U+00A0
      {"   ", ""},
      {"", ""},
  };
  for (const auto& [in, want] : trims) EXPECT_EQ(trim_white_space(in), want) << in;

  // request_method returns the first word after leading white space, ended by any white space
  // including Unicode. Its case is kept. An empty first line or empty input counts as GET.
  const std::pair<std::string, std::string> methods[] = {
      {"PUT /a HTTP/1.1\r\n\r\n", "PUT"}, {" \tPUT  /a\r\n", "PUT"},
      {"MKCOL\xC2\xA0/x\r\n", "MKCOL"},   {"put /a\r\n", "put"},
      {"\r\nPUT /a\r\n", "GET"},          {"", "GET"},
  };
  for (const auto& [head, want] : methods) EXPECT_EQ(request_method(head), want) << head;
}

}  // namespace
}  // namespace drive_core::webdav
