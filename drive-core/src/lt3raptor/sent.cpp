/*
 * Reads and writes the state file's JSON record. Any text whose shape is wrong gives a default
 * Sent.
 */
#include "lt3raptor/sent.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/strict.hpp"

namespace drive_core::lt3raptor {

Sent parse_sent(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed || parsed->kind != json::Value::Kind::Object) return {};
  Sent sent;
  int cursors = 0;
  int file_maps = 0;
  for (const json::Member& m : parsed->members) {
    if (m.key == "cursor") {
      // Counting each required member catches a repeat: a second "cursor" gives a fresh record
      // even when both values are valid.
      if (++cursors > 1 || m.value.kind != json::Value::Kind::Integer) return {};
      sent.cursor = m.value.integer;
    } else if (m.key == "files") {
      if (++file_maps > 1 || m.value.kind != json::Value::Kind::Object) return {};
      for (const json::Member& file : m.value.members) {
        if (file.value.kind != json::Value::Kind::String) return {};
        sent.files[file.key] = file.value.text;
      }
    }
  }
  if (cursors != 1 || file_maps != 1) return {};
  return sent;
}

std::string render_sent(const Sent& sent) {
  // The std::map gives the file keys in byte order, and "cursor" comes first because the outer
  // braces are written out here.
  return fmt::format("{{\"cursor\":{},\"files\":{}}}", sent.cursor, nlohmann::json(sent.files).dump());
}

}  // namespace drive_core::lt3raptor
