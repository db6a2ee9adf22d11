/*
 * Builds a Value tree from JSON text by running nlohmann's SAX parser over a TrackingIterator,
 * whose increments push a shared pointer forward to the furthest byte read. Builder turns each SAX
 * event into a Value, stamps it with that offset, and hands it to a ValueTree, which holds the
 * stack of open containers and the key waiting for its value. When parsing fails, Builder keeps a
 * shortened library message and its position, and parse_strict adds a line and column through
 * locate when the message has none. Value's destructor and nesting_depth walk trees with work
 * lists instead of recursion. to_general and from_general convert recursively to and from
 * nlohmann::json, and from_general is bounded by a level count.
 */
#include "strict.hpp"

#include <iterator>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "json/value_tree.hpp"

namespace drive_core::json {

Value::Value() = default;
Value::Value(Kind k) : kind(k) {}
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(Value&&) noexcept = default;

Value::~Value() {
  // A value with no children returns at once and leaves its fields to the default member
  // destructors.
  if (items.empty() && members.empty()) return;
  // Move descendants onto a work list so that each one is destroyed with no
  // children left, instead of recursing once per level.
  std::vector<Value> pending;
  // Moves a value's children onto the work list and empties its vectors, so destroying that value
  // later reaches the early return above.
  const auto take_children = [&pending](Value& v) {
    for (Value& item : v.items) pending.push_back(std::move(item));
    for (Member& member : v.members) pending.push_back(std::move(member.value));
    v.items.clear();
    v.members.clear();
  };
  take_children(*this);
  while (!pending.empty()) {
    // Each popped value loses its children before it is destroyed at the end of the pass, so the
    // work list grows with the tree's size instead of the stack growing with its depth.
    Value last = std::move(pending.back());
    pending.pop_back();
    take_children(last);
  }
}

namespace {

// A byte iterator that publishes how far the lexer has read, so the SAX
// handler can record offsets (nlohmann's SAX events carry none).
class TrackingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator() = default;
  TrackingIterator(const char* at, const char** latest) : at_(at), latest_(latest) {}
  reference operator*() const { return *at_; }
  TrackingIterator& operator++() {
    ++at_;
    // Only the begin iterator carries a latest pointer, and the shared offset only moves forward,
    // even when a copy of the iterator lags behind.
    if (latest_ != nullptr && at_ > *latest_) *latest_ = at_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator old = *this;
    ++*this;
    return old;
  }
  // Equality compares position alone, and C++20 derives != from it, so the parser stops when the
  // begin copy reaches the end iterator, whatever either one's latest pointer is.
  bool operator==(const TrackingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_ = nullptr;
  const char** latest_ = nullptr;
};

class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  Builder(const char* begin, const char** latest) : begin_(begin), latest_(latest) {}

  bool null() override { return scalar(Value(Value::Kind::Null)); }
  bool boolean(bool b) override {
    Value v(Value::Kind::Bool);
    v.boolean = b;
    return scalar(std::move(v));
  }
  bool number_integer(number_integer_t n) override {
    Value v(Value::Kind::Integer);
    v.integer = n;
    return scalar(std::move(v));
  }
  bool number_unsigned(number_unsigned_t n) override {
    // Unsigned values up to INT64_MAX become Integer. 9223372036854775808, one above that, is kept
    // as a Number with that decimal text.
    if (n <= static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      return number_integer(static_cast<std::int64_t>(n));
    }
    Value v(Value::Kind::Number);
    v.text = std::to_string(n);
    return scalar(std::move(v));
  }
  bool number_float(number_float_t, const string_t& literal) override {
    Value v(Value::Kind::Number);
    v.text = literal;
    return scalar(std::move(v));
  }
  bool string(string_t& s) override {
    Value v(Value::Kind::String);
    v.text = std::move(s);
    return scalar(std::move(v));
  }
  // Returning false stops the parse.
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override {
    // Records have a dozen members at most: one allocation instead of a
    // chain of regrowths that move every member.
    Value object(Value::Kind::Object);
    object.members.reserve(12);
    return open(std::move(object));
  }
  bool key(string_t& k) override {
    tree_.pending_key = std::move(k);
    // Recorded before the member's value is read, and ValueTree::place later stores it as the
    // member's key_end.
    tree_.pending_key_end = offset();
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value(Value::Kind::Array)); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception& ex) override {
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ...
    // ; last read: '...'". The text read is cut off, and so is the literal
    // of a number out of range: messages never quote the parsed text.
    std::string what = ex.what();
    if (auto tag = what.find("] "); tag != std::string::npos) what = what.substr(tag + 2);
    if (auto quoted = what.find("; last read:"); quoted != std::string::npos) what.resize(quoted);
    if (ex.id == 406) what = "number out of range";  // "number overflow parsing '1e999'"
    error_ = std::move(what);
    error_offset_ = position;
    // Only messages in this form carry a line and column. Others, such as "number out of range",
    // get a position from parse_strict.
    names_position_ = error_.starts_with("parse error at line ");
    return false;
  }

  Value take_root() { return std::move(tree_.root); }
  const std::string& error() const { return error_; }
  std::size_t error_offset() const { return error_offset_; }
  bool error_names_position() const { return names_position_; }

 private:
  // Bytes read so far, measured from the start of the text being parsed.
  std::size_t offset() const { return static_cast<std::size_t>(*latest_ - begin_); }

  bool scalar(Value v) {
    v.end = offset();
    tree_.place(std::move(v));
    return true;
  }
  bool open(Value v) {
    // The placed container is pushed so that its children go into it until the matching end event.
    tree_.open.push_back(tree_.place(std::move(v)));
    return true;
  }
  bool close() {
    // Each end event pairs with an earlier start, so the innermost open container is the one being
    // closed.
    tree_.open.back()->end = offset();
    tree_.open.pop_back();
    return true;
  }

  const char* begin_;
  const char** latest_;
  ValueTree tree_;
  std::string error_;
  std::size_t error_offset_ = 0;
  bool names_position_ = false;
};

}  // namespace

Position locate(std::string_view text, std::size_t offset) {
  Position p{1, 1};
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++p.line;
      p.column = 1;
    } else {
      ++p.column;
    }
  }
  return p;
}

Result<Value> parse_strict(std::string_view text) {
  // The JSON library skips a byte-order mark; a reply or settings file that
  // starts with one is not a JSON text.
  if (text.starts_with("\xEF\xBB\xBF")) {
    // A fixed message, because the library itself would skip the mark and read on.
    return std::unexpected(Error(ErrorKind::Json, "expected value at line 1 column 1"));
  }
  // The furthest byte read starts at the first byte, so offset() is 0 before anything is read.
  const char* latest = text.data();
  Builder builder(text.data(), &latest);
  TrackingIterator first(text.data(), &latest);
  // The end iterator is never incremented, so it needs no latest pointer.
  TrackingIterator last(text.data() + text.size(), nullptr);
  // sax_parse's default strict mode also fails on anything other than white space after the value.
  bool ok = nlohmann::json::sax_parse(first, last, &builder);
  if (!ok) {
    // nlohmann's parse errors name line and column; the others get them here.
    if (builder.error_names_position()) return std::unexpected(Error(ErrorKind::Json, builder.error()));
    Position p = locate(text, builder.error_offset() > 0 ? builder.error_offset() - 1 : 0);
    return std::unexpected(
        Error(ErrorKind::Json, fmt::format("{} at line {} column {}", builder.error(), p.line, p.column)));
  }
  return builder.take_root();
}

std::size_t nesting_depth(const Value& value) {
  std::size_t deepest = 0;
  std::vector<std::pair<const Value*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    auto [v, depth] = pending.back();
    pending.pop_back();
    // Scalars add no level, so [[1]] gives depth 2 and 7 gives 0.
    if (v->kind != Value::Kind::Array && v->kind != Value::Kind::Object) continue;
    ++depth;
    if (depth > deepest) deepest = depth;
    for (const Value& item : v->items) pending.emplace_back(&item, depth);
    for (const Member& member : v->members) pending.emplace_back(&member.value, depth);
  }
  return deepest;
}

nlohmann::json to_general(const Value& value) {
  switch (value.kind) {
    case Value::Kind::Null: return nullptr;
    case Value::Kind::Bool: return value.boolean;
    case Value::Kind::Integer: return value.integer;
    case Value::Kind::Number: {
      // Beyond the signed range or written with fraction or exponent: let the
      // library read the literal as it would.
      return nlohmann::json::parse(value.text, nullptr, false);
    }
    case Value::Kind::String: return value.text;
    case Value::Kind::Array: {
      nlohmann::json out = nlohmann::json::array();
      for (const Value& item : value.items) out.push_back(to_general(item));
      return out;
    }
    case Value::Kind::Object: {
      nlohmann::json out = nlohmann::json::object();
      // nlohmann's default object is a std::map, so the result's keys come out in key order, not
      // in member order.
      for (const Member& member : value.members) out[member.key] = to_general(member.value);
      return out;
    }
  }
  // Reached only for a kind outside the enumerators handled above.
  return nullptr;
}

Value from_general(const nlohmann::json& value, int levels) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::null:
    // A discarded value, such as the result of a failed non-throwing parse, reads as Null.
    case T::discarded: return Value(Value::Kind::Null);
    case T::boolean: {
      Value v(Value::Kind::Bool);
      v.boolean = value.get<bool>();
      return v;
    }
    case T::number_integer: {
      Value v(Value::Kind::Integer);
      v.integer = value.get<std::int64_t>();
      return v;
    }
    case T::number_unsigned: {
      auto n = value.get<std::uint64_t>();
      if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        Value v(Value::Kind::Integer);
        v.integer = static_cast<std::int64_t>(n);
        return v;
      }
      Value v(Value::Kind::Number);
      v.text = std::to_string(n);
      return v;
    }
    case T::number_float: {
      Value v(Value::Kind::Number);
      // dump writes the library's own text for the float, which need not match how it was first
      // written.
      v.text = value.dump();
      return v;
    }
    case T::string: {
      Value v(Value::Kind::String);
      v.text = value.get<std::string>();
      return v;
    }
    // Binary shares the array case, but is_array is false for it, so it always becomes an empty
    // Array.
    case T::binary:
    case T::array: {
      Value v(Value::Kind::Array);
      // levels counts the containers still to fill. With levels 1, [[1],2] gives [[],2], and with
      // 0 any array comes back empty.
      if (levels > 0 && value.is_array()) {
        for (const auto& item : value) v.items.push_back(from_general(item, levels - 1));
      }
      return v;
    }
    case T::object: {
      Value v(Value::Kind::Object);
      if (levels > 0) {
        for (const auto& [key, item] : value.items()) {
          // key_end stays 0 because there is no parsed text to point into.
          v.members.push_back(Member{key, 0, from_general(item, levels - 1)});
        }
      }
      return v;
    }
  }
  return Value(Value::Kind::Null);
}

}  // namespace drive_core::json
