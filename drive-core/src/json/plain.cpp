#include "json/plain.hpp"

#include "json/value_tree.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace drive_core::json {
namespace {

// JSON's own whitespace (RFC 8259): the strict reader allows no other.
bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

class PlainReader {
 public:
  explicit PlainReader(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

  std::optional<Value> read() {
    skip_space();
    if (!value()) return std::nullopt;
    for (;;) {
      skip_space();
      if (tree_.open.empty()) break;
      // After a member or item: a comma and the next one, or the end of
      // the innermost container.
      Value& open = *tree_.open.back();
      const char close = open.kind == Value::Kind::Object ? '}' : ']';
      if (at_ == end_) return std::nullopt;
      if (*at_ == close) {
        ++at_;
        tree_.open.pop_back();
        continue;
      }
      if (*at_ != ',') return std::nullopt;
      ++at_;
      skip_space();
      if (open.kind == Value::Kind::Object && !key()) return std::nullopt;
      if (!value()) return std::nullopt;
    }
    if (at_ != end_) return std::nullopt;
    return std::move(tree_.root);
  }

 private:
  void skip_space() {
    while (at_ != end_ && is_json_space(*at_)) ++at_;
  }

  // A string's characters up to its closing quote; none for an escape, a
  // control character or a missing end.
  std::optional<std::string> string() {
    if (at_ == end_ || *at_ != '"') return std::nullopt;
    const char* const first = ++at_;
    while (at_ != end_) {
      const auto c = static_cast<unsigned char>(*at_);
      if (c == '"') {
        std::string text(first, at_);
        ++at_;
        return text;
      }
      if (c == '\\' || c < 0x20) return std::nullopt;
      ++at_;
    }
    return std::nullopt;
  }

  // A member's key and its colon.
  bool key() {
    std::optional<std::string> name = string();
    if (!name) return false;
    skip_space();
    if (at_ == end_ || *at_ != ':') return false;
    ++at_;
    skip_space();
    tree_.pending_key = std::move(*name);
    return true;
  }

  // Whether the text goes on with a byte that may follow a scalar.
  bool at_delimiter() const {
    return at_ == end_ || is_json_space(*at_) || *at_ == ',' || *at_ == ']' || *at_ == '}';
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - at_) < word.size() || std::string_view(at_, word.size()) != word) return false;
    at_ += word.size();
    return at_delimiter();
  }

  // An integer of up to 18 digits, which no 64-bit value overflows; a
  // fraction, an exponent or more digits are for the strict reader.
  std::optional<std::int64_t> integer() {
    const bool negative = *at_ == '-';
    if (negative) ++at_;
    const char* const digits = at_;
    std::int64_t n = 0;
    while (at_ != end_ && *at_ >= '0' && *at_ <= '9') {
      if (at_ - digits == 18) return std::nullopt;
      n = n * 10 + (*at_ - '0');
      ++at_;
    }
    if (at_ == digits) return std::nullopt;
    if (*digits == '0' && at_ - digits > 1) return std::nullopt;  // a leading zero
    if (!at_delimiter()) return std::nullopt;
    return negative ? -n : n;
  }

  // Reads one value at the current byte and places it.
  bool value() {
    if (at_ == end_) return false;
    switch (*at_) {
      case '{': {
        ++at_;
        Value object(Value::Kind::Object);
        object.members.reserve(12);  // as the strict reader does
        tree_.open.push_back(tree_.place(std::move(object)));
        skip_space();
        if (at_ != end_ && *at_ == '}') {
          ++at_;
          tree_.open.pop_back();
          return true;
        }
        return key() && value();
      }
      case '[': {
        ++at_;
        tree_.open.push_back(tree_.place(Value(Value::Kind::Array)));
        skip_space();
        if (at_ != end_ && *at_ == ']') {
          ++at_;
          tree_.open.pop_back();
          return true;
        }
        return value();
      }
      case '"': {
        std::optional<std::string> text = string();
        if (!text) return false;
        Value v(Value::Kind::String);
        v.text = std::move(*text);
        tree_.place(std::move(v));
        return true;
      }
      case 't':
      case 'f': {
        const bool truth = *at_ == 't';
        if (!literal(truth ? "true" : "false")) return false;
        Value v(Value::Kind::Bool);
        v.boolean = truth;
        tree_.place(std::move(v));
        return true;
      }
      case 'n':
        if (!literal("null")) return false;
        tree_.place(Value(Value::Kind::Null));
        return true;
      default: {
        if (*at_ != '-' && (*at_ < '0' || *at_ > '9')) return false;
        std::optional<std::int64_t> n = integer();
        if (!n) return false;
        Value v(Value::Kind::Integer);
        v.integer = *n;
        tree_.place(std::move(v));
        return true;
      }
    }
  }

  const char* at_;
  const char* const end_;
  ValueTree tree_;
};

}  // namespace

std::optional<Value> parse_plain(std::string_view text) { return PlainReader(text).read(); }

bool same_value(const Value& a, const Value& b) {
  std::vector<std::pair<const Value*, const Value*>> pending{{&a, &b}};
  while (!pending.empty()) {
    auto [x, y] = pending.back();
    pending.pop_back();
    if (x->kind != y->kind || x->boolean != y->boolean || x->integer != y->integer || x->text != y->text ||
        x->items.size() != y->items.size() || x->members.size() != y->members.size()) {
      return false;
    }
    for (std::size_t i = 0; i < x->items.size(); ++i) pending.emplace_back(&x->items[i], &y->items[i]);
    for (std::size_t i = 0; i < x->members.size(); ++i) {
      if (x->members[i].key != y->members[i].key) return false;
      pending.emplace_back(&x->members[i].value, &y->members[i].value);
    }
  }
  return true;
}

}  // namespace drive_core::json
