#pragma once
// Signing in: by e-mail and password (login) or by approving this device
// in the browser (pair_start, then pair_poll until "approved"). Both end in
// complete_sign_in (session.hpp). Each request has an HTTP client of its
// own and no time-out. Blocking; run in tasks.
//
// Replies are read by pure functions (decide_*), so every reply rule is a
// table test; the commands only add the I/O around them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "app.hpp"

namespace corvane {

struct PairingStart {
  std::string user_code;
  std::string verification_uri;
  std::string device_code;
  std::uint64_t interval = 5;

  // {"user_code","verification_uri","device_code","interval"} in that order.
  nlohmann::ordered_json to_json() const;
  bool operator==(const PairingStart&) const = default;
};

// What a login reply yields: the token and the reply's data.
struct LoginReply {
  std::string token;
  nlohmann::json data;
};
drive_core::Result<LoginReply> decide_login_reply(int status, std::string_view body);
// (user e-mail, company name) of a login reply's data.
std::pair<std::string, std::string> login_identity(const nlohmann::json& data);

drive_core::Result<PairingStart> decide_pair_start_reply(std::string_view body);

// An approved poll: the token, the company id and the optional identity.
struct PairApproval {
  std::string token;
  std::string company_id;
  std::optional<std::string> user_email;
  std::optional<std::string> company_name;
};
// "pending" (a monostate) or the approval.
drive_core::Result<std::variant<std::monostate, PairApproval>> decide_pair_poll_reply(std::string_view body);

drive_core::Result<void> login(App& app, std::string_view api_url, std::string_view email, std::string_view password,
                               const std::optional<std::string>& company_id);
drive_core::Result<PairingStart> pair_start(App& app, std::string_view api_url);
// "pending" or "approved".
drive_core::Result<std::string> pair_poll(App& app, std::string_view api_url, std::string_view device_code);

}  // namespace corvane
