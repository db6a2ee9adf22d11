/*
 * Reads fields out of an HTTP request head that is held as text. A private line splitter feeds
 * header_value and request_method, and content_length chains header_value into parse_unsigned.
 * Nothing is kept between calls: each look-up walks the head again from its first byte.
 */
#include "webdav/request_head.hpp"

#include <limits>

#include "text.hpp"

namespace drive_core::webdav {
namespace {

// The line that starts at `from`: up to the next LF, one trailing CR removed.
// `next` receives where the following line starts (npos after the last).
std::string_view line_at(std::string_view text, std::size_t from, std::size_t& next) {
  std::size_t lf = text.find('\n', from);
  std::string_view line = text.substr(from, lf == std::string_view::npos ? std::string_view::npos : lf - from);
  next = lf == std::string_view::npos ? std::string_view::npos : lf + 1;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

std::optional<std::uint64_t> parse_unsigned(std::string_view text, unsigned base) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (digit >= base) return std::nullopt;
    // Checks that value * base + digit stays within kMax without computing it. For base 10 and
    // value 1844674407370955161, digit 5 gives (kMax - 5) / 10 = 1844674407370955161, which passes
    // and reaches kMax exactly. Digit 6 gives 1844674407370955160, which is refused.
    if (value > (kMax - digit) / base) return std::nullopt;
    value = value * base + digit;
  }
  return value;
}

std::optional<std::string> header_value(std::string_view head, std::string_view name) {
  std::size_t next = 0;
  line_at(head, 0, next);  // the request line
  while (next != std::string_view::npos) {
    // `next` is both the start and the output. line_at copies `from` before it writes `next`, so
    // each pass moves on one line, and npos after a line without LF ends the loop.
    std::string_view line = line_at(head, next, next);
    // The blank line closes the head, so any header-like text after it, such as body bytes, is
    // never searched.
    if (line.empty()) break;
    std::size_t colon = line.find(':');
    // A line without a colon is skipped rather than ending the search.
    if (colon == std::string_view::npos) continue;
    if (!ascii_iequals(line.substr(0, colon), name)) continue;
    return std::string(trim_white_space(line.substr(colon + 1)));
  }
  return std::nullopt;
}

std::optional<std::uint64_t> content_length(std::string_view head) {
  auto value = header_value(head, "Content-Length");
  if (!value) return std::nullopt;
  return parse_unsigned(*value, 10);
}

std::string request_method(std::string_view head) {
  std::size_t next = 0;
  std::string_view line = line_at(head, 0, next);
  std::size_t begin = 0;
  while (begin < line.size()) {
    std::size_t n = white_space_at(line, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = begin;
  while (end < line.size() && white_space_at(line, end) == 0) ++end;
  // An empty or all-white-space request line yields "GET". For "  PUT /a", begin is 2 and end is
  // 5, giving "PUT".
  if (end == begin) return "GET";
  return std::string(line.substr(begin, end - begin));
}

}  // namespace drive_core::webdav
