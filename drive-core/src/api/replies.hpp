#pragma once
// Reading the cloud API's replies: the envelope rules shared by every drive
// request, and the small readers the shell's sign-in borrows. Pure functions.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/records.hpp"
#include "error.hpp"

namespace drive_core::api {

// The payload of a reply whose status was neither 401 nor 404 (those are
// answered by kind before the body is read): the body decoded as UTF-8 with
// malformed sequences replaced, read as an envelope of T; "success" false
// fails with service_refusal() of its message or "API error"; no data fails with
// "missing data (status {})". The status serves only the messages.
template <typename T>
Result<T> decode_api_reply(int status, std::string_view body);

extern template Result<DriveNode> decode_api_reply<DriveNode>(int, std::string_view);
extern template Result<TreeResponse> decode_api_reply<TreeResponse>(int, std::string_view);
extern template Result<ChangesResponse> decode_api_reply<ChangesResponse>(int, std::string_view);

// The error for a reply whose "success" is false, carrying the service's
// message as it stands. The service tells a stale if_match apart only in
// words: a message containing "changed since" is of kind Stale, so that
// callers decide by kind. Pure.
Error service_refusal(std::string message);

// The first 200 characters of a reply text, as the messages below show it.
std::string body_excerpt(std::string_view text);

// "API returned invalid JSON ({}): {}" (status text, body excerpt).
Error invalid_json_error(std::string_view text, int status);
// "invalid pairing response: {}" (body excerpt).
Error invalid_pairing_response_error(std::string_view text);
// "invalid poll response: {}" (body excerpt).
Error invalid_poll_response_error(std::string_view text);

// The company id of a login reply's data: user.company.id when a string,
// else user.current_company_id when a string, else the error
// "no company linked to this account — use the main app to join or create a
// company first". Numeric ids count as absent.
Result<std::string> login_company_id(const nlohmann::json& data);

}  // namespace drive_core::api
