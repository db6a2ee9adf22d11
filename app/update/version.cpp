/*
 * Reads semantic version strings and ranks them. parse_version removes build metadata after the
 * first '+', then pre-release identifiers after the first '-' in what remains, and finally reads
 * exactly three dot-separated numbers. It uses small helpers for the character and number rules.
 * compare ranks by the three numbers, then by the pre-release list, and never looks at build.
 */
#include "update/version.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace corvane::update {
namespace {

using drive_core::Error;
using drive_core::fail;
using drive_core::Result;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }
bool all_digits(std::string_view s) { return std::ranges::all_of(s, is_digit); }

// A numeric part: digits only, no leading zero unless it is "0".
bool read_number(std::string_view s, std::uint64_t& out) {
  // from_chars also fails on values past the uint64 range, so "99999999999999999999" is rejected
  // rather than wrapped.
  if (s.empty() || !all_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Splits on '.'; false when any identifier is empty or has a foreign
// character, or (pre-release only) is numeric with a leading zero.
bool read_identifiers(std::string_view s, bool pre_release, std::vector<std::string>& out) {
  while (true) {
    const std::size_t dot = s.find('.');
    const std::string_view id = s.substr(0, dot);
    if (id.empty() || !std::ranges::all_of(id, is_identifier_char)) return false;
    // Only pre-release forbids leading zeros, and only on all-digit identifiers: "rc.01" fails,
    // while build metadata "001" passes.
    if (pre_release && all_digits(id) && id.size() > 1 && id[0] == '0') return false;
    out.emplace_back(id);
    // With no dot left, substr took the whole remainder. A trailing dot leaves an empty identifier
    // for the next pass, so "rc." fails.
    if (dot == std::string_view::npos) return true;
    s.remove_prefix(dot + 1);
  }
}

}  // namespace

Result<Version> parse_version(std::string_view text) {
  auto invalid = [&](std::string_view why) {
    return std::unexpected(Error(fmt::format("invalid version \"{}\": {}", text, why)));
  };
  std::string_view rest = text;
  Version v;

  // '+' is split off first, so in "1.0.0+x-y" the '-' stays inside the build metadata and is not
  // read as a pre-release.
  const std::size_t plus = rest.find('+');
  if (plus != std::string_view::npos) {
    std::vector<std::string> ids;
    // The identifiers are only validated; build is kept as the raw text after '+'.
    if (!read_identifiers(rest.substr(plus + 1), false, ids)) return invalid("bad build metadata");
    v.build = std::string(rest.substr(plus + 1));
    rest = rest.substr(0, plus);
  }
  const std::size_t dash = rest.find('-');
  if (dash != std::string_view::npos) {
    if (!read_identifiers(rest.substr(dash + 1), true, v.pre_release)) {
      return invalid("bad pre-release identifiers");
    }
    rest = rest.substr(0, dash);
  }

  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t dot = rest.find('.');
    const bool last = i == 2;
    if (last != (dot == std::string_view::npos)) {
      return invalid("expected MAJOR.MINOR.PATCH");
    }
    if (!read_number(rest.substr(0, dot), *parts[i])) {
      return invalid("expected MAJOR.MINOR.PATCH");
    }
    if (!last) rest.remove_prefix(dot + 1);
  }
  return v;
}

std::weak_ordering compare(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release ranks above any of its pre-releases.
  if (a.pre_release.empty() || b.pre_release.empty()) {
    // false orders below true, so the side with no pre-release ranks higher: 1.0.0 against
    // 1.0.0-rc gives true <=> false, which is greater.
    return a.pre_release.empty() <=> b.pre_release.empty();
  }
  const std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& x = a.pre_release[i];
    const std::string& y = b.pre_release[i];
    const bool x_num = all_digits(x);
    const bool y_num = all_digits(y);
    if (x_num && y_num) {
      // Equal-length digit strings without leading zeros compare as text.
      if (auto c = x.size() <=> y.size(); c != 0) return c;
      if (auto c = x <=> y; c != 0) return c;
    } else if (x_num != y_num) {
      // A numeric identifier ranks below an alphanumeric one: "1" < "alpha".
      return x_num ? std::weak_ordering::less : std::weak_ordering::greater;
    } else if (auto c = x <=> y; c != 0) {
      return c;
    }
  }
  // When every shared identifier is equal, the longer list wins: "rc.1" > "rc".
  return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace corvane::update
