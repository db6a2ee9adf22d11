#pragma once
// The cloud calls of the shop-data connectors (SlabSmith, Slab Inventory,
// LT3Raptor) and their one reply rule.
//
// How a connector uses it: at the start of a run, build one http::Client
// with line_api_settings(kSlabLineTimeout, world.ca_file) (or kJobLineTimeout
// for LT3Raptor; tests pass the fake service's certificate), build each request on it (method,
// URL, a JSON body or a multipart form) and hand it to call_line_api with
// the connector's label and the API token read for the run. The result is
// the reply's "data" (JSON null when absent); the error text names the
// connector, the HTTP status and the service's message, and the caller puts
// it into its status text unchanged.
//
// Blocks the calling thread for the exchange; thread-safe (the client may be
// shared). Nothing is logged; the token never appears in an error. An HTTP
// 401 is an ordinary failure here, never ErrorKind::AuthExpired: a connector
// run must not end the drive session.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/http_client.hpp"
#include "error.hpp"

namespace drive_core::connectors {

// The labels that name a connector in its error texts.
inline constexpr std::string_view kSlabSmithLabel = "SlabSmith";
inline constexpr std::string_view kSlabInventoryLabel = "Slab Inventory";
inline constexpr std::string_view kLt3RaptorLabel = "LT3Raptor";

// Total time per request, connect to the last body byte, uploads included.
inline constexpr std::chrono::seconds kSlabLineTimeout{60};
inline constexpr std::chrono::seconds kJobLineTimeout{120};

// Replies are read whole; a body larger than this fails instead of filling
// memory (the service's replies are small).
inline constexpr std::size_t kMaxLineReplyBytes = 16 * 1024 * 1024;

// A connector client's settings: the program's User-Agent, the total time-out
// and no connect time-out of its own (the total bounds the connect too);
// `ca_file` adds certificate authorities (ConnectorWorld::ca_file).
http::Settings line_api_settings(std::chrono::seconds total_timeout,
                                 std::optional<std::filesystem::path> ca_file = std::nullopt);

// The reply rule, pure: success with "data" (or null) when the status is
// 200..299 and the body is a JSON object whose "success" is the boolean true;
// otherwise "{label} line API {status}: {message}", the status as "404 Not
// Found" (or "599 <unknown status code>") and the message the body's
// "message" when it is a JSON string, else "no message" (a body that is not
// JSON counts as one without a message).
Result<nlohmann::json> read_line_api_reply(std::string_view label, int status, std::string_view body);

// Adds "Authorization: Bearer {token}" and "Accept: application/json",
// sends the request under the client's total time-out and applies the reply
// rule. Without a reply head the HTTP client's error comes back unchanged
// (kind Http or Timeout). A body over kMaxLineReplyBytes fails with
// "{label} line API {status}: reply larger than {} bytes".
Result<nlohmann::json> call_line_api(const http::Client& client, std::string_view label, std::string_view api_token,
                                     http::Request request);

}  // namespace drive_core::connectors
