/*
 * Keeps the connectors' per-company state files and the SlabSmith cursor stored in one of them.
 * state_file_path yields the file's path, or none for an unusable company id; write_state_file and
 * read_state_file move whole files; encode_cursor and decode_cursor turn a cursor into JSON text
 * and back. load_cursor reads and decodes, turning every failure into the empty cursor, so a run
 * then starts from the oldest slab. save_cursor encodes and writes, failing when there is no path.
 */
#include "slabsmith/state_file.hpp"

#include <system_error>

#include <fmt/format.h>

#include "fs_util.hpp"
#include "json/fields.hpp"
#include "slabsmith/flat_record.hpp"
#include "slabsmith/photo_files.hpp"

namespace drive_core::slabsmith {

std::optional<std::filesystem::path> state_file_path(const Paths& paths, std::string_view prefix,
                                                     std::string_view company_id) {
  // An id with "/", "\", ":" or NUL, or one that is empty, "." or "..", has no file; "acme" with
  // prefix "slabsmith" gives "{data folder}/slabsmith-acme.json".
  if (!is_plain_component(company_id)) return std::nullopt;
  return paths.data_dir() / fmt::format("{}-{}.json", prefix, company_id);
}

Result<void> write_state_file(const std::optional<std::filesystem::path>& path, std::string_view bytes) {
  // No path means state_file_path refused the company id.
  if (!path) return fail(Error(ErrorKind::Io, "the company id is not a valid file name"));
  // The folders are created only when the path names a parent.
  if (path->has_parent_path()) DRIVE_TRY(fs_util::create_private_dirs(path->parent_path()));
  return fs_util::write_file_replacing(*path, bytes);
}

std::optional<std::string> read_state_file(const std::optional<std::filesystem::path>& path) {
  if (!path) return std::nullopt;
  auto bytes = fs_util::read_file(*path);
  // Any read failure counts the same as a missing file.
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::string encode_cursor(const Cursor& cursor) {
  std::string out = "{\"changed_at\":";
  auto append = [&out](const std::optional<std::string>& value) {
    if (value) {
      // The empty cursor encodes as {"changed_at":null,"slab_id":null}, changed_at always first.
      append_json_string(out, *value);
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
  // optional_text's indices 0 and 1 follow the order of kFields, so both lists must change
  // together.
  auto reader = json::RecordReader::open(value, kFields, "Cursor", source);
  if (!reader) return std::unexpected(std::move(reader.error()));
  Cursor cursor;
  DRIVE_TRY_ASSIGN(cursor.changed_at, reader->optional_text(0));
  DRIVE_TRY_ASSIGN(cursor.slab_id, reader->optional_text(1));
  return cursor;
}

Cursor load_cursor(const std::optional<std::filesystem::path>& path) {
  auto text = read_state_file(path);
  if (!text) return {};
  // A decode error is dropped and the empty cursor takes its place.
  return decode_cursor(*text).value_or(Cursor{});
}

Result<void> save_cursor(const std::optional<std::filesystem::path>& path, const Cursor& cursor) {
  // A missing path fails in write_state_file with kind Io.
  return write_state_file(path, encode_cursor(cursor));
}

}  // namespace drive_core::slabsmith
