#include "api/replies.hpp"

#include <fmt/format.h>

#include "api/http_status.hpp"
#include "api/plain_reply.hpp"
#include "json/plain.hpp"
#include "text.hpp"

namespace drive_core::api {

Error service_refusal(std::string message) {
  const bool stale = message.find("changed since") != std::string::npos;
  return Error(stale ? ErrorKind::Stale : ErrorKind::Other, std::move(message));
}

std::string body_excerpt(std::string_view text) { return std::string(first_chars(text, 200)); }

Error invalid_json_error(std::string_view text, int status) {
  return Error(ErrorKind::Json,
               fmt::format("API returned invalid JSON ({}): {}", status_text(status), body_excerpt(text)));
}

Error invalid_pairing_response_error(std::string_view text) {
  return Error(ErrorKind::Json, fmt::format("invalid pairing response: {}", body_excerpt(text)));
}

Error invalid_poll_response_error(std::string_view text) {
  return Error(ErrorKind::Json, fmt::format("invalid poll response: {}", body_excerpt(text)));
}

template <typename T>
Result<T> decode_api_reply(int status, std::string_view body) {
  // Replies are mostly plain JSON: read straight into their records. The
  // direct reader takes only valid UTF-8, so such a body needs no check.
  std::optional<ApiEnvelope<T>> direct = read_plain_reply<T>(body);
  // Any other body is decoded as UTF-8 (read where it lies when valid) and
  // read quickly into a value when plain, else, a faulty one included, by
  // the strict reader.
  std::string repaired;
  std::string_view text = body;
  if (!direct && !is_valid_utf8(body)) {
    repaired = utf8_lossy(body);
    text = repaired;
  }
  Result<ApiEnvelope<T>> envelope = [&]() -> Result<ApiEnvelope<T>> {
    if (direct) return std::move(*direct);
    std::optional<json::Value> plain = json::parse_plain(text);
    return plain ? read_api_envelope<T>(*plain, text) : parse_api_envelope<T>(text);
  }();
  // The decoder's own description is dropped: the status and the start of
  // the body tell the user more.
  if (!envelope) return std::unexpected(invalid_json_error(text, status));
  if (!envelope->success) return std::unexpected(service_refusal(envelope->message.value_or("API error")));
  if (!envelope->data) return fail("missing data (status {})", status_text(status));
  return std::move(*envelope->data);
}

template Result<DriveNode> decode_api_reply<DriveNode>(int, std::string_view);
template Result<TreeResponse> decode_api_reply<TreeResponse>(int, std::string_view);
template Result<ChangesResponse> decode_api_reply<ChangesResponse>(int, std::string_view);

Result<std::string> login_company_id(const nlohmann::json& data) {
  if (data.is_object()) {
    auto user = data.find("user");
    if (user != data.end() && user->is_object()) {
      auto company = user->find("company");
      if (company != user->end() && company->is_object()) {
        auto id = company->find("id");
        if (id != company->end() && id->is_string()) return id->get<std::string>();
      }
      auto current = user->find("current_company_id");
      if (current != user->end() && current->is_string()) return current->get<std::string>();
    }
  }
  return fail("no company linked to this account \u2014 use the main app to join or create a company first");
}

}  // namespace drive_core::api
