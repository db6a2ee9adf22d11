#pragma once
// Answers a request on a path with a local-only name from the local-only
// store: Office lock files, folder settings and thumbnail caches never reach
// the service, except a local-only file moved to an ordinary name, which is
// uploaded then.

#include <string_view>

#include <asio/awaitable.hpp>

#include "error.hpp"
#include "webdav/answer.hpp"
#include "webdav/context.hpp"
#include "webdav/local_only_requests.hpp"
#include "webdav/request_reader.hpp"
#include "webdav/routing.hpp"

namespace drive_core::webdav {

// The answer of a local-only MOVE's outcome: 503 read-only offline, 409 with
// the upload's error as text, else the outcome's status line.
Answer local_move_answer(const LocalMoveResult& moved);

// On the connection's executor, file work on the blocking pool; writes
// nothing. A method the store does not serve gets 403. An error (a failed
// local write or rename) means no answer: the connection answers 500.
asio::awaitable<Result<Answer>> handle_local_only(Method method, std::string_view drive_path, RawRequest& request,
                                                  ServerContext& context);

}  // namespace drive_core::webdav
