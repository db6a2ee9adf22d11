/*
 * Reads a reply envelope in one forward pass of a single PlainScanner, writing each value straight
 * into its record member. object() walks an object's members, looks each key up in a field list
 * and passes its index to a callback that reads that value into the record; records nest through
 * optional_record() and node_list(). Each reader returns false at its first unexpected token. That
 * false climbs back to envelope(), which then gives none, so a partly read record never reaches
 * the caller.
 */
#include "api/plain_reply.hpp"

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <string>
#include <vector>

#include "api/record_fields.hpp"
#include "json/fields.hpp"
#include "json/plain_scan.hpp"

namespace drive_core::api {
namespace {

// Bit i set: field i of a record.
using FieldSet = std::uint32_t;
// The mask of the first n fields, used for required sets: first_fields(3) is 0b111, meaning a
// node's name, path and type. Callers pass 1, 3 or 6, and n must stay below 32.
constexpr FieldSet first_fields(int n) { return (FieldSet{1} << n) - 1; }

class PlainReplyReader {
 public:
  explicit PlainReplyReader(std::string_view text) : scan_(text) {}

  template <typename T>
  std::optional<ApiEnvelope<T>> envelope() {
    ApiEnvelope<T> out;
    scan_.skip_space();
    // Only "success" is required; "message" and "data" may be missing, and a missing one stays
    // none just as a null one does.
    const bool ok = object(kEnvelopeFields, first_fields(1), [&](std::size_t i) {
      switch (i) {
        case 0: return flag(out.success);
        case 1: return optional_text(out.message);
        default: return optional_record(out.data);
      }
    });
    if (!ok) return std::nullopt;
    scan_.skip_space();
    // Anything but white space after the closing brace refuses the whole text, so a text that
    // reads here holds exactly one value.
    if (!scan_.at_end()) return std::nullopt;
    return out;
  }

 private:
  // An object read member by member: a declared field by `field(i)`, once
  // at most; an undeclared one skipped when its value is a scalar. Reads
  // only when every field in `required` is there.
  template <std::size_t N, typename ReadField>
  bool object(const std::array<std::string_view, N>& fields, FieldSet required, ReadField&& field) {
    static_assert(N <= 32);
    if (!scan_.take('{')) return false;
    scan_.skip_space();
    FieldSet seen = 0;
    // An immediate '}' is an empty object, which passes only when `required` is 0; every caller
    // here requires at least one field, so "{}" always fails.
    if (!scan_.take('}')) {
      for (;;) {
        const std::optional<std::string_view> key = scan_.string();
        if (!key) return false;
        scan_.skip_space();
        if (!scan_.take(':')) return false;
        scan_.skip_space();
        // The index's bit serves twice: it rejects a second occurrence of the key, and it is
        // checked against `required` at the end. For example, a node's "size" is index 7, bit
        // 0x80.
        if (const std::optional<std::size_t> i = json::field_index(fields, *key)) {
          const FieldSet bit = FieldSet{1} << *i;
          if ((seen & bit) != 0) return false;  // a declared key twice
          seen |= bit;
          if (!field(*i)) return false;
        } else if (!scalar()) {
          // An undeclared key whose value is an object or array fails here, because scalar() reads
          // no nested value.
          return false;
        }
        scan_.skip_space();
        if (scan_.take('}')) break;
        if (!scan_.take(',')) return false;
        scan_.skip_space();
      }
    }
    // For example, a node with name and type but no path has seen 0b101 against required 0b111, so
    // it fails.
    return (seen & required) == required;
  }

  bool at_null() const { return !scan_.at_end() && scan_.peek() == 'n'; }

  bool scalar() {
    if (scan_.at_end()) return false;
    switch (scan_.peek()) {
      case '"': return scan_.string().has_value();
      case 't': return scan_.literal("true");
      case 'f': return scan_.literal("false");
      case 'n': return scan_.literal("null");
      // Anything else is tried as an integer, so a fraction, an exponent or a stray character
      // fails the whole text.
      default: return scan_.integer().has_value();
    }
  }

  // Required values are never null; optional ones stay none for null.
  bool text(std::string& out) {
    const std::optional<std::string_view> s = scan_.string();
    if (!s) return false;
    out.assign(*s);
    return true;
  }
  bool optional_text(std::optional<std::string>& out) {
    if (at_null()) return scan_.literal("null");
    const std::optional<std::string_view> s = scan_.string();
    if (!s) return false;
    out.emplace(*s);
    return true;
  }
  bool integer(std::int64_t& out) {
    const std::optional<std::int64_t> n = scan_.integer();
    if (!n) return false;
    out = *n;
    return true;
  }
  bool optional_integer(std::optional<std::int64_t>& out) {
    if (at_null()) return scan_.literal("null");
    const std::optional<std::int64_t> n = scan_.integer();
    if (!n) return false;
    out = *n;
    return true;
  }
  bool flag(bool& out) {
    if (scan_.at_end()) return false;
    // Any first character other than 't' is taken as the start of "false". A null or a number
    // given for a flag therefore fails, and no flag here is optional.
    out = scan_.peek() == 't';
    return scan_.literal(out ? "true" : "false");
  }

  template <typename T>
  bool optional_record(std::optional<T>& out) {
    // A non-null value is read into a freshly emplaced record; if that read fails, envelope()
    // drops the whole result anyway.
    if (at_null()) return scan_.literal("null");
    return record(out.emplace());
  }

  // The fields in the order of the field lists, as api/records.cpp reads them.
  bool record(DriveNode& n) {
    return object(kNodeFields, first_fields(3), [&](std::size_t i) {
      switch (i) {
        case 0: return text(n.name);
        case 1: return text(n.path);
        case 2: return text(n.type);
        case 3: return optional_text(n.entity_type);
        case 4: return optional_text(n.entity_id);
        case 5: return optional_text(n.scope);
        case 6: return optional_text(n.mime_type);
        case 7: return optional_integer(n.size);
        case 8: return optional_text(n.etag);
        case 9: return optional_text(n.updated_at);
        default: return optional_text(n.created_at);
      }
    });
  }
  bool record(TreeResponse& t) {
    return object(kTreeFields, first_fields(6), [&](std::size_t i) {
      switch (i) {
        case 0: return text(t.path);
        case 1: return node_list(t.nodes);
        case 2: return integer(t.page);
        case 3: return integer(t.per_page);
        case 4: return integer(t.total);
        default: return flag(t.has_more);
      }
    });
  }
  bool record(ChangesResponse& c) {
    // nodes and has_more are required (bits 0 and 2, mask 0b101); cursor may be missing or null.
    return object(kChangesFields, first_fields(1) | (FieldSet{1} << 2), [&](std::size_t i) {
      switch (i) {
        case 0: return node_list(c.nodes);
        case 1: return optional_text(c.cursor);
        default: return flag(c.has_more);
      }
    });
  }

  bool node_list(std::vector<DriveNode>& nodes) {
    if (!scan_.take('[')) return false;
    // Each entry opens with the only '{' outside its strings: the count of
    // them bounds the entries without a regrowth that moves every one.
    // An entry takes 31 bytes at least ({"name":"","path":"","type":""}),
    // which bounds what a text with braces inside its strings reserves.
    const std::string_view rest = scan_.rest();
    const char* at = rest.data();
    const char* const end = at + rest.size();
    std::size_t braces = 0;
    // For example, if 310 bytes follow '[' and 40 of them are '{' (some inside strings), the
    // reserve is min(40, 310/31) = 10 entries. Braces after the list's end also count, but the
    // size bound still caps the reserve.
    while ((at = static_cast<const char*>(std::memchr(at, '{', static_cast<std::size_t>(end - at)))) != nullptr) {
      ++braces;
      ++at;
    }
    nodes.reserve(std::min(braces, rest.size() / 31));
    scan_.skip_space();
    if (scan_.take(']')) return true;
    for (;;) {
      // Each entry is built in place at the vector's end, so no entry is copied.
      if (!record(nodes.emplace_back())) return false;
      scan_.skip_space();
      if (scan_.take(']')) return true;
      if (!scan_.take(',')) return false;
      scan_.skip_space();
    }
  }

  json::PlainScanner scan_;
};

}  // namespace

template <typename T>
std::optional<ApiEnvelope<T>> read_plain_reply(std::string_view text) {
  return PlainReplyReader(text).envelope<T>();
}

// Only these three payload types get a direct reader; an untyped nlohmann::json payload has none
// here.
template std::optional<ApiEnvelope<DriveNode>> read_plain_reply<DriveNode>(std::string_view);
template std::optional<ApiEnvelope<TreeResponse>> read_plain_reply<TreeResponse>(std::string_view);
template std::optional<ApiEnvelope<ChangesResponse>> read_plain_reply<ChangesResponse>(std::string_view);

}  // namespace drive_core::api
