#pragma once
// Semantic versions (semver.org 2.0.0): reading and precedence. Pure
// functions; thread-safe.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace corvane::update {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  // Dot-separated pre-release identifiers ("rc", "1"); empty for a release.
  std::vector<std::string> pre_release;
  // Build metadata is read and kept for display but plays no part in order.
  std::string build;
};

// Reads "MAJOR.MINOR.PATCH[-PRE][+BUILD]" exactly: no leading "v", no white
// space, no leading zeros in numbers or numeric identifiers, no empty
// identifiers. Errors (kind Other) name the text and what is wrong.
drive_core::Result<Version> parse_version(std::string_view text);

// Precedence: numbers first, then a pre-release sorts before its release,
// identifiers compared left to right (numeric ones as numbers and below
// alphanumeric ones; a longer list wins a tie). Build metadata is ignored,
// so two versions that differ only there are equivalent.
std::weak_ordering compare(const Version& a, const Version& b);

}  // namespace corvane::update
