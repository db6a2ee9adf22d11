#pragma once
// Reading typed records out of strict JSON values.
//
// A record is read from an object, by declared key, or from an array of its
// values in declared order. The rules every record of the program shares:
// keys match byte for byte; undeclared keys are skipped with their values; a
// declared key given twice fails; a required key missing or null fails; an
// optional key null or missing is absent; each value must have its declared
// form exactly (a text is only a string, an integer only an integer literal
// within the signed 64-bit range, a flag only true or false).
//
// Failures are Errors of kind Json whose message names the field, in the
// manner "missing field `type`", "duplicate field `etag`" or
// "invalid type for field `name`: an integer, expected a string", followed
// by " at line {} column {}" when the source text is known. No message
// quotes a value of the text: settings files and replies may hold secrets.
// Pure; thread-safe.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "json/strict.hpp"

namespace drive_core::json {

// The text a value was parsed from, for positions in messages; empty when
// the value did not come from a text.
struct Source {
  std::string_view text;
  Error error_at(std::size_t offset, std::string message) const;
};

// How a value is described in "invalid type" messages: its kind, never its
// content ("a string", "an integer", ...).
std::string describe(const Value& value);

// The index of `key` among a record's declared field names (matched byte
// for byte); none for an undeclared key.
inline std::optional<std::size_t> field_index(std::span<const std::string_view> fields, std::string_view key) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (key == fields[i]) return i;
  }
  return std::nullopt;
}

// What a declared key given twice in one object does.
enum class RepeatedKeys {
  Fail,      // replies and settings files: the record fails
  LastWins,  // stored entries, read the way a general JSON value keeps them
};

class RecordReader {
 public:
  // Opens a record with the declared field names. An array must hold between
  // `min_array_length` and fields.size() values.
  // The reader moves texts out of the value as it reads them: read each
  // field once.
  static Result<RecordReader> open(Value& value, std::span<const std::string_view> fields, std::string_view record_name,
                                   const Source& source, std::size_t min_array_length,
                                   RepeatedKeys repeated = RepeatedKeys::Fail);
  static Result<RecordReader> open(Value& value, std::span<const std::string_view> fields, std::string_view record_name,
                                   const Source& source) {
    return open(value, fields, record_name, source, fields.size());
  }

  // The value of field i; nullptr when missing.
  Value* slot(std::size_t i) const { return slots_[i]; }
  bool present(std::size_t i) const { return slots_[i] != nullptr && !slots_[i]->is_null(); }
  const Source& source() const { return source_; }

  // Required fields: missing or null fails.
  Result<Value*> required(std::size_t i) const;
  Result<std::string> text(std::size_t i) const;
  Result<std::int64_t> integer(std::size_t i) const;
  Result<bool> flag(std::size_t i) const;

  // Optional fields: missing or null is none.
  Result<std::optional<std::string>> optional_text(std::size_t i) const;
  Result<std::optional<std::int64_t>> optional_integer(std::size_t i) const;

  // Type checks of a present value, usable for any value.
  Result<std::string> as_text(Value& v, std::string_view expected = "a string") const;
  Result<std::int64_t> as_integer(const Value& v) const;
  Result<bool> as_flag(const Value& v) const;
  Error invalid_type(const Value& v, std::string_view expected) const;
  // A value of the right type outside the allowed range.
  Error invalid_value(const Value& v, std::string_view expected) const;

 private:
  RecordReader(Value& record, std::span<const std::string_view> fields, const Source& source)
      : record_(&record), fields_(fields), source_(source), slots_(fields.size(), nullptr) {}

  // The declared name of the field whose value (or list item) `v` is.
  std::optional<std::string_view> field_holding(const Value& v) const;

  Value* record_;
  std::span<const std::string_view> fields_;
  Source source_;
  std::vector<Value*> slots_;
};

}  // namespace drive_core::json
