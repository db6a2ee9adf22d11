#pragma once
// Answers a request on a path with a local-only name from the local-only
// store: Office lock files, folder settings and thumbnail caches never reach
// the service, except a local-only file moved to an ordinary name, which is
// uploaded then.

#include <string_view>

#include <asio/awaitable.hpp>

#include "error.hpp"
#include "webdav/context.hpp"
#include "webdav/request_reader.hpp"
#include "webdav/response.hpp"

namespace drive_core::webdav {

// Writes its own answer; an error (a failed local write or rename, or a
// failed answer) becomes the connection's failure.
asio::awaitable<Result<void>> handle_local_only(Connection& connection, std::string_view method,
                                                std::string_view drive_path, RawRequest& request,
                                                ServerContext& context);

}  // namespace drive_core::webdav
