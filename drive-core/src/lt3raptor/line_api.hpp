#pragma once
// The reply rule of the job connector's cloud calls: a request goes out with
// the bearer token and "Accept: application/json"; a 2xx reply whose JSON
// envelope says "success": true yields its "data" (null when absent); any
// other reply fails with "LT3Raptor line API {status}: {message}". A 401 is
// not an expired session here. Blocking; thread-safe.

#include <string_view>

#include "api/http_client.hpp"
#include "error.hpp"
#include "lt3raptor/attributes.hpp"

namespace drive_core::lt3raptor {

// Errors: the client's own transport error when no reply head arrived
// (kinds Http, Timeout, Io), else the message above (kind Other).
Result<Json> call_line_api(const http::Client& client, std::string_view api_token, http::Request request);

// The reply rule alone, for a status and a whole body (pure).
Result<Json> read_line_reply(int status, std::string_view body);

}  // namespace drive_core::lt3raptor
