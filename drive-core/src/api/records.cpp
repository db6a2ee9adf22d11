/*
 * Turns reply texts and stored cache entries into the API records, and writes a DriveNode back as
 * compact JSON. A reply is parsed strictly into a json::Value. A RecordReader over a record's
 * field list then hands fields by index to read_node, read_tree and read_changes, while Payload<T>
 * picks the reader an envelope's data needs and keeps an untyped payload whole under the nesting
 * limit. node_fields fixes a node's field order once, and it serves both RecordReader and
 * GeneralNodeReader, which reads an already parsed nlohmann::json by the same rules.
 */
#include "api/records.hpp"

#include <array>

#include <fmt/format.h>

#include "api/canonical_node.hpp"
#include "api/record_fields.hpp"
#include "json/fields.hpp"
#include "json/string_literal.hpp"
#include "json/strict.hpp"
#include "text.hpp"

namespace drive_core::api {
namespace {

using json::RecordReader;
using json::Source;
using json::Value;

// The node's fields in their declared order, from the strict reader of our
// own records or the general one of the service's JSON.
template <typename Reader>
Result<DriveNode> node_fields(const Reader& reader) {
  // Fields 0 to 2 are required and the other eight optional, the same split the direct reader
  // makes with first_fields(3).
  DriveNode n;
  DRIVE_TRY_ASSIGN(n.name, reader.text(0));
  DRIVE_TRY_ASSIGN(n.path, reader.text(1));
  DRIVE_TRY_ASSIGN(n.type, reader.text(2));
  DRIVE_TRY_ASSIGN(n.entity_type, reader.optional_text(3));
  DRIVE_TRY_ASSIGN(n.entity_id, reader.optional_text(4));
  DRIVE_TRY_ASSIGN(n.scope, reader.optional_text(5));
  DRIVE_TRY_ASSIGN(n.mime_type, reader.optional_text(6));
  DRIVE_TRY_ASSIGN(n.size, reader.optional_integer(7));
  DRIVE_TRY_ASSIGN(n.etag, reader.optional_text(8));
  DRIVE_TRY_ASSIGN(n.updated_at, reader.optional_text(9));
  DRIVE_TRY_ASSIGN(n.created_at, reader.optional_text(10));
  return n;
}

// Repeated keys fail by default; only from_stored_text passes LastWins.
Result<DriveNode> read_node(Value& value, const Source& source,
                            json::RepeatedKeys repeated = json::RepeatedKeys::Fail) {
  DRIVE_TRY_DECLARE(auto reader,
                    RecordReader::open(value, kNodeFields, "DriveNode", source, kNodeFields.size(), repeated));
  return node_fields(reader);
}

Result<std::vector<DriveNode>> read_node_list(const RecordReader& reader, std::size_t i) {
  DRIVE_TRY_DECLARE(Value * slot, reader.required(i));
  Value& list = *slot;
  // A list given as anything but an array is reported as an invalid type expecting "a sequence".
  if (list.kind != Value::Kind::Array) return std::unexpected(reader.invalid_type(list, "a sequence"));
  std::vector<DriveNode> nodes;
  // The parsed array's length is exact, so the reserve here needs no estimate, unlike the direct
  // reader's.
  nodes.reserve(list.items.size());
  for (Value& item : list.items) {
    DRIVE_TRY_DECLARE(auto node, read_node(item, reader.source()));
    nodes.push_back(std::move(node));
  }
  return nodes;
}

Result<TreeResponse> read_tree(Value& value, const Source& source) {
  DRIVE_TRY_DECLARE(auto reader, RecordReader::open(value, kTreeFields, "TreeResponse", source));
  TreeResponse t;
  DRIVE_TRY_ASSIGN(t.path, reader.text(0));
  DRIVE_TRY_ASSIGN(t.nodes, read_node_list(reader, 1));
  DRIVE_TRY_ASSIGN(t.page, reader.integer(2));
  DRIVE_TRY_ASSIGN(t.per_page, reader.integer(3));
  DRIVE_TRY_ASSIGN(t.total, reader.integer(4));
  DRIVE_TRY_ASSIGN(t.has_more, reader.flag(5));
  return t;
}

Result<ChangesResponse> read_changes(Value& value, const Source& source) {
  DRIVE_TRY_DECLARE(auto reader, RecordReader::open(value, kChangesFields, "ChangesResponse", source));
  ChangesResponse c;
  DRIVE_TRY_ASSIGN(c.nodes, read_node_list(reader, 0));
  DRIVE_TRY_ASSIGN(c.cursor, reader.optional_text(1));
  DRIVE_TRY_ASSIGN(c.has_more, reader.flag(2));
  return c;
}

// Maps an envelope's payload type to its reader; levels_above is the nesting outside the payload,
// and only the untyped case uses it.
template <typename T>
struct Payload;
template <>
struct Payload<DriveNode> {
  static Result<DriveNode> read(Value& v, const Source& s, std::size_t) { return read_node(v, s); }
};
template <>
struct Payload<TreeResponse> {
  static Result<TreeResponse> read(Value& v, const Source& s, std::size_t) { return read_tree(v, s); }
};
template <>
struct Payload<ChangesResponse> {
  static Result<ChangesResponse> read(Value& v, const Source& s, std::size_t) { return read_changes(v, s); }
};
template <>
struct Payload<nlohmann::json> {
  // An untyped payload is kept whole, so its nesting counts towards the limit.
  static Result<nlohmann::json> read(Value& v, const Source& s, std::size_t levels_above) {
    // The envelope counts as one level above, so a payload of depth 126 gives 127 and is kept. One
    // of depth 127 gives 128 and is reported at the payload's end.
    if (json::nesting_depth(v) + levels_above > kMaxReplyNesting) {
      return std::unexpected(s.error_at(v.end, "recursion limit exceeded"));
    }
    return json::to_general(v);
  }
};

}  // namespace

Result<std::string> DriveNode::to_json() const {
  std::string out;
  out.reserve(128);
  // Every member but the first gets a leading comma, so only "name" passes first.
  const auto text = [&out](std::string_view key, std::string_view value, bool first = false) {
    if (!first) out += ',';
    json::append_json_string(out, key);
    out += ':';
    // Records hold valid UTF-8 when read from JSON; anything else is
    // replaced rather than written malformed.
    if (is_valid_utf8(value)) {
      json::append_json_string(out, value);
    } else {
      json::append_json_string(out, utf8_lossy(value));
    }
  };
  // An absent value still writes its key with null, so the output always carries all eleven keys.
  // The null branch writes its own comma because it bypasses text().
  const auto optional = [&](std::string_view key, const std::optional<std::string>& value) {
    if (value) {
      text(key, *value);
    } else {
      out += ',';
      json::append_json_string(out, key);
      out += ":null";
    }
  };
  out += '{';
  text("name", name, true);
  text("path", path);
  text("type", type);
  optional("entity_type", entity_type);
  optional("entity_id", entity_id);
  optional("scope", scope);
  optional("mime_type", mime_type);
  out += ",\"size\":";
  out += size ? std::to_string(*size) : "null";
  optional("etag", etag);
  optional("updated_at", updated_at);
  optional("created_at", created_at);
  out += '}';
  return out;
}

namespace {

// Reading a stored entry straight from the parsed value, by the same rules
// as a reply; a parsed value has no repeated keys left to judge.
class GeneralNodeReader {
 public:
  explicit GeneralNodeReader(const nlohmann::json& value) : value_(value) {}

  // An object is searched by key, and a missing key gives nullptr. An array is indexed by position
  // directly, which stays in range only because from_json_value first checks that the array has
  // exactly 11 elements.
  const nlohmann::json* slot(std::size_t i) const {
    if (value_.is_object()) {
      auto it = value_.find(kNodeFields[i]);
      return it == value_.end() ? nullptr : &*it;
    }
    return &value_[i];
  }
  // The value is converted to a json::Value only to reuse its description, so both readers word
  // type errors alike.
  static Error invalid(const nlohmann::json& v, std::string_view expected) {
    // Describe the value the way the strict reader does.
    return Error(ErrorKind::Json,
                 fmt::format("invalid type: {}, expected {}", json::describe(json::from_general(v, 0)), expected));
  }
  Result<std::string> text(std::size_t i) const {
    const nlohmann::json* v = slot(i);
    if (v == nullptr) return std::unexpected(Error(ErrorKind::Json, fmt::format("missing field `{}`", kNodeFields[i])));
    if (!v->is_string()) return std::unexpected(invalid(*v, "a string"));
    return v->get<std::string>();
  }
  Result<std::optional<std::string>> optional_text(std::size_t i) const {
    const nlohmann::json* v = slot(i);
    if (v == nullptr || v->is_null()) return std::optional<std::string>{};
    if (!v->is_string()) return std::unexpected(invalid(*v, "a string"));
    return std::optional<std::string>(v->get<std::string>());
  }
  Result<std::optional<std::int64_t>> optional_integer(std::size_t i) const {
    const nlohmann::json* v = slot(i);
    if (v == nullptr || v->is_null()) return std::optional<std::int64_t>{};
    // Signed integers are taken as they are, and unsigned ones only up to INT64_MAX. So
    // 9223372036854775808 fails with "expected i64", as do floats, strings and booleans.
    if (v->is_number_integer() && !v->is_number_unsigned()) return std::optional<std::int64_t>(v->get<std::int64_t>());
    if (v->is_number_unsigned() && v->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
      return std::optional<std::int64_t>(static_cast<std::int64_t>(v->get<std::uint64_t>()));
    }
    return std::unexpected(invalid(*v, "i64"));
  }

 private:
  const nlohmann::json& value_;
};

}  // namespace

Result<Result<DriveNode>> DriveNode::from_stored_text(std::string_view text, std::string& path) {
  // The cache keeps the texts to_json wrote: read those the fast way.
  if (auto node = read_canonical_node(text)) {
    // On this path, `path` comes from the read node itself.
    path = node->path;
    return Result<DriveNode>(std::move(*node));
  }
  DRIVE_TRY_DECLARE(Value value, json::parse_strict(text));
  // `path` is set before the node is read, so it is known even when the inner result is an error.
  // For example, {"path":"a","path":1} leaves it "".
  path.clear();
  if (value.kind == Value::Kind::Object) {
    for (const json::Member& member : value.members) {  // the last one counts
      if (member.key == "path") path = member.value.kind == Value::Kind::String ? member.value.text : "";
    }
  }
  // Last-wins matches from_json_value, whose parsed value has already kept only the last of a
  // repeated key.
  return read_node(value, Source{}, json::RepeatedKeys::LastWins);
}

Result<DriveNode> DriveNode::from_json_value(const nlohmann::json& value) {
  // Length is checked before kind: a 10-element array fails with "invalid length 10, expected
  // DriveNode 11 elements".
  if (value.is_array() && value.size() != kNodeFields.size()) {
    return std::unexpected(Error(ErrorKind::Json, fmt::format("invalid length {}, expected DriveNode {} elements",
                                                              value.size(), kNodeFields.size())));
  }
  if (!value.is_object() && !value.is_array()) {
    return std::unexpected(GeneralNodeReader::invalid(value, "struct DriveNode"));
  }
  GeneralNodeReader reader(value);
  return node_fields(reader);
}

template <typename T>
Result<ApiEnvelope<T>> parse_api_envelope(std::string_view text) {
  DRIVE_TRY_DECLARE(auto root, json::parse_strict(text));
  return read_api_envelope<T>(root, text);
}

template <typename T>
Result<ApiEnvelope<T>> read_api_envelope(json::Value& root, std::string_view text) {
  Source source{text};
  DRIVE_TRY_DECLARE(auto reader, RecordReader::open(root, kEnvelopeFields, "ApiEnvelope", source));
  ApiEnvelope<T> envelope;
  DRIVE_TRY_ASSIGN(envelope.success, reader.flag(0));
  DRIVE_TRY_ASSIGN(envelope.message, reader.optional_text(1));
  // Without data the payload stays none. Its reader gets levels_above 1 for the envelope object
  // itself.
  if (reader.present(2)) {
    DRIVE_TRY_DECLARE(auto data, Payload<T>::read(*reader.slot(2), source, 1));
    envelope.data = std::move(data);
  }
  return envelope;
}

// parse_api_envelope has four instantiations including the untyped payload, while
// read_api_envelope has only three, so an untyped payload is read only from text.
template Result<ApiEnvelope<DriveNode>> parse_api_envelope<DriveNode>(std::string_view);
template Result<ApiEnvelope<TreeResponse>> parse_api_envelope<TreeResponse>(std::string_view);
template Result<ApiEnvelope<ChangesResponse>> parse_api_envelope<ChangesResponse>(std::string_view);
template Result<ApiEnvelope<nlohmann::json>> parse_api_envelope<nlohmann::json>(std::string_view);
template Result<ApiEnvelope<DriveNode>> read_api_envelope<DriveNode>(json::Value&, std::string_view);
template Result<ApiEnvelope<TreeResponse>> read_api_envelope<TreeResponse>(json::Value&, std::string_view);
template Result<ApiEnvelope<ChangesResponse>> read_api_envelope<ChangesResponse>(json::Value&, std::string_view);

}  // namespace drive_core::api
