#include "webdav/answer_writer.hpp"

#include <memory>
#include <string>

#include "webdav/file_sender.hpp"
#include "webdav/run_blocking.hpp"

namespace drive_core::webdav {
namespace {

// The head with the first piece, then the rest, one piece per trip to the
// pool, each written whole before the next is made. The piece is shared
// with the work so a cancelled task never leaves the pool writing into
// freed memory.
asio::awaitable<Result<void>> write_pieces(Connection& connection, asio::thread_pool& pool, std::uint16_t status,
                                           std::string_view reason, std::string_view headers, PiecedBody body) {
  if (tracing()) write_trace(answer_trace_line(status, reason, headers, body.first));
  const std::uint64_t size = body.source->size();
  const std::string head = render_head(status, reason, headers, size, false);
  std::uint64_t sent = body.first.size();
  Result<void> written = co_await write_all(connection, head, body.first);
  if (!written) co_return written;
  auto piece = std::make_shared<std::string>(std::move(body.first));
  std::shared_ptr<BodyPieces> source = std::move(body.source);
  for (bool more = body.more; more;) {
    auto make = [source, piece] {
      piece->clear();
      return source->next(*piece);
    };
    more = co_await run_blocking(pool, make);
    sent += piece->size();
    written = co_await write_all(connection, *piece);
    if (!written) co_return written;
  }
  // The head promised `size` bytes; a client would wait for the missing ones.
  if (sent != size) co_return std::unexpected(Error(ErrorKind::Other, "answer body differs from its length"));
  co_return written;
}

}  // namespace

asio::awaitable<Result<void>> write_answer(Connection& connection, asio::thread_pool& pool, Answer& answer) {
  if (PreparedFile* prepared = answer.file()) return stream_file(connection, pool, std::move(*prepared));
  if (PiecedBody* pieces = answer.pieces()) {
    return write_pieces(connection, pool, answer.status(), answer.reason(), answer.headers(), std::move(*pieces));
  }
  return write_response(connection, answer.status(), answer.reason(), answer.headers(), answer.body(),
                        answer.own_length());
}

}  // namespace drive_core::webdav
