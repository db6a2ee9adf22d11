/*
 * Byte-level UTF-8 helpers. Validation and lossy repair share one decoder that checks each lead
 * byte and the range its continuation bytes may take. The white-space trimmer matches whole
 * encoded white-space characters forward from the start and, through space_before, backward from
 * the end.
 */
#include "text.hpp"

#include <cstdint>

namespace drive_core {
namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0 when the bytes there
// are ill-formed; `consumed` receives the length of the maximal ill-formed
// subpart in that case (at least 1).
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t& consumed) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  consumed = 1;
  if (b0 < 0x80) return 1;
  std::size_t need;
  // The second byte's range is narrowed for some lead bytes. After E0 it must be A0 or more and
  // after F0 it must be 90 or more, which rules out overlong forms. After ED it is at most 9F,
  // which rules out surrogates, and after F4 at most 8F, which rules out anything above U+10FFFF.
  // C0, C1 and F5 upward fall to the rejecting branch.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < need; ++k) {
    // A sequence cut off by the end of the text is ill-formed; consumed then covers the valid
    // bytes seen so far.
    if (i + k >= s.size()) return 0;
    unsigned char b = byte(i + k);
    unsigned char min = k == 1 ? lo : 0x80;
    unsigned char max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) return 0;
    // Example: E2 82 followed by A stops at the third byte with consumed 2, so utf8_lossy writes
    // one U+FFFD for both bytes and then keeps the A.
    consumed = k + 1;
  }
  return need;
}

// Length of the white-space character that ends just before s[end], or 0.
std::size_t space_before(std::string_view s, std::size_t end) {
  // Tries lengths one to three, since the longest white space is three bytes; the substring keeps
  // white_space_at from reading past end. Example: for a, E3 80 80 with end 4, only n 3 matches
  // (at index 1), so the result is 3.
  for (std::size_t n = 1; n <= 3 && n <= end; ++n) {
    if (white_space_at(s.substr(0, end), end - n) == n) return n;
  }
  return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t consumed;
    std::size_t n = sequence_length(bytes, i, consumed);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t consumed;
    std::size_t n = sequence_length(bytes, i, consumed);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += consumed;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string_view first_chars(std::string_view utf8, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < count && i < utf8.size(); ++n) {
    // Steps over one lead byte and all its continuation bytes, so the cut never splits a
    // character.
    ++i;
    while (i < utf8.size() && (static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80) ++i;
  }
  return utf8.substr(0, i);
}

// Example: é (C3 A9) counts one and U+1F600 (F0 9F 98 80) counts two, giving three.
std::size_t utf16_length(std::string_view utf8) {
  std::size_t units = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) != 0x80) ++units;  // a lead byte starts a character
    if (c >= 0xF0) ++units;           // four-byte sequences need a surrogate pair
  }
  return units;
}

std::string to_ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string to_ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::string_view trim_ascii_space(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string hex_lower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // High nibble first: byte 0x3C gives 3c.
    out += kDigits[c >> 4];
    out += kDigits[c & 0x0F];
  }
  return out;
}

// Whole encoded sequences are matched; their first bytes never occur inside
// another character, so stepping through valid UTF-8 byte by byte is safe.
std::size_t white_space_at(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const std::size_t left = s.size() - i;
  unsigned char b = at(0);
  if (is_ascii_space(static_cast<char>(b))) return 1;
  if (left >= 2 && b == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (left < 3) return 0;
  unsigned char b1 = at(1), b2 = at(2);
  if (b == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;  // U+1680
  if (b == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
  if (b != 0xE2) return 0;
  // E2 80 80 to 8A are U+2000 to U+200A, E2 80 A8 and A9 are U+2028 and U+2029, and E2 80 AF is
  // U+202F.
  if (b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) return 3;
  if (b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
  return 0;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t n = white_space_at(text, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t n = space_before(text, end);
    // The backward scan never passes begin. A text that is all white space leaves begin at its
    // end, so the result is an empty view there.
    if (n == 0 || end - n < begin) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

}  // namespace drive_core
