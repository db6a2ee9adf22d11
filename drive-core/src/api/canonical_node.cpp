/*
 * Parses the compact node text field by field with a forward-only Cursor, each reader taking
 * exactly its own token and failing on any byte outside the writer's form. The three entry points
 * chain the same key literals in one fixed order through short-circuiting &&, so the first
 * mismatch stops the reading and nothing partly read is returned. done() then insists that nothing
 * follows the closing brace. read_canonical_node decodes escapes into owned strings; the view
 * reader and is_canonical_text_of accept only unescaped strings and point into the input.
 */
#include "api/canonical_node.hpp"

#include <charconv>
#include <limits>

#include "json/plain_scan.hpp"
#include "text.hpp"

namespace drive_core::api {
namespace {

using json::plain_run;
using json::PlainRun;

// Reads left to right and at_ only grows; a failed read may leave at_ partway through a token, so
// a Cursor is not read further after a failure.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool literal(std::string_view expected) {
    // substr(at_) cannot throw because every advance stays within the text's size; a mismatch
    // consumes nothing.
    if (!text_.substr(at_).starts_with(expected)) return false;
    at_ += expected.size();
    return true;
  }
  bool done() const { return at_ == text_.size(); }

  // A JSON string with only the writer's escapes.
  bool string(std::string& out) {
    if (!literal("\"")) return false;
    out.clear();
    for (;;) {
      // A stop byte other than the closing quote is taken as the start of an escape, whose letter
      // is the byte after it.
      const std::size_t stop = plain_run(text_, at_).stop;
      // A control byte must have been escaped.
      if (stop == std::string_view::npos || static_cast<unsigned char>(text_[stop]) < 0x20) return false;
      out.append(text_.substr(at_, stop - at_));
      at_ = stop + 1;
      // UTF-8 is checked once on the decoded whole, so bytes that came from escapes are judged
      // too.
      if (text_[stop] == '"') return is_valid_utf8(out);
      if (at_ >= text_.size()) return false;
      char e = text_[at_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case 'b': out += '\b'; break;
        case 't': out += '\t'; break;
        case 'n': out += '\n'; break;
        case 'f': out += '\f'; break;
        case 'r': out += '\r'; break;
        case 'u': {
          // The writer escapes only controls below U+0020 this way.
          if (!literal("00") || at_ + 2 > text_.size()) return false;
          unsigned value = 0;
          auto [end, ec] = std::from_chars(text_.data() + at_, text_.data() + at_ + 2, value, 16);
          if (ec != std::errc() || end != text_.data() + at_ + 2 || value >= 0x20) return false;
          out += static_cast<char>(value);
          at_ += 2;
          break;
        }
        default: return false;
      }
    }
  }

  // A JSON string without escapes, as a view into the text.
  bool view(std::string_view& out) {
    if (!literal("\"")) return false;
    const PlainRun plain = plain_run(text_, at_);
    // A run that ends anywhere but at a closing quote, as one ending at an escape does, is
    // refused.
    if (plain.stop == std::string_view::npos || text_[plain.stop] != '"') return false;
    std::string_view run = text_.substr(at_, plain.stop - at_);
    // A pure ASCII run needs no UTF-8 check.
    if (plain.non_ascii && !is_valid_utf8(run)) return false;
    out = run;
    at_ = plain.stop + 1;
    return true;
  }

  bool optional_view(std::optional<std::string_view>& out) {
    if (literal("null")) {
      out.reset();
      return true;
    }
    std::string_view value;
    if (!view(value)) return false;
    out = value;
    return true;
  }

  bool optional_string(std::optional<std::string>& out) {
    if (literal("null")) {
      out.reset();
      return true;
    }
    std::string value;
    if (!string(value)) return false;
    out = std::move(value);
    return true;
  }

  // An integer as the writer writes it: optional "-", digits, no leading zero.
  bool optional_integer(std::optional<std::int64_t>& out) {
    if (literal("null")) {
      out.reset();
      return true;
    }
    std::size_t start = at_;
    if (at_ < text_.size() && text_[at_] == '-') ++at_;
    std::size_t digits = at_;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    // Refuses an empty digit run and a leading zero: "007" fails, while "0" and "-12" pass.
    // text_[digits] is read only once a digit is known to be there.
    if (at_ == digits || (text_[digits] == '0' && at_ - digits > 1)) return false;
    if (digits > start && at_ - digits == 1 && text_[digits] == '0') return false;  // "-0": never written
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text_.data() + start, text_.data() + at_, value);
    if (ec != std::errc() || end != text_.data() + at_) return false;  // out of range: the general reader judges
    // A fraction or an exponent after the digits means the value is not written as an integer, so
    // "1.5" and "2e3" are refused.
    if (at_ < text_.size() && (text_[at_] == '.' || text_[at_] == 'e' || text_[at_] == 'E')) return false;
    out = value;
    return true;
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

std::optional<DriveNode> read_canonical_node(std::string_view text) {
  Cursor c(text);
  DriveNode n;
  bool ok = c.literal("{\"name\":") && c.string(n.name) && c.literal(",\"path\":") && c.string(n.path) &&
            c.literal(",\"type\":") && c.string(n.type) && c.literal(",\"entity_type\":") &&
            c.optional_string(n.entity_type) && c.literal(",\"entity_id\":") && c.optional_string(n.entity_id) &&
            c.literal(",\"scope\":") && c.optional_string(n.scope) && c.literal(",\"mime_type\":") &&
            c.optional_string(n.mime_type) && c.literal(",\"size\":") && c.optional_integer(n.size) &&
            c.literal(",\"etag\":") && c.optional_string(n.etag) && c.literal(",\"updated_at\":") &&
            c.optional_string(n.updated_at) && c.literal(",\"created_at\":") && c.optional_string(n.created_at) &&
            c.literal("}") && c.done();
  if (!ok) return std::nullopt;
  return n;
}

std::optional<NodeView> read_canonical_node_view(std::string_view text) {
  Cursor c(text);
  NodeView n;
  // NodeView has no field for these four keys, so their values are checked and then dropped into
  // one throwaway slot.
  std::optional<std::string_view> skipped;
  bool ok = c.literal("{\"name\":") && c.view(n.name) && c.literal(",\"path\":") && c.view(n.path) &&
            c.literal(",\"type\":") && c.view(n.type) && c.literal(",\"entity_type\":") && c.optional_view(skipped) &&
            c.literal(",\"entity_id\":") && c.optional_view(skipped) && c.literal(",\"scope\":") &&
            c.optional_view(skipped) && c.literal(",\"mime_type\":") && c.optional_view(skipped) &&
            c.literal(",\"size\":") && c.optional_integer(n.size) && c.literal(",\"etag\":") &&
            c.optional_view(n.etag) && c.literal(",\"updated_at\":") && c.optional_view(n.updated_at) &&
            c.literal(",\"created_at\":") && c.optional_view(n.created_at) && c.literal("}") && c.done();
  if (!ok) return std::nullopt;
  return n;
}

bool is_canonical_text_of(const DriveNode& node, std::string_view text) {
  Cursor c(text);
  // Any escape in the text makes view() fail, so the answer is false even when the decoded value
  // would match.
  const auto same = [&c](std::string_view key, std::string_view value) {
    std::string_view read;
    return c.literal(key) && c.view(read) && read == value;
  };
  const auto same_optional = [&c](std::string_view key, const std::optional<std::string>& value) {
    std::optional<std::string_view> read;
    // The optional view is compared with the node's optional string: two empty ones match, and
    // engaged ones compare by content.
    return c.literal(key) && c.optional_view(read) && read == value;
  };
  std::optional<std::int64_t> size;
  return same("{\"name\":", node.name) && same(",\"path\":", node.path) && same(",\"type\":", node.type) &&
         same_optional(",\"entity_type\":", node.entity_type) && same_optional(",\"entity_id\":", node.entity_id) &&
         same_optional(",\"scope\":", node.scope) && same_optional(",\"mime_type\":", node.mime_type) &&
         c.literal(",\"size\":") && c.optional_integer(size) && size == node.size &&
         same_optional(",\"etag\":", node.etag) && same_optional(",\"updated_at\":", node.updated_at) &&
         same_optional(",\"created_at\":", node.created_at) && c.literal("}") && c.done();
}

}  // namespace drive_core::api
