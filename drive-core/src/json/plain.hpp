#pragma once
// A quick reader for the plain JSON that service replies are made of.
//
// parse_plain() reads a text that holds nothing but whitespace, objects,
// arrays, true, false, null, strings of valid UTF-8 without escapes or
// control characters and integers of at most 18 digits, into the Value parse_strict() would
// build of it; any other text (or a malformed one) gives none, and the
// caller reads it with parse_strict(), whose answer, error included, it
// then is. It skips what the strict reader does per byte to place errors
// and values (the values' offsets are left 0): use it only where a
// record's errors are not shown with their place. Pure; thread-safe.

#include <optional>
#include <string_view>

#include "json/strict.hpp"

namespace drive_core::json {

std::optional<Value> parse_plain(std::string_view text);

// Kind, contents, members in order and items equal; offsets are ignored.
// Iterative.
bool same_value(const Value& a, const Value& b);

}  // namespace drive_core::json
