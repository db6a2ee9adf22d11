#pragma once
// The work of one accepted connection: read one request within 90 seconds,
// hand it to the handler, turn every failure into an answer, close.

#include <chrono>
#include <memory>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "webdav/context.hpp"

namespace drive_core::webdav {

// Runs on the socket's executor, which must run one handler at a time (a
// worker's single-threaded event loop, or a strand).
asio::awaitable<void> handle_connection(asio::ip::tcp::socket socket, std::shared_ptr<ServerContext> context);

}  // namespace drive_core::webdav
