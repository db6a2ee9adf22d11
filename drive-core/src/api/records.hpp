#pragma once
// The records of the cloud API's JSON replies, and the one JSON text the
// program writes from them (the serialised DriveNode kept by the offline
// cache). Plain values: copy and move them freely between threads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.hpp"
#include "json/strict.hpp"

namespace drive_core::api {

// One entry of the cloud drive. `path` is the entry's drive path: relative,
// "/"-separated, no leading "/", the root being "". Paths compare exactly.
struct DriveNode {
  std::string name{};
  std::string path{};
  std::string type{};                        // "folder" or "file"; compared exactly
  std::optional<std::string> entity_type{};  // "project_file" or "company_media"
  std::optional<std::string> entity_id{};
  std::optional<std::string> scope{};
  std::optional<std::string> mime_type{};
  std::optional<std::int64_t> size{};
  std::optional<std::string> etag{};
  std::optional<std::string> updated_at{};
  std::optional<std::string> created_at{};

  bool is_folder() const { return type == "folder"; }
  bool is_file() const { return type == "file"; }

  // Compact JSON with all eleven keys in declared order, absent values as
  // null. Never fails for a DriveNode; the Result lets callers pass on a
  // failure like any other of their operation.
  Result<std::string> to_json() const;

  // Reads a stored entry straight from its text, by the same rules as
  // from_json_value (a repeated key counts its last occurrence). The outer
  // error is a text that is not one JSON value; the inner one an entry that
  // parses but does not read as a DriveNode. `path` receives the text's
  // top-level "path" member when it is a string, else "".
  static Result<Result<DriveNode>> from_stored_text(std::string_view text, std::string& path);

  // Reads an entry from an already parsed value (object by key, array by
  // position). A parsed value keeps only the last of a repeated key.
  static Result<DriveNode> from_json_value(const nlohmann::json& value);

  bool operator==(const DriveNode&) const = default;
};

// One page of a folder listing.
struct TreeResponse {
  std::string path{};
  std::vector<DriveNode> nodes{};
  std::int64_t page = 0;
  std::int64_t per_page = 0;
  std::int64_t total = 0;
  bool has_more = false;

  bool operator==(const TreeResponse&) const = default;
};

// One page of the change feed: whole entries added or changed.
struct ChangesResponse {
  std::vector<DriveNode> nodes{};
  std::optional<std::string> cursor{};
  bool has_more = false;

  bool operator==(const ChangesResponse&) const = default;
};

// Every reply of the cloud API. T is DriveNode, TreeResponse,
// ChangesResponse, or nlohmann::json for an untyped payload.
template <typename T>
struct ApiEnvelope {
  bool success = false;
  std::optional<std::string> message{};
  std::optional<T> data{};  // null and missing are both none

  bool operator==(const ApiEnvelope&) const = default;
};

// Reads a reply text into an envelope whose payload has type T. The text
// must hold exactly one JSON value with only JSON white space around it.
// Errors have kind Json and describe the fault.
template <typename T>
Result<ApiEnvelope<T>> parse_api_envelope(std::string_view text);

extern template Result<ApiEnvelope<DriveNode>> parse_api_envelope<DriveNode>(std::string_view);
extern template Result<ApiEnvelope<TreeResponse>> parse_api_envelope<TreeResponse>(std::string_view);
extern template Result<ApiEnvelope<ChangesResponse>> parse_api_envelope<ChangesResponse>(std::string_view);
extern template Result<ApiEnvelope<nlohmann::json>> parse_api_envelope<nlohmann::json>(std::string_view);

// parse_api_envelope() of a reply already read into `root` (by
// json::parse_plain(), whose values carry no offsets: an error's place in
// `text` is then not told). The payload is moved out of `root`.
template <typename T>
Result<ApiEnvelope<T>> read_api_envelope(json::Value& root, std::string_view text);

extern template Result<ApiEnvelope<DriveNode>> read_api_envelope<DriveNode>(json::Value&, std::string_view);
extern template Result<ApiEnvelope<TreeResponse>> read_api_envelope<TreeResponse>(json::Value&, std::string_view);
extern template Result<ApiEnvelope<ChangesResponse>> read_api_envelope<ChangesResponse>(json::Value&, std::string_view);

// Deepest nesting of arrays and objects a reply may have in the values it
// reads, its outermost value counted as the first level.
inline constexpr std::size_t kMaxReplyNesting = 127;

}  // namespace drive_core::api
