#include "webdav/answer_writer.hpp"

#include "webdav/file_sender.hpp"

namespace drive_core::webdav {

asio::awaitable<Result<void>> write_answer(Connection& connection, asio::thread_pool& pool, Answer& answer) {
  if (PreparedFile* prepared = answer.file()) return stream_file(connection, pool, std::move(*prepared));
  return write_response(connection, answer.status(), answer.reason(), answer.headers(), answer.body(),
                        answer.own_length());
}

}  // namespace drive_core::webdav
