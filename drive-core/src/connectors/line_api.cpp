#include "connectors/line_api.hpp"

#include <string>
#include <utility>

#include "api/http_status.hpp"
#include "api/records.hpp"

namespace drive_core::connectors {
namespace {

// Collects the reply body up to the cap.
class BodyCollector : public http::ReplySink {
 public:
  explicit BodyCollector(std::string_view label) : label_(label) {}

  bool on_head(int status) override {
    status_ = status;
    return true;
  }
  std::expected<void, Error> on_body(std::string_view piece) override {
    if (piece.size() > kMaxLineReplyBytes - body_.size()) {
      too_large_ = true;
      return std::unexpected(Error(fmt::format("{} line API {}: reply larger than {} bytes", label_,
                                               api::status_text(status_), kMaxLineReplyBytes)));
    }
    body_.append(piece);
    return {};
  }

  const std::string& body() const { return body_; }
  // The status line arrived, so a later failure happened while the body
  // was read; the cap ending the read is not such a failure.
  bool body_read_failed_after_head() const { return status_ != 0 && !too_large_; }
  int status() const { return status_; }

 private:
  std::string_view label_;
  int status_ = 0;
  bool too_large_ = false;
  std::string body_;
};

}  // namespace

http::Settings line_api_settings(std::chrono::seconds total_timeout, std::optional<std::filesystem::path> ca_file) {
  http::Settings settings;
  settings.total_timeout = total_timeout;
  settings.ca_file = std::move(ca_file);
  // Zero leaves the connect phase to the total time-out alone.
  settings.connect_timeout = std::chrono::milliseconds{0};
  return settings;
}

Result<nlohmann::json> read_line_api_reply(std::string_view label, int status, std::string_view body) {
  // The parser and nlohmann::json's destructor are iterative, but its copy
  // and comparisons recurse, as may a caller's reading: containers deeper
  // than the drive replies' bound are never built, and such a reply fails.
  bool too_deep = false;
  const nlohmann::json::parser_callback_t bound = [&too_deep](int depth, nlohmann::json::parse_event_t event,
                                                              nlohmann::json&) {
    const bool opens =
        event == nlohmann::json::parse_event_t::object_start || event == nlohmann::json::parse_event_t::array_start;
    if (opens && static_cast<std::size_t>(depth) >= api::kMaxReplyNesting) too_deep = true;
    return !too_deep;
  };
  // A body that is not JSON (empty, HTML, cut off) reads as null.
  nlohmann::json reply = nlohmann::json::parse(body, bound, /*allow_exceptions=*/false);
  if (too_deep) {
    return fail("{} line API {}: reply nested deeper than {} levels", label, api::status_text(status),
                api::kMaxReplyNesting);
  }
  if (reply.is_discarded()) reply = nullptr;

  if (status >= 200 && status <= 299 && reply.is_object()) {
    const auto success = reply.find("success");
    if (success != reply.end() && success->is_boolean() && success->get<bool>()) {
      const auto data = reply.find("data");
      return data == reply.end() ? nlohmann::json(nullptr) : *data;
    }
  }

  std::string message = "no message";
  if (reply.is_object()) {
    const auto found = reply.find("message");
    if (found != reply.end() && found->is_string()) message = found->get<std::string>();
  }
  return fail("{} line API {}: {}", label, api::status_text(status), message);
}

Result<nlohmann::json> call_line_api(const http::Client& client, std::string_view label, std::string_view api_token,
                                     http::Request request) {
  request.headers.emplace_back("Authorization", fmt::format("Bearer {}", api_token));
  request.headers.emplace_back("Accept", "application/json");
  request.limit = http::TimeLimit::Total;

  BodyCollector collector(label);
  Result<int> status = client.send(request, collector);
  if (!status) {
    // A body that breaks off (reset, time-out) reads like one that is not
    // JSON: the reply rule decides on the status alone.
    if (collector.body_read_failed_after_head()) return read_line_api_reply(label, collector.status(), "");
    return fail(std::move(status.error()));
  }
  return read_line_api_reply(label, *status, collector.body());
}

}  // namespace drive_core::connectors
