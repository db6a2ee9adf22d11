#pragma once
// Text helpers over UTF-8 byte strings. Pure functions.

#include <cstddef>
#include <string>
#include <string_view>

namespace drive_core {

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

// Lower-case hexadecimal form of the bytes.
std::string hex_lower(std::string_view bytes);

}  // namespace drive_core
