#pragma once
// Strict JSON reading for replies and settings files.
//
// parse_strict() reads exactly one JSON value (RFC 8259, no byte-order mark,
// only JSON white space around it) into a Value that keeps what the record
// readers must judge and a general JSON library throws away: every member of
// an object in order with repeated keys kept, whether a number was written as
// an integer that fits a signed 64-bit value, and byte offsets for messages.
// Lexing is nlohmann::json's SAX parser. Pure; thread-safe.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.hpp"

namespace drive_core::json {

struct Member;

class Value {
 public:
  enum class Kind { Null, Bool, Integer, Number, String, Array, Object };

  Value();
  explicit Value(Kind kind);
  // Iterative: a deeply nested value never exhausts the stack.
  ~Value();
  Value(Value&&) noexcept;
  Value& operator=(Value&&) noexcept;
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;

  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t integer = 0;     // Kind::Integer
  std::string text;             // Kind::String; Kind::Number: the literal as written
  std::vector<Value> items;     // Kind::Array
  std::vector<Member> members;  // Kind::Object, in order, repeats kept
  // Byte offset just past the value in the parsed text (0 when not parsed).
  std::size_t end = 0;

  bool is_null() const { return kind == Kind::Null; }
};

struct Member {
  std::string key;
  std::size_t key_end = 0;  // byte offset just past the key
  Value value;
};

// Reads one JSON value. Errors have kind Json and a message that ends with
// "at line {} column {}".
Result<Value> parse_strict(std::string_view text);

// Containers on the deepest path through the value: 0 for a scalar, 1 for an
// array of scalars. Iterative.
std::size_t nesting_depth(const Value& value);

// A general JSON value (last repeated key wins). Only for values whose
// nesting depth has been checked: the conversion recurses.
nlohmann::json to_general(const Value& value);

// A Value from a general JSON value, converting `levels` levels of
// containers; deeper containers become empty ones of their kind.
Value from_general(const nlohmann::json& value, int levels);

// Line and column (both from 1) of a byte offset in a text.
struct Position {
  std::size_t line;
  std::size_t column;
};
Position locate(std::string_view text, std::size_t offset);

}  // namespace drive_core::json
