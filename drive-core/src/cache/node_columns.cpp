/*
 * Pulls a node's column values out of its JSON text in one streaming pass, without building a
 * document: nlohmann's SAX parser calls ColumnReader for each token, and the reader fills the
 * NodeColumns it was given. Only the top-level object's own members count; the nesting depth it
 * keeps tells them apart from values inside nested objects and arrays. A top-level value that is
 * not an object fills nothing, yet parsing succeeds.
 */
#include "cache/node_columns.hpp"

#include <limits>

#include <nlohmann/json.hpp>

namespace drive_core::cache {
namespace {

class ColumnReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit ColumnReader(NodeColumns& out) : out_(out) {}

  bool null() override { return other(); }
  bool boolean(bool) override { return other(); }
  bool number_integer(number_integer_t n) override {
    if (at_member() && key_ == "size") {
      out_.size = n;
      return true;
    }
    return other();
  }
  bool number_unsigned(number_unsigned_t n) override {
    // An unsigned value above the int64 maximum cannot be taken as a size and clears it, like any
    // other wrong form.
    if (n <= static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      return number_integer(static_cast<number_integer_t>(n));
    }
    return other();
  }
  bool number_float(number_float_t, const string_t&) override { return other(); }
  // With a repeated key the last value wins: a string replaces the column, any other value clears
  // it.
  bool string(string_t& s) override {
    if (!at_member()) return true;
    if (auto* column = text_column()) {
      *column = std::move(s);
      return true;
    }
    return other();
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    if (depth_ == 0) top_is_object_ = true;
    return open();
  }
  bool key(string_t& k) override {
    // Only top-level keys are kept, so after a nested value closes, key_ still names the member it
    // belonged to.
    if (depth_ == 1) key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  // Returning false ends sax_parse(), which then reports failure; read_node_columns() turns the
  // saved message into kind Json.
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& ex) override {
    error_ = ex.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  bool at_member() const { return depth_ == 1 && top_is_object_; }
  std::optional<std::string>* text_column() {
    if (key_ == "name") return &out_.name;
    if (key_ == "type") return &out_.type;
    if (key_ == "entity_type") return &out_.entity_type;
    if (key_ == "entity_id") return &out_.entity_id;
    if (key_ == "etag") return &out_.etag;
    if (key_ == "mime_type") return &out_.mime_type;
    if (key_ == "updated_at") return &out_.updated_at;
    return nullptr;
  }
  // A member whose (last) value is not of the column's form clears it.
  bool other() {
    if (!at_member()) return true;
    if (auto* column = text_column()) column->reset();
    if (key_ == "size") out_.size.reset();
    return true;
  }
  // An object or array as a member's value is not the column's form, so the member's column is
  // cleared first; the values inside sit at depth 2 and are ignored.
  bool open() {
    other();
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  NodeColumns& out_;
  int depth_ = 0;
  bool top_is_object_ = false;
  std::string key_;
  std::string error_;
};

}  // namespace

Result<NodeColumns> read_node_columns(std::string_view json_text) {
  NodeColumns columns;
  ColumnReader reader(columns);
  if (!nlohmann::json::sax_parse(json_text.begin(), json_text.end(), &reader)) {
    return std::unexpected(Error(ErrorKind::Json, reader.error()));
  }
  return columns;
}

}  // namespace drive_core::cache
