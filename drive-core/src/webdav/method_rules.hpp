#pragma once
// The rules of the WebDAV methods that need no I/O: preconditions, refusals,
// and the answers drive results turn into. Pure functions: no state, thread-
// safe; the handler (webdav/handler.cpp) does the drive work around them.

#include <optional>
#include <string>
#include <string_view>

#include "api/records.hpp"
#include "error.hpp"
#include "webdav/answer.hpp"
#include "webdav/paths.hpp"

namespace drive_core::webdav {

// PUT, MKCOL, DELETE and MOVE: offline, 503 read-only; under a lock whose
// token the request lacks, 423; else none and the change goes on.
std::optional<Answer> write_guard_answer(bool online, bool may_write);

// A PUT's "If-Match" value against the entry at the path (none when there is
// none). No value allows. All '"' at either end are removed; "*" allows when
// the entry exists, any other value when it equals the entry's etag.
bool if_match_allows(std::optional<std::string_view> if_match, const std::optional<api::DriveNode>& node);

// A failed upload: 412 when the service refused it as stale, else 409; the
// error's message as text.
Answer upload_failed_answer(const Error& error);

// HEAD of a drive entry: 200, "Content-Length" of its size (0 when unknown
// or negative), then its ETag when known; the length is its own.
Answer head_answer(const api::DriveNode& node);

// "ETag: \"{etag}\"", or nothing without an etag.
std::string etag_line(const std::optional<std::string>& etag);

// A MOVE's destination, checked before any drive work.
struct MovePlan {
  std::optional<Answer> refused;  // 403 outside the mount or a local-only name, 400 the root
  RequestPath destination;        // when not refused
  bool keep_existing = false;     // "Overwrite: F" (or "f"): an existing destination refuses
};
// Error (kind Other, nothing to answer) when the Destination header is missing.
Result<MovePlan> plan_move(std::optional<std::string_view> destination, std::optional<std::string_view> overwrite,
                           std::string_view prefix);
// 412 when the plan keeps an existing destination and one exists.
std::optional<Answer> overwrite_answer(const MovePlan& plan, bool destination_exists);

// PROPFIND's "Depth": a folder's children are listed unless the value,
// white space trimmed, is "0". No value means "1".
bool lists_children(std::optional<std::string_view> depth);

}  // namespace drive_core::webdav
