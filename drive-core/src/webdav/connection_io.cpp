/*
 * Tries each read and write at once on the bare descriptor, and builds an Asio socket only when
 * one has to wait. While nothing is registered, read_now and send_now call recv and sendmsg
 * themselves. Once socket() has emplaced the tcp::socket, that socket owns the descriptor and
 * later reads and writes wait through it. write_all first sends what the socket takes at once,
 * then finishes the rest through the registered socket. bytes_written counts every byte that went
 * out, on either path.
 */
#include "webdav/connection_io.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace drive_core::webdav {

using asio::ip::tcp;

// Registration happens once: later calls return the same socket.
Result<tcp::socket*> Connection::socket() {
  if (socket_) return &*socket_;
  std::error_code ec;
  try {
    socket_.emplace(executor_);
    // The descriptor is released only after assign succeeds, so on a throw or an error fd_ still
    // holds it and close() closes it.
    socket_->assign(tcp::v4(), fd_.get(), ec);
  } catch (const std::exception& e) {
    socket_.reset();
    return std::unexpected(Error(ErrorKind::Io, e.what()));
  }
  if (ec) {
    socket_.reset();
    return std::unexpected(Error(ErrorKind::Io, ec.message()));
  }
  fd_.release();  // the socket's now
  return &*socket_;
}

// native_handle is not const, hence the const_cast; after registration fd_ no longer holds the
// descriptor, so the socket's is returned.
int Connection::fd() const { return socket_ ? const_cast<tcp::socket&>(*socket_).native_handle() : fd_.get(); }

void Connection::close() {
  if (socket_) {
    std::error_code ignored;
    socket_->close(ignored);
  }
  fd_.reset();
}

std::optional<ReadSome> read_now(Connection& connection, char* buffer, std::size_t size) {
  if (connection.registered() != nullptr) return std::nullopt;
  // A zero-byte read returns zero bytes and no error without a system call.
  if (size == 0) return ReadSome{};
  for (;;) {
    const ssize_t n = ::recv(connection.fd(), buffer, size, 0);
    if (n > 0) return ReadSome{static_cast<std::size_t>(n), {}};
    // recv gives 0 when the peer has shut down its sending side, reported as eof.
    if (n == 0) return ReadSome{0, asio::error::eof};
    if (errno == EINTR) continue;
    // Nothing has arrived yet: none, so the caller registers and waits on the socket.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    return ReadSome{0, std::error_code(errno, asio::error::get_system_category())};
  }
}

namespace {

Error write_error(const std::error_code& ec) { return Error(ErrorKind::Io, ec.message()); }
Error nothing_written() { return Error(ErrorKind::Io, "failed to write whole buffer"); }

// Drops the first `n` bytes of `first` followed by `second`.
void drop_sent(std::string_view& first, std::string_view& second, std::size_t n) {
  // Example: first holds 3 bytes, second holds 10, n is 5: first is emptied and second loses 2.
  const std::size_t from_first = std::min(n, first.size());
  first.remove_prefix(from_first);
  second.remove_prefix(n - from_first);
}

// What the socket takes at once of `first` then `second`, before the
// connection is registered; the views lose what went out. Stops where a
// send would wait.
Result<void> send_now(Connection& connection, std::string_view& first, std::string_view& second) {
  while (!first.empty() || !second.empty()) {
    std::array<iovec, 2> parts{};
    std::size_t count = 0;
    for (std::string_view part : {first, second}) {
      // Empty views are skipped, so the message has one or two parts; the loop condition
      // guarantees at least one.
      if (!part.empty()) parts[count++] = iovec{const_cast<char*>(part.data()), part.size()};
    }
    msghdr message{};
    message.msg_iov = parts.data();
    message.msg_iovlen = count;
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE.
    const ssize_t n = ::sendmsg(connection.fd(), &message, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // Would wait: success with the views still holding the rest, which write_all then sends
    // through the socket.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {};
    if (n < 0) return std::unexpected(write_error(std::error_code(errno, asio::error::get_system_category())));
    if (n == 0) return std::unexpected(nothing_written());
    connection.bytes_written += static_cast<std::size_t>(n);
    drop_sent(first, second, static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

asio::awaitable<Result<void>> write_all(Connection& connection, std::string_view first, std::string_view second) {
  if (connection.registered() == nullptr) {
    Result<void> sent = send_now(connection, first, second);
    // Returns here on an error or when everything went out; otherwise the rest needs the socket.
    if (!sent || (first.empty() && second.empty())) co_return sent;
  }
  // The rest waits for room in the socket's buffer.
  Result<tcp::socket*> socket = connection.socket();
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  // Both views are offered while first still has bytes, so one write can finish first and start
  // second; the second loop sends what remains of second alone.
  while (!first.empty()) {
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(first.data(), first.size()),
                                                    asio::buffer(second.data(), second.size())};
    std::error_code ec;
    std::size_t n = co_await (*socket)->async_write_some(buffers, asio::redirect_error(asio::use_awaitable, ec));
    // Counted before the error check, since a failing write may still have taken bytes.
    connection.bytes_written += n;
    if (ec) co_return std::unexpected(write_error(ec));
    if (n == 0) co_return std::unexpected(nothing_written());
    drop_sent(first, second, n);
  }
  while (!second.empty()) {
    std::error_code ec;
    std::size_t n = co_await (*socket)->async_write_some(asio::buffer(second.data(), second.size()),
                                                         asio::redirect_error(asio::use_awaitable, ec));
    connection.bytes_written += n;
    if (ec) co_return std::unexpected(write_error(ec));
    if (n == 0) co_return std::unexpected(nothing_written());
    second.remove_prefix(n);
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> write_all(Connection& connection, std::string_view bytes) {
  // The returned awaitable keeps only a view, so `bytes` must stay alive until it has been
  // awaited.
  return write_all(connection, bytes, std::string_view());
}

}  // namespace drive_core::webdav
