/*
 * Decides WebDAV refusals and answers from request facts and drive results without touching the
 * drive. MOVE takes two steps: plan_move checks the Destination before any lookup, and
 * overwrite_answer needs that plan plus whether the destination exists. Each function returns a
 * new value and keeps no state between calls.
 */
#include "webdav/method_rules.hpp"

#include <fmt/format.h>

#include "webdav/local_only_names.hpp"
#include "webdav/request_head.hpp"

namespace drive_core::webdav {

std::optional<Answer> write_guard_answer(bool online, bool may_write) {
  // Offline is tested before the lock, so an offline write always gets the read-only answer even
  // when a lock would also refuse it.
  if (!online) return Answer::offline_read_only();
  if (!may_write) return Answer::empty(423, "Locked");
  return std::nullopt;
}

bool if_match_allows(std::optional<std::string_view> if_match, const std::optional<api::DriveNode>& node) {
  if (!if_match) return true;
  std::string_view value = *if_match;
  while (!value.empty() && value.front() == '"') value.remove_prefix(1);
  while (!value.empty() && value.back() == '"') value.remove_suffix(1);
  // The quotes are stripped before this test, so a quoted "*" also only asks whether the entry
  // exists.
  if (value == "*") return node.has_value();
  // A missing entry or an entry without an etag fails every value but "*"; an If-Match of "abc"
  // (quoted) matches etag abc.
  return node && node->etag && *node->etag == value;
}

Answer upload_failed_answer(const Error& error) {
  if (error.has(ErrorKind::Stale)) return Answer::text(412, "Precondition Failed", error.message());
  return Answer::text(409, "Conflict", error.message());
}

std::string etag_line(const std::optional<std::string>& etag) {
  return etag ? fmt::format("ETag: \"{}\"", *etag) : std::string();
}

Answer head_answer(const api::DriveNode& node) {
  // Example: size -5 or no size gives 0, and size 42 gives 42.
  const std::int64_t size = node.size.value_or(0) < 0 ? 0 : node.size.value_or(0);
  std::string headers = fmt::format("Content-Length: {}", size);
  // The CRLF separator is added only with an etag, so the header block never ends in an empty
  // line.
  if (node.etag) headers += "\r\n" + etag_line(node.etag);
  return Answer(200, "OK", std::move(headers)).with_own_length();
}

Result<MovePlan> plan_move(std::optional<std::string_view> destination, std::optional<std::string_view> overwrite,
                           std::string_view prefix) {
  // A missing header is the only error; every other refusal is kept in plan.refused, so callers
  // must check that before using destination.
  if (!destination) return std::unexpected(Error("MOVE missing Destination header"));
  MovePlan plan;
  std::optional<RequestPath> resolved = resolve_request_path(*destination, prefix);
  if (!resolved) {
    plan.refused = Answer::empty(403, "Forbidden");
  } else if (resolved->path.empty()) {
    plan.refused = Answer::empty(400, "Bad Request");
  } else if (is_local_only_name(resolved->name)) {
    plan.refused = Answer::empty(403, "Forbidden");
  } else {
    plan.destination = std::move(*resolved);
    // An absent header compares unequal to both letters, so overwriting is the default; "T" or any
    // other value also overwrites.
    plan.keep_existing = overwrite == "F" || overwrite == "f";
  }
  return plan;
}

std::optional<Answer> overwrite_answer(const MovePlan& plan, bool destination_exists) {
  if (plan.keep_existing && destination_exists) return Answer::empty(412, "Precondition Failed");
  return std::nullopt;
}

// Example: " 0 " lists nothing after trimming, while "1" or "infinity" lists the children.
bool lists_children(std::optional<std::string_view> depth) { return trim_white_space(depth.value_or("1")) != "0"; }

}  // namespace drive_core::webdav
