/*
 * Checks, encodes and loads the SlabSmith paging cursor, a change time and a slab id kept as
 * texts. load_cursor reads the state file and decodes it strictly. It drops a cursor whose fields
 * are not in the shapes the page query's CONVERT calls read, so a damaged file restarts from the
 * oldest slab. next_page_cursor decides whether a page's last slab may become the new position.
 */
#include "slabsmith/cursor.hpp"

#include <chrono>

#include "connectors/state_file.hpp"
#include "json/fields.hpp"
#include "json/string_literal.hpp"

namespace drive_core::slabsmith {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The number of the `count` digits at `at`; -1 when they are not digits.
int digits_at(std::string_view text, std::size_t at, std::size_t count) {
  // A span past the end returns -1 rather than reading out of range.
  if (at + count > text.size()) return -1;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (!is_digit(text[i])) return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// "YYYY-MM-DD", alone or followed by "Thh:mm:ss" with an optional "." and
// 1 to 7 digits: what CONVERT(varchar(27), …, 126) gives for the date and
// time types (a date column gives the date alone) and CONVERT(datetime2,
// …, 126) reads.
bool is_style_126_time(std::string_view text) {
  if (text.size() < 10 || text[4] != '-' || text[7] != '-') return false;
  const int year = digits_at(text, 0, 4), month = digits_at(text, 5, 2), day = digits_at(text, 8, 2);
  // Year 0 is refused here; std::chrono's ok() then rejects month 13, day 0 or a day past the
  // month's end, leap years included.
  if (year < 1 || month < 0 || day < 0) return false;
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok()) return false;
  if (text.size() == 10) return true;
  if (text.size() < 19 || text[10] != 'T' || text[13] != ':' || text[16] != ':') return false;
  const int hour = digits_at(text, 11, 2), minute = digits_at(text, 14, 2), second = digits_at(text, 17, 2);
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) return false;
  if (text.size() == 19) return true;
  // fraction counts the characters after index 19. A 27-character text gives 7, the most allowed;
  // a 20-character text gives 0 and is refused.
  const std::size_t fraction = text.size() - 20;
  return text[19] == '.' && fraction >= 1 && fraction <= 7 && digits_at(text, 20, fraction) >= 0;
}

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in hex digits of either case.
bool is_guid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Dashes at indexes 8, 13, 18 and 23 give the 8-4-4-4-12 groups.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

}  // namespace

// Absent fields pass, so an empty cursor is usable and means starting at the oldest slab.
bool is_usable(const Cursor& cursor) {
  return (!cursor.changed_at || is_style_126_time(*cursor.changed_at)) &&
         (!cursor.slab_id || is_guid_text(*cursor.slab_id));
}

std::optional<Cursor> next_page_cursor(const Cursor& before, Cursor after) {
  // There is no next cursor when the last slab has no time, which the query cannot page past, or
  // when it equals the current cursor, where moving would reread the same page.
  if (!after.changed_at || after == before) return std::nullopt;
  return after;
}

std::string encode_cursor(const Cursor& cursor) {
  // Both keys are always written, absent ones as null, so decode_cursor finds the same two fields.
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
  DRIVE_TRY_DECLARE(json::Value value, json::parse_strict(text));
  json::Source source{text};
  DRIVE_TRY_DECLARE(auto reader, json::RecordReader::open(value, kFields, "Cursor", source));
  Cursor cursor;
  DRIVE_TRY_ASSIGN(cursor.changed_at, reader.optional_text(0));
  DRIVE_TRY_ASSIGN(cursor.slab_id, reader.optional_text(1));
  return cursor;
}

Cursor load_cursor(const std::optional<std::filesystem::path>& path) {
  auto text = connectors::read_state_file(path);
  if (!text) return {};
  Cursor cursor = decode_cursor(*text).value_or(Cursor{});
  // Like a file that cannot be read: the run starts with the oldest slab,
  // and the connector logs nothing.
  if (!is_usable(cursor)) return {};
  return cursor;
}

Result<void> save_cursor(const std::optional<std::filesystem::path>& path, const Cursor& cursor) {
  return connectors::write_state_file(path, encode_cursor(cursor));
}

}  // namespace drive_core::slabsmith
