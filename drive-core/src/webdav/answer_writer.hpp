#pragma once
// Writes an answer the handler decided: the only place answers reach the
// socket.

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "error.hpp"
#include "webdav/answer.hpp"
#include "webdav/response.hpp"

namespace drive_core::webdav {

// On the connection's executor. An answer in memory: traced when tracing,
// then its head and body in one write where the socket takes both; the
// answer must live until the write is done. A file: moved out of the answer
// and streamed (stream_file), its later blocks read on `pool`. Errors: a
// write's (kind Io) or a file read's; after an error, part of the answer may
// be out (connection.bytes_written tells).
// No coroutine of its own, and the answer by reference: no frame and no move
// per request, and no temporaries across the write (see run_blocking.hpp).
asio::awaitable<Result<void>> write_answer(Connection& connection, asio::thread_pool& pool, Answer& answer);

}  // namespace drive_core::webdav
