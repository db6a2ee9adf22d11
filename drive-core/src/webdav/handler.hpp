#pragma once
// Answers one WebDAV request: maps the target to a drive path, keeps local-only
// names local, keeps the lock table current, refuses changes while offline
// and turns each method into one drive operation, whose result it writes.

#include <asio/awaitable.hpp>

#include "error.hpp"
#include "webdav/context.hpp"
#include "webdav/request_reader.hpp"
#include "webdav/response.hpp"

namespace drive_core::webdav {

// Success: one answer was written. An error: no answer, or part of one, was
// written ("empty request", "MOVE missing Destination header", or a failed
// write or file operation).
asio::awaitable<Result<void>> handle_request(Connection& connection, RawRequest& request, ServerContext& context);

}  // namespace drive_core::webdav
