/*
 * Trims Unicode white space from both ends of UTF-8 text by narrowing a view one white-space
 * character at a time; the result points into the caller's text.
 */
#include "trim.hpp"

#include <array>

namespace corvane {
namespace {

std::size_t white_space_length(std::string_view s, bool from_end) {
  static constexpr std::array<std::string_view, 19> kMultiByte = {
      "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
      "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};
  if (s.empty()) return 0;
  const char c = from_end ? s.back() : s.front();
  // Space and the bytes tab through carriage return take one byte; otherwise each multi-byte entry
  // is matched whole as a UTF-8 sequence.
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (std::string_view w : kMultiByte) {
    if (from_end ? s.ends_with(w) : s.starts_with(w)) return w.size();
  }
  return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view s) {
  while (std::size_t n = white_space_length(s, false)) s.remove_prefix(n);
  while (std::size_t n = white_space_length(s, true)) s.remove_suffix(n);
  return s;
}

}  // namespace corvane
