#include "slabsmith/cursor.hpp"

#include "connectors/state_file.hpp"
#include "json/fields.hpp"
#include "json/string_literal.hpp"

namespace drive_core::slabsmith {

std::string encode_cursor(const Cursor& cursor) {
  std::string out = "{\"changed_at\":";
  auto append = [&out](const std::optional<std::string>& value) {
    if (value) {
      json::append_json_string(out, *value);
    } else {
      out.append("null");
    }
  };
  append(cursor.changed_at);
  out.append(",\"slab_id\":");
  append(cursor.slab_id);
  out.push_back('}');
  return out;
}

Result<Cursor> decode_cursor(std::string_view text) {
  static constexpr std::string_view kFields[] = {"changed_at", "slab_id"};
  json::Value value;
  DRIVE_TRY_ASSIGN(value, json::parse_strict(text));
  json::Source source{text};
  auto reader = json::RecordReader::open(value, kFields, "Cursor", source);
  if (!reader) return std::unexpected(std::move(reader.error()));
  Cursor cursor;
  DRIVE_TRY_ASSIGN(cursor.changed_at, reader->optional_text(0));
  DRIVE_TRY_ASSIGN(cursor.slab_id, reader->optional_text(1));
  return cursor;
}

Cursor load_cursor(const std::optional<std::filesystem::path>& path) {
  auto text = connectors::read_state_file(path);
  if (!text) return {};
  return decode_cursor(*text).value_or(Cursor{});
}

Result<void> save_cursor(const std::optional<std::filesystem::path>& path, const Cursor& cursor) {
  return connectors::write_state_file(path, encode_cursor(cursor));
}

}  // namespace drive_core::slabsmith
