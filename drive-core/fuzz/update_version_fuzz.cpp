// Reads arbitrary version texts and checks precedence: a version equals
// itself, the order is antisymmetric, and build metadata plays no part.
//
// Input: two texts separated by the first NUL byte (the second may be empty).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "update/version.hpp"

using namespace corvane::update;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view first = input.substr(0, nul);
  const std::string_view second = nul == std::string_view::npos ? std::string_view{} : input.substr(nul + 1);

  auto a = parse_version(first);
  auto b = parse_version(second);
  if (a) {
    check(compare(*a, *a) == std::weak_ordering::equivalent, "a version equals itself");
    check(first.find_first_of(" \t\r\n") == std::string_view::npos && !first.starts_with('v'),
          "no blanks or leading v");
    if (a->build.empty()) {
      auto with_build = parse_version(std::string(first) + "+b.1");
      check(with_build && compare(*with_build, *a) == std::weak_ordering::equivalent, "build metadata is ignored");
    }
  }
  if (a && b) {
    const auto ab = compare(*a, *b);
    const auto ba = compare(*b, *a);
    check((ab == std::weak_ordering::less) == (ba == std::weak_ordering::greater), "antisymmetric");
    check((ab == std::weak_ordering::equivalent) == (ba == std::weak_ordering::equivalent), "symmetric equality");
  }
  return 0;
}
