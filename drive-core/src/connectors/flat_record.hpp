#pragma once
// The flat JSON records the slab connectors send, and their one text form.
//
// A record is a list of members whose values are null, a text, a 64-bit
// float or a flag. Its text form is compact JSON with the members in byte
// order of their names; texts are written by json::append_json_string
// (json/string_literal.hpp), which escapes only '"', '\\' and the characters below
// U+0020 (\b \t \n \f \r by name, the others as \u00xx with lower-case
// digits) and keep everything else, U+007F and non-ASCII included, as UTF-8;
// numbers are the shortest decimal form that reads back as the same double,
// whole numbers with ".0" ("20.0", "100000.0"), written by
// append_json_number (number_text.hpp) whatever the process locale. The
// change marker of a slab is the SHA-256 of exactly this text, so it must
// never vary between runs.
// Pure functions; thread-safe.

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace drive_core::connectors {

struct JsonNull {
  bool operator==(const JsonNull&) const = default;
};
// Texts are valid UTF-8 (malformed bytes are replaced when the value is made).
using JsonScalar = std::variant<JsonNull, std::string, double, bool>;

class FlatRecord {
 public:
  // Sets a member, replacing an earlier value of the same name. Names are
  // static texts of the program.
  void set(std::string_view name, JsonScalar value);
  // The member's value; nullptr when the record has none.
  const JsonScalar* get(std::string_view name) const;
  // The text value of a member; nullptr when absent or not a text.
  const std::string* text(std::string_view name) const;

  // Members in byte order of their names.
  const std::vector<std::pair<std::string_view, JsonScalar>>& members() const { return members_; }

  bool operator==(const FlatRecord&) const = default;

 private:
  std::vector<std::pair<std::string_view, JsonScalar>> members_;  // sorted by name
};

// Appends the record's text form.
void append_json(std::string& out, const FlatRecord& record);
std::string to_json(const FlatRecord& record);

// A JSON value made from a finite double, or null for NaN and infinities.
JsonScalar number_or_null(double value);

}  // namespace drive_core::connectors
