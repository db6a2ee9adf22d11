#pragma once
// Decides the answer to one WebDAV request: maps the target to a drive path,
// keeps local-only names local, keeps the lock table current, refuses changes
// while offline and turns each method into one drive operation. The answer
// is a value; the connection writes it (webdav/answer_writer.hpp).

#include <asio/awaitable.hpp>

#include "error.hpp"
#include "webdav/answer.hpp"
#include "webdav/context.hpp"
#include "webdav/request_reader.hpp"

namespace drive_core::webdav {

// On the connection's executor; blocking drive and file work runs on the
// context's blocking pool. Writes nothing to the socket. An error means no
// answer ("empty request", "MOVE missing Destination header", or a failed
// file operation); the connection answers 500 then.
asio::awaitable<Result<Answer>> handle_request(RawRequest& request, ServerContext& context);

}  // namespace drive_core::webdav
