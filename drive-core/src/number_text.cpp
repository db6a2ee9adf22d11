#include "number_text.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace drive_core {
namespace {

// Where the layout of append_json_number switches to an exponent: the
// decimal point falls after more than this many digits...
constexpr int kMaxPointPosition = 15;
// ...or this many places (or more) before the first digit.
constexpr int kMinPointPosition = -4;

}  // namespace

std::string format_fixed(double value, int decimals) {
  // The longest fixed form of a double: 309 integer digits, the point, the
  // decimals and a sign.
  std::string out(static_cast<std::size_t>(decimals) + 320, '\0');
  auto [end, ec] = std::to_chars(out.data(), out.data() + out.size(), value, std::chars_format::fixed, decimals);
  out.resize(ec == std::errc() ? static_cast<std::size_t>(end - out.data()) : 0);
  return out;
}

void append_json_number(std::string& out, double value) {
  // The shortest round-trip digits, in the form "-d.ddde+XX".
  char scientific[64];
  auto [end, ec] = std::to_chars(scientific, scientific + sizeof scientific, value, std::chars_format::scientific);
  std::string_view text(scientific, static_cast<std::size_t>(end - scientific));
  if (!text.empty() && text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  const int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
  const int k = static_cast<int>(digits.size());
  const int n = exponent + 1;  // digits before the decimal point

  if (k <= n && n <= kMaxPointPosition) {
    out.append(digits).append(static_cast<std::size_t>(n - k), '0').append(".0");
  } else if (0 < n && n <= kMaxPointPosition) {
    out.append(digits, 0, static_cast<std::size_t>(n)).push_back('.');
    out.append(digits, static_cast<std::size_t>(n));
  } else if (kMinPointPosition < n && n <= 0) {
    out.append("0.").append(static_cast<std::size_t>(-n), '0').append(digits);
  } else {
    out.push_back(digits[0]);
    if (k > 1) out.append(".").append(digits, 1);
    const int shown = n - 1;
    out.push_back('e');
    out.push_back(shown < 0 ? '-' : '+');
    const int magnitude = shown < 0 ? -shown : shown;
    if (magnitude < 10) out.push_back('0');
    out.append(std::to_string(magnitude));
  }
}

}  // namespace drive_core
