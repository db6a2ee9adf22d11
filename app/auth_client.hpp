#pragma once
// The sign-in and sign-out requests of the cloud API, each on an HTTP
// client built for the one call: POST "{}/auth/login", "{}/companion/pair/start",
// "{}/companion/pair/poll" and the token revoke "{}/auth/logout".
//
// Blocking; thread-safe. The token travels only in the Authorization header
// and never into an error or a log line.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/http_client.hpp"
#include "error.hpp"

namespace corvane {

// Largest reply body the sign-in requests read; a longer one cannot be read.
inline constexpr std::size_t kMaxAuthReplyBytes = 1 << 20;

struct AuthReply {
  int status = 0;
  std::string body;  // UTF-8, malformed sequences replaced
};

struct AuthRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> json_body;  // sent with "Content-Type: application/json"
};

// Sends the request with no time-out of its own (the user waits as long as
// the service takes). Errors: "network error contacting API" when nothing
// came back, `read_error` when the body broke off or was too long.
drive_core::Result<AuthReply> post_for_reply(const drive_core::http::Settings& base, const AuthRequest& request,
                                             std::string_view read_error);

// POST "{base}/auth/logout" with the bearer token and no body; 10 seconds
// in all; any status counts as success and the body is not read. The error
// is the transport's.
drive_core::Result<void> revoke_api_token(const drive_core::http::Settings& base, std::string_view api_base_url,
                                          std::string_view token);

}  // namespace corvane
