#pragma once
// The column copies that a node row keeps beside its JSON text, read from
// the text in one pass without building a JSON value (writes of whole pages
// make this the hot path). Pure; thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace drive_core::cache {

// Members of the top-level object: each is set when the member is a JSON
// string (size: an integer within the signed 64-bit range). Of a repeated
// key the last occurrence counts; a top-level value that is not an object
// has no members.
struct NodeColumns {
  std::optional<std::string> name;
  std::optional<std::string> type;
  std::optional<std::string> entity_type;
  std::optional<std::string> entity_id;
  std::optional<std::string> etag;
  std::optional<std::int64_t> size;
  std::optional<std::string> mime_type;
  std::optional<std::string> updated_at;
};

// Fails with kind Json when the text is not one JSON value.
Result<NodeColumns> read_node_columns(std::string_view json_text);

}  // namespace drive_core::cache
