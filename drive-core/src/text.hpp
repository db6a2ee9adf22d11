#pragma once
// Text helpers over UTF-8 byte strings. Pure functions.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace drive_core {

// The hash of a text, for std::string keys looked up by std::string_view
// without a copy: give unordered containers TextHash and std::equal_to<>.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates).
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 with every malformed sequence replaced by U+FFFD, one
// replacement per maximal ill-formed subpart (the WHATWG/Unicode rule).
std::string utf8_lossy(std::string_view bytes);

// The first `count` Unicode scalar values of valid UTF-8 text (all of it when
// shorter).
std::string_view first_chars(std::string_view utf8, std::size_t count);

// Number of UTF-16 code units the valid UTF-8 text needs (a character outside
// the Basic Multilingual Plane counts two).
std::size_t utf16_length(std::string_view utf8);

// ASCII case folding: only A-Z and a-z change; every other byte, UTF-8
// included, stays as it is. For protocol tokens (header names, schemes,
// fixed file names), never for text shown to people.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
std::string to_ascii_lower(std::string_view text);
std::string to_ascii_upper(std::string_view text);
// True when the texts are equal but for ASCII case.
bool ascii_iequals(std::string_view a, std::string_view b);

// ASCII white space as the C locale's isspace() has it: blank, tab, LF, VT,
// FF and CR. For protocol and command output, where no other byte counts.
constexpr bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
// The text without leading and trailing ASCII white space (as above).
std::string_view trim_ascii_space(std::string_view text);

// The text with leading and trailing Unicode white space (the White_Space
// property: tab to CR, blank, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000) removed. Bytes that are not well-formed
// UTF-8 are never white space.
std::string_view trim_white_space(std::string_view text);
// The length of the white-space character (as above) that starts at
// text[i], or 0. `i` must be below text.size().
std::size_t white_space_at(std::string_view text, std::size_t i);

// Lower-case hexadecimal form of the bytes.
std::string hex_lower(std::string_view bytes);

}  // namespace drive_core
