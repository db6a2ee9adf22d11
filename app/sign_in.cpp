/*
 * Turns the service's JSON answers for password sign-in and device pairing into results, and
 * drives both flows. Each decide function reads the envelope, fails when it is unreadable,
 * unsuccessful or without data, then pulls fields with string_member and object_member, which
 * yield nothing for a wrong type. login and an approved pair_poll end in complete_sign_in with a
 * settings copy holding the new URL, company and identity; pair_start only records the URL and
 * hands back the code the page polls with.
 */
#include "sign_in.hpp"

#include <fmt/format.h>

#include "api/http_status.hpp"
#include "api/records.hpp"
#include "api/replies.hpp"
#include "api/url.hpp"
#include "api_url.hpp"
#include "auth_client.hpp"
#include "session.hpp"
#include "text.hpp"

namespace corvane {
namespace {

using Envelope = drive_core::api::ApiEnvelope<nlohmann::json>;

// The parse error is dropped; callers build their own message from the body.
std::optional<Envelope> read_envelope(std::string_view body) {
  auto envelope = drive_core::api::parse_api_envelope<nlohmann::json>(body);
  if (!envelope) return std::nullopt;
  return std::move(*envelope);
}

// The member `key` of an object when it is a string.
std::optional<std::string> string_member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A non-object yields null, so a chain of lookups stops at the first value that is not an object.
const nlohmann::json* object_member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

nlohmann::ordered_json PairingStart::to_json() const {
  nlohmann::ordered_json j;
  j["user_code"] = user_code;
  j["verification_uri"] = verification_uri;
  j["device_code"] = device_code;
  j["interval"] = interval;
  return j;
}

drive_core::Result<LoginReply> decide_login_reply(int status, std::string_view body) {
  auto envelope = read_envelope(body);
  if (!envelope) {
    // Example: status 401 with a body that is no envelope gives "login failed (...)"; status 200
    // with the same body gives "unexpected login response".
    if (status < 200 || status > 299) {
      return drive_core::fail("login failed ({}): {}", drive_core::api::status_text(status), body);
    }
    return drive_core::fail("unexpected login response: {}", body);
  }
  // The service's own message is shown when it sent one, else "login failed".
  if (!envelope->success) return drive_core::fail(drive_core::Error(envelope->message.value_or("login failed")));
  if (!envelope->data) return drive_core::fail("missing login data");
  auto token = string_member(*envelope->data, "token");
  if (!token) return drive_core::fail("missing token");
  // The whole data object is kept so the company id and identity can be read from it later.
  return LoginReply{std::move(*token), std::move(*envelope->data)};
}

std::pair<std::string, std::string> login_identity(const nlohmann::json& data) {
  const nlohmann::json* user = object_member(data, "user");
  // With no user member the email is empty and the company name is "Your company"; a user that is
  // not an object gives the same, since both lookups then yield nothing.
  if (user == nullptr) return {"", "Your company"};
  std::string email = string_member(*user, "email").value_or("");
  std::string company_name = "Your company";
  if (const nlohmann::json* company = object_member(*user, "company")) {
    if (auto name = string_member(*company, "name")) company_name = std::move(*name);
  }
  return {std::move(email), std::move(company_name)};
}

drive_core::Result<PairingStart> decide_pair_start_reply(std::string_view body) {
  auto envelope = read_envelope(body);
  if (!envelope) return drive_core::fail(drive_core::api::invalid_pairing_response_error(body));
  if (!envelope->success) {
    return drive_core::fail(drive_core::Error(envelope->message.value_or("could not start pairing")));
  }
  if (!envelope->data) return drive_core::fail("missing pairing data");
  const nlohmann::json& data = *envelope->data;
  PairingStart start;
  // Missing strings become empty here instead of failing the start.
  start.user_code = string_member(data, "user_code").value_or("");
  auto complete = string_member(data, "verification_uri_complete");
  // verification_uri_complete wins when present and non-empty; otherwise the plain URI, or empty.
  start.verification_uri =
      complete && !complete->empty() ? *complete : string_member(data, "verification_uri").value_or("");
  start.device_code = string_member(data, "device_code").value_or("");
  // Only a non-negative integer is taken: 5 gives 5, while -3 or 2.5 leave the interval at its
  // initial value.
  if (const nlohmann::json* interval = object_member(data, "interval")) {
    if (interval->is_number_unsigned()) {
      start.interval = interval->get<std::uint64_t>();
    } else if (interval->is_number_integer() && interval->get<std::int64_t>() >= 0) {
      start.interval = static_cast<std::uint64_t>(interval->get<std::int64_t>());
    }
  }
  return start;
}

drive_core::Result<std::variant<std::monostate, PairApproval>> decide_pair_poll_reply(std::string_view body) {
  auto envelope = read_envelope(body);
  if (!envelope) return drive_core::fail(drive_core::api::invalid_poll_response_error(body));
  if (!envelope->success) {
    return drive_core::fail(drive_core::Error(envelope->message.value_or("pairing code expired \u2014 start again")));
  }
  if (!envelope->data) return drive_core::fail("missing poll data");
  const nlohmann::json& data = *envelope->data;
  // A missing status, a non-string one or any text but "approved" means the pairing is still
  // pending.
  if (string_member(data, "status") != std::optional<std::string>("approved")) return std::monostate{};
  auto token = string_member(data, "token");
  if (!token) return drive_core::fail("approved pairing missing token");
  auto company_id = string_member(data, "company_id");
  if (!company_id) return drive_core::fail("approved pairing missing company_id");
  // user_email and company_name may be absent in an approval and are passed on as empty optionals.
  return PairApproval{std::move(*token), std::move(*company_id), string_member(data, "user_email"),
                      string_member(data, "company_name")};
}

drive_core::Result<void> login(App& app, std::string_view api_url, std::string_view email, std::string_view password,
                               const std::optional<std::string>& company_id) {
  DRIVE_TRY_DECLARE(auto base_url, validate_api_url(api_url, app.env().official_api_base_url));
  // The email is trimmed; the password is sent exactly as given.
  const std::string trimmed_email(drive_core::trim_white_space(email));
  drive_core::AppConfig settings = app.state().config.get();
  settings.api_base_url = base_url;

  nlohmann::ordered_json request_body;
  request_body["email"] = trimmed_email;
  request_body["password"] = std::string(password);
  AuthRequest request;
  request.url = drive_core::api::api_endpoint(settings.api_base_url, "/auth/login");
  request.headers = {{"X-Client", "companion-drive"}};
  // The replace handler puts a replacement character for invalid UTF-8 instead of throwing.
  request.json_body = request_body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  DRIVE_TRY_DECLARE(auto reply, post_for_reply(app.env().http, request, "read login response"));
  DRIVE_TRY_DECLARE(auto decided, decide_login_reply(reply.status, reply.body));

  std::string company;
  // A company id that trims to empty counts as absent, so "  " takes the id from the reply.
  std::string_view given = company_id ? drive_core::trim_white_space(*company_id) : std::string_view();
  if (!given.empty()) {
    company = std::string(given);
  } else {
    DRIVE_TRY_DECLARE(auto from_reply, drive_core::api::login_company_id(decided.data));
    company = std::move(from_reply);
  }
  auto [user_email, company_name] = login_identity(decided.data);
  settings.company_id = company;
  settings.user_email = std::move(user_email);
  settings.company_name = std::move(company_name);
  return complete_sign_in(app, std::move(settings), decided.token, company);
}

drive_core::Result<PairingStart> pair_start(App& app, std::string_view api_url) {
  DRIVE_TRY_DECLARE(auto base_url, validate_api_url(api_url, app.env().official_api_base_url));
  // Stored only in the in-memory config, before the request, and kept even when the request fails.
  app.state().config.with([&](drive_core::AppConfig& c) { c.api_base_url = base_url; });

  AuthRequest request;
  request.url = drive_core::api::api_endpoint(base_url, "/companion/pair/start");
  request.headers = {{"X-Client", "companion-drive"}};
  request.json_body = "{}";
  DRIVE_TRY_DECLARE(auto reply, post_for_reply(app.env().http, request, "read pair/start response"));
  return decide_pair_start_reply(reply.body);
}

drive_core::Result<std::string> pair_poll(App& app, std::string_view api_url, std::string_view device_code) {
  DRIVE_TRY_DECLARE(auto base_url, validate_api_url(api_url, app.env().official_api_base_url));

  nlohmann::json request_body = {{"device_code", std::string(device_code)}};
  AuthRequest request;
  request.url = drive_core::api::api_endpoint(base_url, "/companion/pair/poll");
  // Unlike login and pair_start, this request sets no X-Client header.
  request.json_body = request_body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  DRIVE_TRY_DECLARE(auto reply, post_for_reply(app.env().http, request, "read pair/poll response"));
  DRIVE_TRY_DECLARE(auto decided, decide_pair_poll_reply(reply.body));
  // The page gets "pending" and polls again; nothing is stored.
  if (std::holds_alternative<std::monostate>(decided)) return std::string("pending");

  PairApproval& approval = std::get<PairApproval>(decided);
  drive_core::AppConfig settings = app.state().config.get();
  settings.api_base_url = base_url;
  settings.company_id = approval.company_id;
  settings.user_email = approval.user_email;
  settings.company_name = approval.company_name;
  // A sign-in failure is returned in place of "approved".
  DRIVE_TRY(complete_sign_in(app, std::move(settings), approval.token, approval.company_id));
  return std::string("approved");
}

}  // namespace corvane
