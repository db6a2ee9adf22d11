// The URL reader's two ways of reading: as a browser reads the API base URL
// (hosts parsed and serialised, other schemes by shape), and as the WebDAV
// server reads a Destination (any scheme's path, hosts checked for shape).
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "url/url.hpp"

namespace drive_core::url {
namespace {

constexpr ReadOptions kTarget{.hosts = Hosts::AsWritten, .other_schemes = OtherSchemes::Read};

std::string show(const std::optional<Url>& u) {
  if (!u) return "nothing";
  return u->scheme + " | " + u->userinfo + " | " + u->host + " | " + (u->port ? std::to_string(*u->port) : "-") +
         " | " + u->path + (u->has_query ? " ?" : "") + (u->has_fragment ? " #" : "");
}

TEST(ReadUrl, TheTwoReadingsDifferOnlyWhereTheirCallersNeed) {
  struct Case {
    std::string input;
    std::string browser;  // show(read_url(input))
    std::string target;   // show(read_url(input, kTarget))
  };
  const Case cases[] = {
      // The same in both.
      {"  HTTP://h/a/../b\\c?x#y ", "http |  | h | - | /b/c ? #", "http |  | h | - | /b/c ? #"},
      {"https://h:443/%2e/a%20b c", "https |  | h | - | /a%20b%20c", "https |  | h | - | /a%20b%20c"},
      {"http://h:99999/", "nothing", "nothing"},
      {"http://a b/", "nothing", "nothing"},
      {"http:///x", "http |  | x | - | /", "http |  | x | - | /"},
      {"1http://h/", "nothing", "nothing"},
      // Hosts: serialised by the browser reading, kept as written otherwise.
      {"http://U:P@%41.B:8080/", "http | U:P@ | a.b | 8080 | /", "http | U:P@ | %41.B | 8080 | /"},
      {"http://0x7f.1/", "http |  | 127.0.0.1 | - | /", "http |  | 0x7f.1 | - | /"},
      {"http://[0:0::1]/", "http |  | [::1] | - | /", "http |  | [0:0::1] | - | /"},
      // Refused only by the browser reading: bad numbers, bad IPv6, non-UTF-8.
      {"http://1.2.3.256/", "nothing", "http |  | 1.2.3.256 | - | /"},
      {"http://[1:2]/", "nothing", "http |  | [1:2] | - | /"},
      {"http://h%FF/", "nothing", "http |  | h%FF | - | /"},
      // Refused only as a target: a port of more than five digits.
      {"http://h:000080/", "http |  | h | - | /", "nothing"},
      // Other schemes: only their shape for the browser reading.
      {"file://h/a/../b", "file |  |  | - | //h/a/../b", "file |  | h | - | /b"},
      {"dav://a b/x", "dav |  |  | - | //a b/x", "nothing"},
      {"dav:/a/./b?q", "dav |  |  | - | /a/./b?q ?", "dav |  |  | - | /a/b ?"},
      {"dav://h?q", "dav |  |  | - | //h?q ?", "dav |  | h | - |  ?"},
      {"urn:x/../y#f", "urn |  |  | - | x/../y#f #", "urn |  |  | - | x/../y #"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(show(read_url(c.input)), c.browser) << c.input;
    EXPECT_EQ(show(read_url(c.input, kTarget)), c.target) << c.input;
  }
}

TEST(UrlScheme, OnlyALetterLedSchemeBeforeTheFirstColon) {
  EXPECT_EQ(url_scheme(" Ht\ttP+1.-:x"), "http+1.-");
  EXPECT_EQ(url_scheme("/drive/a:b"), std::nullopt);
  EXPECT_EQ(url_scheme("1a:b"), std::nullopt);
  EXPECT_EQ(url_scheme("a_b:c"), std::nullopt);
  EXPECT_EQ(url_scheme("ab"), std::nullopt);
}

TEST(PercentCoding, DecodesOnlyWholeEscapesAndEncodesTheSetGiven) {
  EXPECT_EQ(percent_decode("%41%4a%zz%4%"), "AJ%zz%4%");
  EXPECT_EQ(percent_encode(std::string("a b\x01\x7f\xC3\xA9?", 8), "?"), "a b%01%7F%C3%A9%3F");
}

}  // namespace
}  // namespace drive_core::url
