/*
 * Parses plain JSON into a Value tree without recursion, and compares two trees. PlainReader
 * drives a PlainScanner and builds through a ValueTree. value() reads one scalar, or opens a
 * container and reads only its first entry. read() then loops over the commas and closing brackets
 * of the innermost open container until none is open. Any byte outside the plain form gives none.
 */
#include "json/plain.hpp"

#include "json/plain_scan.hpp"
#include "json/value_tree.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace drive_core::json {
namespace {

class PlainReader {
 public:
  explicit PlainReader(std::string_view text) : scan_(text) {}

  std::optional<Value> read() {
    scan_.skip_space();
    // For "[1,2]", value() opens the array and reads 1. The loop takes ',' and reads 2, then takes
    // ']' and closes the array, which ends the loop.
    if (!value()) return std::nullopt;
    for (;;) {
      scan_.skip_space();
      if (tree_.open.empty()) break;
      // After a member or item: a comma and the next one, or the end of
      // the innermost container.
      Value& open = *tree_.open.back();
      if (scan_.take(open.kind == Value::Kind::Object ? '}' : ']')) {
        tree_.open.pop_back();
        continue;
      }
      if (!scan_.take(',')) return std::nullopt;
      scan_.skip_space();
      if (open.kind == Value::Kind::Object && !key()) return std::nullopt;
      if (!value()) return std::nullopt;
    }
    // Only whitespace may follow the outer value, so "1 2" gives none.
    if (!scan_.at_end()) return std::nullopt;
    return std::move(tree_.root);
  }

 private:
  // A member's key and its colon.
  bool key() {
    std::optional<std::string_view> name = scan_.string();
    if (!name) return false;
    scan_.skip_space();
    if (!scan_.take(':')) return false;
    scan_.skip_space();
    // The key is kept for the value read next.
    tree_.pending_key.assign(*name);
    return true;
  }

  // Reads one value at the current byte and places it.
  bool value() {
    if (scan_.at_end()) return false;
    switch (scan_.peek()) {
      case '{': {
        scan_.take('{');
        Value object(Value::Kind::Object);
        object.members.reserve(12);  // as the strict reader does
        // The object stays on the open stack until its closing brace; an empty one is closed at
        // once.
        tree_.open.push_back(tree_.place(std::move(object)));
        scan_.skip_space();
        if (scan_.take('}')) {
          tree_.open.pop_back();
          return true;
        }
        // Only the first member is read here; read()'s loop takes the rest.
        return key() && value();
      }
      case '[': {
        scan_.take('[');
        tree_.open.push_back(tree_.place(Value(Value::Kind::Array)));
        scan_.skip_space();
        if (scan_.take(']')) {
          tree_.open.pop_back();
          return true;
        }
        return value();
      }
      case '"': {
        std::optional<std::string_view> text = scan_.string();
        if (!text) return false;
        Value v(Value::Kind::String);
        v.text.assign(*text);
        tree_.place(std::move(v));
        return true;
      }
      case 't':
      case 'f': {
        // literal() also requires a delimiter after the word, so "trueX" fails.
        const bool truth = scan_.peek() == 't';
        if (!scan_.literal(truth ? "true" : "false")) return false;
        Value v(Value::Kind::Bool);
        v.boolean = truth;
        tree_.place(std::move(v));
        return true;
      }
      case 'n':
        if (!scan_.literal("null")) return false;
        tree_.place(Value(Value::Kind::Null));
        return true;
      default: {
        // Any other byte, a minus sign included, is tried as an integer.
        std::optional<std::int64_t> n = scan_.integer();
        if (!n) return false;
        Value v(Value::Kind::Integer);
        v.integer = *n;
        tree_.place(std::move(v));
        return true;
      }
    }
  }

  PlainScanner scan_;
  ValueTree tree_;
};

}  // namespace

std::optional<Value> parse_plain(std::string_view text) { return PlainReader(text).read(); }

bool same_value(const Value& a, const Value& b) {
  // An explicit stack of pairs replaces recursion.
  std::vector<std::pair<const Value*, const Value*>> pending{{&a, &b}};
  while (!pending.empty()) {
    auto [x, y] = pending.back();
    pending.pop_back();
    // Every scalar field is compared whatever the kind, so two values also differ in a field their
    // kind does not use.
    if (x->kind != y->kind || x->boolean != y->boolean || x->integer != y->integer || x->text != y->text ||
        x->items.size() != y->items.size() || x->members.size() != y->members.size()) {
      return false;
    }
    for (std::size_t i = 0; i < x->items.size(); ++i) pending.emplace_back(&x->items[i], &y->items[i]);
    for (std::size_t i = 0; i < x->members.size(); ++i) {
      // Members are matched in order, so the same members in another order differ.
      if (x->members[i].key != y->members[i].key) return false;
      pending.emplace_back(&x->members[i].value, &y->members[i].value);
    }
  }
  return true;
}

}  // namespace drive_core::json
