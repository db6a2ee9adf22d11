#pragma once
// The socket of one accepted connection, and its reads and writes.
//
// A connection starts as a bare descriptor (non-blocking, close-on-exec):
// a read or a write is tried at once, and only one that would wait
// registers the descriptor with the worker's event loop (an Asio socket)
// and waits there. A request on loopback has mostly arrived whole when its
// task starts, and a small answer fits the socket's buffer, so such a
// request is answered without adding the descriptor to the loop's epoll
// set and removing it again, without switching it to non-blocking mode
// once more, and without a reactor operation per read and write.
//
// A Connection and everything here run on its worker's thread (the
// executor it is given). It closes the descriptor when destroyed.

#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "error.hpp"
#include "fs_util.hpp"

namespace drive_core::webdav {

class Connection {
 public:
  Connection(asio::any_io_executor executor, fs_util::Fd fd) : executor_(std::move(executor)), fd_(std::move(fd)) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The socket registered with the event loop, registered now when it is
  // not yet. Errors: the registration's (kind Io); the descriptor stays
  // the connection's, to be closed.
  Result<asio::ip::tcp::socket*> socket();
  // The registered socket; null while nothing has waited.
  asio::ip::tcp::socket* registered() { return socket_ ? &*socket_ : nullptr; }
  // The descriptor, registered or not.
  int fd() const;
  // Closes the descriptor (errors ignored).
  void close();

  // Answer bytes that went out: after the first, a failure can only close
  // the connection.
  std::uint64_t bytes_written = 0;

 private:
  asio::any_io_executor executor_;
  fs_util::Fd fd_;  // until registered
  std::optional<asio::ip::tcp::socket> socket_;
};

// What one read gave: bytes (0 with asio::error::eof at the end of the
// stream), or the read's error.
struct ReadSome {
  std::size_t bytes = 0;
  std::error_code error;
};

// A read of what has arrived, before the connection is registered: none
// when nothing has arrived yet or it is registered (the caller then waits
// through the socket).
std::optional<ReadSome> read_now(Connection& connection, char* buffer, std::size_t size);

// Writes all bytes; a write error or a write that takes no bytes fails
// (kind Io).
asio::awaitable<Result<void>> write_all(Connection& connection, std::string_view bytes);
// Writes `first` then `second`, in one system call when the socket takes
// both at once (a head and a small body). Failures as above.
asio::awaitable<Result<void>> write_all(Connection& connection, std::string_view first, std::string_view second);

}  // namespace drive_core::webdav
