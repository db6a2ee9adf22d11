/*
 * Keeps a record's members in a vector sorted by name, so set and get find a name by binary search
 * and the JSON writer walks that order. The sorted order is what keeps the text, and so the change
 * marker, the same on every run.
 */
#include "connectors/flat_record.hpp"

#include <algorithm>
#include <cmath>

#include "json/string_literal.hpp"
#include "number_text.hpp"

namespace drive_core::connectors {

void FlatRecord::set(std::string_view name, JsonScalar value) {
  // lower_bound gives the first member whose name is not below `name`: either that member,
  // replaced in place, or the insertion point that keeps the vector sorted, so setting "b" twice
  // never adds a second "b".
  auto at = std::lower_bound(members_.begin(), members_.end(), name,
                             [](const auto& member, std::string_view n) { return member.first < n; });
  if (at != members_.end() && at->first == name) {
    at->second = std::move(value);
  } else {
    members_.emplace(at, name, std::move(value));
  }
}

const JsonScalar* FlatRecord::get(std::string_view name) const {
  auto at = std::lower_bound(members_.begin(), members_.end(), name,
                             [](const auto& member, std::string_view n) { return member.first < n; });
  if (at == members_.end() || at->first != name) return nullptr;
  return &at->second;
}

const std::string* FlatRecord::text(std::string_view name) const {
  const JsonScalar* value = get(name);
  return value ? std::get_if<std::string>(value) : nullptr;
}

void append_json(std::string& out, const FlatRecord& record) {
  out.push_back('{');
  bool first = true;
  for (const auto& [name, value] : record.members()) {
    if (!first) out.push_back(',');
    first = false;
    json::append_json_string(out, name);
    out.push_back(':');
    // Each variant alternative is tested in turn; what remains is JsonNull, written as null.
    if (const auto* text = std::get_if<std::string>(&value)) {
      json::append_json_string(out, *text);
    } else if (const auto* number = std::get_if<double>(&value)) {
      append_json_number(out, *number);
    } else if (const auto* flag = std::get_if<bool>(&value)) {
      out.append(*flag ? "true" : "false");
    } else {
      out.append("null");
    }
  }
  out.push_back('}');
}

std::string to_json(const FlatRecord& record) {
  std::string out;
  append_json(out, record);
  return out;
}

JsonScalar number_or_null(double value) {
  if (!std::isfinite(value)) return JsonNull{};
  return value;
}

}  // namespace drive_core::connectors
