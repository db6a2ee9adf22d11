/*
 * Sends the sign-in and sign-out POSTs, each on a client built for that one call. The base
 * settings are copied, then the user agent and time-outs are overridden. Two sinks receive the
 * reply: CappedBody keeps a bounded body and records whether a status arrived, and HeadOnly stops
 * at the status.
 */
#include "auth_client.hpp"

#include "api/url.hpp"
#include "text.hpp"

namespace corvane {
namespace {

using drive_core::http::Client;
using drive_core::http::ReplySink;
using drive_core::http::Request;
using drive_core::http::Settings;

// Collects the reply body up to kMaxAuthReplyBytes. got_head_ lets the caller tell "no reply at
// all" from "the body broke off".
class CappedBody final : public ReplySink {
 public:
  bool on_head(int status) override {
    status_ = status;
    got_head_ = true;
    return true;
  }
  std::expected<void, drive_core::Error> on_body(std::string_view piece) override {
    // Rejects the piece that would cross the limit. For example, 1,048,000 bytes already held plus
    // a 1,000-byte piece gives 1,049,000, which is over 1,048,576, so nothing of that piece is
    // kept.
    if (body_.size() + piece.size() > kMaxAuthReplyBytes) return std::unexpected(drive_core::Error("reply too long"));
    body_.append(piece);
    return {};
  }
  bool got_head_ = false;
  int status_ = 0;
  std::string body_;
};

class HeadOnly final : public ReplySink {
 public:
  // Declines the body as soon as the status arrives, so revoking the token never reads a reply.
  bool on_head(int) override { return false; }
  std::expected<void, drive_core::Error> on_body(std::string_view) override { return {}; }
};

// A client of our own for one call; "build HTTP client" when libcurl fails.
drive_core::Result<std::unique_ptr<Client>> one_call_client(Settings settings) {
  try {
    // A failure to build the client comes out as an exception and is turned into an ordinary error
    // result.
    return std::make_unique<Client>(std::move(settings));
  } catch (const std::exception&) {
    return drive_core::fail("build HTTP client");
  }
}

}  // namespace

drive_core::Result<AuthReply> post_for_reply(const Settings& base, const AuthRequest& request,
                                             std::string_view read_error) {
  Settings settings = base;
  settings.user_agent = std::string(drive_core::http::kUserAgent);
  // Zero for both time-outs means this request has no limit of its own.
  settings.total_timeout = std::chrono::milliseconds(0);
  settings.connect_timeout = std::chrono::milliseconds(0);
  DRIVE_TRY_DECLARE(auto client, one_call_client(std::move(settings)));

  Request http;
  http.method = "POST";
  http.url = request.url;
  http.headers = request.headers;
  if (request.json_body) {
    http.body = *request.json_body;
    http.body_content_type = "application/json";
  }
  CappedBody sink;
  auto sent = client->send(http, sink);
  if (!sent) {
    // If no status line ever came back, the failure was reaching the service. Otherwise the body
    // failed partway, or it was over the cap.
    if (!sink.got_head_) {
      return drive_core::fail(drive_core::Error(sent.error().kind(), "network error contacting API"));
    }
    return drive_core::fail(drive_core::Error(sent.error().kind(), std::string(read_error)));
  }
  // Any HTTP status counts as a reply here; judging the status is left to the caller.
  return AuthReply{*sent, drive_core::utf8_lossy(sink.body_)};
}

drive_core::Result<void> revoke_api_token(const Settings& base, std::string_view api_base_url, std::string_view token) {
  Settings settings = base;
  settings.user_agent = std::string(drive_core::http::kUserAgent);
  // The revoke call gets a 10-second total limit, so sign-out never waits on the service for
  // longer than that.
  settings.total_timeout = std::chrono::seconds(10);
  settings.connect_timeout = std::chrono::milliseconds(0);
  DRIVE_TRY_DECLARE(auto client, one_call_client(std::move(settings)));

  Request http;
  http.method = "POST";
  http.url = drive_core::api::api_endpoint(api_base_url, "/auth/logout");
  http.headers = {{"Authorization", "Bearer " + std::string(token)}};
  HeadOnly sink;
  DRIVE_TRY(client->send(http, sink));
  return {};
}

}  // namespace corvane
