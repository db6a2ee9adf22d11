#include "webdav/connection.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "log.hpp"
#include "webdav/answer_writer.hpp"
#include "webdav/handler.hpp"
#include "webdav/request_reader.hpp"
#include "webdav/response.hpp"
#include "webdav/run_blocking.hpp"

namespace drive_core::webdav {
namespace {

using asio::ip::tcp;

enum class ReadOutcome { Complete, TimedOut, Failed };

// The 90-second limit of one request. It measures the client's sending:
// while the request's own bytes are written to their spool file the clock
// stands still, so a body that has arrived never times out because the
// disk or other uploads are slow. Its timer is armed at the first read that
// waits for the client; until then the time is counted without one (a
// request that has arrived whole never arms it).
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Deadline(Clock::duration limit) : left_(limit), since_(Clock::now()) {}
  bool expired() const { return expired_ && *expired_; }
  // Before a read waits on `socket`: starts the timer with what is left.
  void arm(tcp::socket& socket) {
    if (timer_) return;
    left_ -= Clock::now() - since_;
    socket_ = &socket;
    timer_.emplace(socket.get_executor());
    expired_ = std::make_shared<bool>(false);
    start();
  }
  // Stops and starts the clock around work of our own.
  void pause() {
    if (expired()) return;
    if (!timer_) {
      left_ -= Clock::now() - since_;
      return;
    }
    left_ = timer_->expiry() - Clock::now();
    timer_->cancel();
  }
  void resume() {
    if (expired()) return;
    if (!timer_) {
      since_ = Clock::now();
      return;
    }
    start();
  }
  void cancel() {
    if (timer_) timer_->cancel();
  }

 private:
  void start() {
    timer_->expires_after(left_);
    // The flag is shared with the handler, which may run after the task.
    timer_->async_wait([expired = expired_, &socket = *socket_](std::error_code ec) {
      if (ec) return;  // cancelled: read in time, or paused
      *expired = true;
      socket.cancel();
    });
  }

  Clock::duration left_;
  Clock::time_point since_;  // while no timer runs: when the clock last started
  tcp::socket* socket_ = nullptr;
  std::optional<asio::steady_timer> timer_;
  std::shared_ptr<bool> expired_;
};

// Reads one request into `reader`. File writes of a spooled body run on the
// spool pool; everything else on the connection's strand.
// The most bytes one read takes once a PUT body is streaming to its spool
// file: each read costs a trip to the pool, so it should be large.
constexpr std::size_t kSpoolReadBytes = 1024 * 1024;
// Kept bodies longer than this are spooled rather than held in memory.
constexpr std::uint64_t kMemoryBodyBytes = 64 * 1024;

// The request line and headers (a few hundred bytes as a rule) are read in
// blocks this large, kept in the task's frame: a frame of kReadBytes per
// connection made the workers' heaps grow and shrink with the connections,
// and the shrinking (madvise) and faulting back cost more than the request.
constexpr std::size_t kHeadReadBytes = 4096;

asio::awaitable<ReadOutcome> read_request(Connection& connection, RequestReader& reader, ServerContext& context,
                                          Deadline& deadline) {
  std::array<char, kHeadReadBytes> small;
  std::unique_ptr<char[]> body;   // kReadBytes, once a body asks for more than `small`
  std::unique_ptr<char[]> large;  // only once a PUT body is under way
  std::string start;              // the first bytes, to see a PUT before its head is complete
  while (reader.status() == RequestReader::Status::NeedMore) {
    if (deadline.expired()) co_return ReadOutcome::TimedOut;
    const bool put_body = reader.head_complete() && reader.spools_body();
    if (put_body && !large) large = std::make_unique_for_overwrite<char[]>(kSpoolReadBytes);
    // Bytes past the end of the request are ignored by the reader, so a PUT
    // body may be read in blocks larger than it asks for.
    std::size_t size = put_body ? kSpoolReadBytes : reader.read_size();
    char* buffer = large.get();
    if (!put_body && !reader.head_complete()) size = std::min(size, small.size());
    if (!put_body && size <= small.size()) buffer = small.data();
    if (!put_body && size > small.size()) {
      if (!body) body = std::make_unique_for_overwrite<char[]>(kReadBytes);
      buffer = body.get();
    }
    std::error_code ec;
    std::size_t n = 0;
    if (std::optional<ReadSome> now = read_now(connection, buffer, size)) {
      n = now->bytes;
      ec = now->error;
    } else {
      Result<tcp::socket*> socket = connection.socket();
      if (!socket) {
        reader.read_failed(socket.error().message());
        continue;
      }
      deadline.arm(**socket);
      n = co_await (*socket)->async_read_some(asio::buffer(buffer, size),
                                              asio::redirect_error(asio::use_awaitable, ec));
    }
    if (deadline.expired()) co_return ReadOutcome::TimedOut;
    if (ec == asio::error::eof) {
      reader.end_of_stream();
      continue;
    }
    if (ec) {
      reader.read_failed(ec.message());
      continue;
    }
    std::string_view bytes(buffer, n);
    if (start.size() < 5) start.append(bytes.substr(0, 5 - start.size()));
    // A spooled body (PUT, a large PROPPATCH) goes to its file as it is fed:
    // blocking file work. Before the head is complete the method says
    // whether the body may be spooled.
    bool spooled =
        reader.head_complete() ? reader.spools_body() : start.starts_with("PUT") || start.starts_with("PROPP");
    if (spooled) {
      auto feed = [&reader, bytes] { return reader.feed(bytes); };
      deadline.pause();
      co_await run_blocking(*context.spool_pool, feed);
      deadline.resume();
    } else {
      reader.feed(bytes);
    }
  }
  co_return reader.status() == RequestReader::Status::Complete ? ReadOutcome::Complete : ReadOutcome::Failed;
}

}  // namespace

asio::awaitable<void> handle_connection(asio::any_io_executor executor, fs_util::Fd socket,
                                        std::shared_ptr<ServerContext> context) {
  // The logger is fetched (under its registry's lock) only to log.
  auto log = [] { return logger(log_target::kWebdavServer); };
  Connection connection(std::move(executor), std::move(socket));

  // One deadline over the request line, the headers and the whole body.
  Deadline deadline(context->request_deadline);

  RequestReaderOptions options;
  options.upload_dir = context->upload_dir;
  options.keep_body = handler_reads_body;
  // A large property body is spooled and scanned from its file, so
  // concurrent large bodies never sit in memory.
  options.memory_body_limit = kMemoryBodyBytes;
  // Held so it can go (with a half-written spool file) before the connection
  // closes: a client that sees the close finds nothing of its request left.
  std::optional<RequestReader> held(std::in_place, std::move(options));
  RequestReader& reader = *held;
  ReadOutcome outcome = co_await read_request(connection, reader, *context, deadline);
  deadline.cancel();

  asio::thread_pool& pool = *context->blocking_pool;
  Result<void> answered;
  std::optional<Answer> unread;  // the answer to a request that was not read whole
  // A connection that only checked the port (the shell's watchdog does,
  // every few seconds) sent nothing: nothing to answer, nothing went wrong.
  const bool no_request = outcome == ReadOutcome::Failed && reader.error().kind == RequestReadError::Kind::NoRequest;
  if (no_request) {
    log()->trace("connection closed without a request: {}", reader.error().message);
  } else if (outcome == ReadOutcome::TimedOut) {
    unread = Answer::text(408, "Request Timeout", AnswerText::constant("Request timed out."));
  } else if (outcome == ReadOutcome::Failed && reader.error().kind == RequestReadError::Kind::TooLarge) {
    unread = Answer::text(413, "Content Too Large", AnswerText::constant("File exceeds the 50 MB drive limit."));
  } else if (outcome == ReadOutcome::Failed) {
    log()->warn("failed to read request: {}", reader.error().message);
    unread = Answer::text(400, "Bad Request", reader.error().message);
  }
  if (no_request) {
    // nothing is written
  } else if (unread) {
    answered = co_await write_answer(connection, pool, *unread);
  } else {
    RawRequest request = reader.take_request();
    if (tracing() && !request.head.empty()) write_trace(request_trace_line(request.head));
    Result<Answer> answer = co_await handle_request(request, *context);
    Result<void> handled;
    if (answer) {
      handled = co_await write_answer(connection, pool, *answer);
    } else {
      handled = std::unexpected(std::move(answer.error()));
    }
    if (!handled) {
      log()->warn("request failed: {}", handled.error().message());
      // Once part of an answer went out, a 500 would land inside it.
      if (connection.bytes_written == 0) {
        Answer failed = Answer::text(500, "Internal Server Error", AnswerText::constant("Drive request failed."));
        answered = co_await write_answer(connection, pool, failed);
      }
    }
  }  // the request goes here, and its spool file with it
  if (!answered) log()->debug("connection closed: {}", answered.error().message());
  held.reset();
  connection.close();
}

}  // namespace drive_core::webdav
