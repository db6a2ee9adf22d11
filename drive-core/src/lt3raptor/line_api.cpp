/*
 * Sends a line API request with the bearer token and a JSON Accept header, gathers the whole
 * reply, and judges it by the single rule in read_line_reply. Only a send that got no reply head
 * keeps its own transport error.
 */
#include "lt3raptor/line_api.hpp"

#include <fmt/format.h>

#include "api/http_status.hpp"

namespace drive_core::lt3raptor {
namespace {

// Collects the status and the body whole, and accepts every head and every piece.
class WholeReply : public http::ReplySink {
 public:
  bool on_head(int status) override {
    status_ = status;
    return true;
  }
  std::expected<void, Error> on_body(std::string_view piece) override {
    body_.append(piece);
    return {};
  }
  int status() const { return status_; }
  const std::string& body() const { return body_; }

 private:
  int status_ = 0;
  std::string body_;
};

}  // namespace

Result<Json> read_line_reply(int status, std::string_view body) {
  Json reply = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  // A body that is not JSON is judged as a null envelope rather than as the discarded value.
  if (reply.is_discarded()) reply = nullptr;
  if (status >= 200 && status <= 299 && is_true(member(reply, "success"))) {
    const Json* data = member(reply, "data");
    return data != nullptr ? *data : Json(nullptr);
  }
  const std::string* message = as_string(member(reply, "message"));
  return fail("LT3Raptor line API {}: {}", api::status_text(status),
              message != nullptr ? *message : std::string("no message"));
}

Result<Json> call_line_api(const http::Client& client, std::string_view api_token, http::Request request) {
  request.headers.emplace_back("Authorization", fmt::format("Bearer {}", api_token));
  request.headers.emplace_back("Accept", "application/json");
  WholeReply reply;
  auto sent = client.send(request, reply);
  // A body that broke off after the head is judged like one that is not JSON.
  if (!sent && reply.status() == 0) return std::unexpected(std::move(sent.error()));
  // When the send failed after the head, the partial body is dropped and an empty body is judged
  // instead, and an empty body parses as no JSON.
  return read_line_reply(reply.status(), sent ? std::string_view(reply.body()) : std::string_view());
}

}  // namespace drive_core::lt3raptor
