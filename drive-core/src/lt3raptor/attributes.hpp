#pragma once
// Reading LT3Raptor's stored JSON attributes: the lenient rules every reader
// of its database shares. A member that is missing, or a value of another
// JSON type than the reader needs, counts as absent; nothing here fails.
// Pure functions; thread-safe.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace drive_core::lt3raptor {

using Json = nlohmann::json;

// An attributes text as JSON; null when the text is absent or not valid JSON.
Json parse_attributes(const std::optional<std::string>& text);

// The member of an object; nullptr when the value is no object or lacks it.
const Json* member(const Json& value, std::string_view key);

// Steps through objects member by member; nullptr when a step fails.
const Json* at_path(const Json& value, std::initializer_list<std::string_view> keys);

// An integer literal that fits a signed 64-bit value (3.0 does not count).
std::optional<std::int64_t> as_i64(const Json* value);
// Any JSON number, integer or float.
std::optional<double> as_number(const Json* value);
// A JSON string, unchanged.
const std::string* as_string(const Json* value);
// True only for the JSON boolean true.
bool is_true(const Json* value);

// The string at a value, trimmed of Unicode white space (trim_white_space),
// when that leaves something; else null.
Json trimmed_text_or_null(const Json* value);

}  // namespace drive_core::lt3raptor
