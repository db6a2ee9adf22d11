/*
 * Lenient accessors over nlohmann::json values from LT3Raptor attributes: each accepts a null
 * pointer or a value of the wrong type and answers nullptr, null or nullopt instead of failing.
 * That lets lookups chain, as in as_i64(at_path(v, {"a", "b"})).
 */
#include "lt3raptor/attributes.hpp"

#include <limits>

#include "text.hpp"

namespace drive_core::lt3raptor {

Json parse_attributes(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  // Parses without exceptions. Invalid text yields a discarded value, which is turned into null
  // below.
  Json value = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return nullptr;
  return value;
}

const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

const Json* at_path(const Json& value, std::initializer_list<std::string_view> keys) {
  const Json* current = &value;
  for (std::string_view key : keys) {
    // A missing key or a non-object anywhere on the path ends the walk. An empty key list returns
    // the value itself.
    current = member(*current, key);
    if (current == nullptr) return nullptr;
  }
  return current;
}

std::optional<std::int64_t> as_i64(const Json* value) {
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    // 18446744073709551615, stored unsigned, is above INT64_MAX and counts as absent.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  return value->get<std::int64_t>();
}

std::optional<double> as_number(const Json* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  // Integers convert to double too, so 3 gives 3.0.
  return value->get<double>();
}

const std::string* as_string(const Json* value) {
  if (value == nullptr || !value->is_string()) return nullptr;
  return value->get_ptr<const std::string*>();
}

bool is_true(const Json* value) { return value != nullptr && value->is_boolean() && value->get<bool>(); }

Json trimmed_text_or_null(const Json* value) {
  const std::string* text = as_string(value);
  if (text == nullptr) return nullptr;
  std::string_view trimmed = trim_white_space(*text);
  if (trimmed.empty()) return nullptr;
  return std::string(trimmed);
}

}  // namespace drive_core::lt3raptor
