/*
 * Builds the Errors of kind Json for record reading, and the RecordReader that maps a record's
 * declared field names onto the values of an object or array. open() keeps pointers into the
 * caller's Value, one slot per declared field, so that Value must outlive the reader. The typed
 * getters look up a slot and check its kind. invalid_type() and invalid_value() name the field by
 * finding the slot that holds the value, and place the error at that value's end through
 * Source::error_at().
 */
#include "json/fields.hpp"

#include <fmt/format.h>

namespace drive_core::json {

Error Source::error_at(std::size_t offset, std::string message) const {
  // An empty text means the value came from no text, so the message gets no position.
  if (!text.empty()) {
    Position p = locate(text, offset);
    message += fmt::format(" at line {} column {}", p.line, p.column);
  }
  return Error(ErrorKind::Json, std::move(message));
}

std::string describe(const Value& value) {
  // The kind only: a settings file or a reply may hold secrets, and a
  // message about it must never carry them.
  switch (value.kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return "a boolean";
    case Value::Kind::Integer: return "an integer";
    case Value::Kind::Number: return "a number";
    case Value::Kind::String: return "a string";
    case Value::Kind::Array: return "a sequence";
    case Value::Kind::Object: return "a map";
  }
  // Reached only for a kind outside the cases above.
  return "a value";
}

Result<RecordReader> RecordReader::open(Value& value, std::span<const std::string_view> fields,
                                        std::string_view record_name, const Source& source,
                                        std::size_t min_array_length, RepeatedKeys repeated) {
  RecordReader reader(value, fields, source);
  if (value.kind == Value::Kind::Object) {
    // Undeclared keys are skipped. Under LastWins a repeated key overwrites its slot, so the last
    // value counts. A null value still fills its slot; present() tells it apart later.
    for (Member& member : value.members) {
      const std::optional<std::size_t> i = field_index(fields, member.key);
      if (!i) continue;
      if (reader.slots_[*i] != nullptr && repeated == RepeatedKeys::Fail) {
        // The error points at the end of the repeated key.
        return std::unexpected(source.error_at(member.key_end, fmt::format("duplicate field `{}`", fields[*i])));
      }
      reader.slots_[*i] = &member.value;
    }
    return reader;
  }
  if (value.kind == Value::Kind::Array) {
    std::size_t n = value.items.size();
    // With 3 fields, min_array_length 2 and 1 item, the message reads "invalid length 1, expected
    // {record_name} 2 to 3 elements".
    if (n < min_array_length || n > fields.size()) {
      std::string expected = min_array_length == fields.size()
                                 ? fmt::format("{} elements", fields.size())
                                 : fmt::format("{} to {} elements", min_array_length, fields.size());
      return std::unexpected(
          source.error_at(value.end, fmt::format("invalid length {}, expected {} {}", n, record_name, expected)));
    }
    // Slots past the last item stay null and read as missing fields.
    for (std::size_t i = 0; i < n; ++i) reader.slots_[i] = &value.items[i];
    return reader;
  }
  // No slot is filled yet, so the message names no field.
  return std::unexpected(reader.invalid_type(value, fmt::format("struct {}", record_name)));
}

std::optional<std::string_view> RecordReader::field_holding(const Value& v) const {
  // Values are matched by address and only one level deep: a field's value or an item of its
  // array. Deeper values and object members give none, and the message then names no field.
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    const Value* slot = slots_[i];
    if (slot == nullptr) continue;
    if (slot == &v) return fields_[i];
    for (const Value& item : slot->items) {
      if (&item == &v) return fields_[i];
    }
  }
  return std::nullopt;
}

Error RecordReader::invalid_type(const Value& v, std::string_view expected) const {
  std::optional<std::string_view> field = field_holding(v);
  std::string where = field ? fmt::format(" for field `{}`", *field) : std::string();
  return source_.error_at(v.end, fmt::format("invalid type{}: {}, expected {}", where, describe(v), expected));
}

Error RecordReader::invalid_value(const Value& v, std::string_view expected) const {
  std::optional<std::string_view> field = field_holding(v);
  std::string where = field ? fmt::format(" for field `{}`", *field) : std::string();
  return source_.error_at(v.end, fmt::format("invalid value{}: expected {}", where, expected));
}

Result<Value*> RecordReader::required(std::size_t i) const {
  // Only a missing slot fails here. A null value is returned, and the type check then reports it
  // as "null".
  if (slots_[i] == nullptr) {
    // A missing field has no place of its own, so the error points at the record's end.
    return std::unexpected(source_.error_at(record_->end, fmt::format("missing field `{}`", fields_[i])));
  }
  return slots_[i];
}

Result<std::string> RecordReader::as_text(Value& v, std::string_view expected) const {
  if (v.kind != Value::Kind::String) return std::unexpected(invalid_type(v, expected));
  // Moves the text out of v, so a second read of the field does not get it back.
  return std::move(v.text);
}

Result<std::int64_t> RecordReader::as_integer(const Value& v) const {
  if (v.kind != Value::Kind::Integer) return std::unexpected(invalid_type(v, "i64"));
  return v.integer;
}

Result<bool> RecordReader::as_flag(const Value& v) const {
  if (v.kind != Value::Kind::Bool) return std::unexpected(invalid_type(v, "a boolean"));
  return v.boolean;
}

Result<std::string> RecordReader::text(std::size_t i) const {
  DRIVE_TRY_DECLARE(Value * v, required(i));
  return as_text(*v);
}

Result<std::int64_t> RecordReader::integer(std::size_t i) const {
  DRIVE_TRY_DECLARE(Value * v, required(i));
  return as_integer(*v);
}

Result<bool> RecordReader::flag(std::size_t i) const {
  DRIVE_TRY_DECLARE(Value * v, required(i));
  return as_flag(*v);
}

Result<std::optional<std::string>> RecordReader::optional_text(std::size_t i) const {
  // Missing and null are both absent. Any other kind must be a string, or the call fails.
  if (!present(i)) return std::optional<std::string>{};
  DRIVE_TRY_DECLARE(auto t, as_text(*slots_[i]));
  return std::optional<std::string>(std::move(t));
}

Result<std::optional<std::int64_t>> RecordReader::optional_integer(std::size_t i) const {
  if (!present(i)) return std::optional<std::int64_t>{};
  DRIVE_TRY_DECLARE(auto n, as_integer(*slots_[i]));
  return std::optional<std::int64_t>(n);
}

}  // namespace drive_core::json
