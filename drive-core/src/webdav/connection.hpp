#pragma once
// The work of one accepted connection: read one request within 90 seconds,
// hand it to the handler, turn every failure into an answer, close.

#include <chrono>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "fs_util.hpp"
#include "webdav/context.hpp"

namespace drive_core::webdav {

// Runs on `executor`, which must run one handler at a time (a worker's
// single-threaded event loop, or a strand). `socket`: the accepted
// connection, non-blocking and close-on-exec; it is registered with the
// executor's event loop only if a read or a write has to wait (see
// connection_io.hpp).
asio::awaitable<void> handle_connection(asio::any_io_executor executor, fs_util::Fd socket,
                                        std::shared_ptr<ServerContext> context);

}  // namespace drive_core::webdav
