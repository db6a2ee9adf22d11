#pragma once
// Reading one HTTP/1.1 request of a WebDAV connection, as a pure incremental
// parser: the connection code feeds it the bytes of each read and learns what
// the reader needs next. No sockets, no clocks, no coroutines live here; the
// connection code owns the read loop and the 90-second limit of the whole
// request (dropping the reader at the limit deletes any spool file).
//
//   RequestReader reader(options);
//   while (reader.status() == RequestReader::Status::NeedMore) {
//     n = read at most reader.read_size() bytes into buf;
//     if (error) reader.read_failed(error text);
//     else if (n == 0) reader.end_of_stream();
//     else reader.feed({buf, n});
//   }
//   Complete -> reader.take_request(); Failed -> reader.error()
//
// Framing: the head ends at the first CR LF CR LF; the body is chunked when
// "Transfer-Encoding" is "chunked", else it has the "Content-Length" length
// (looked up as webdav/request_head.hpp does; none means no body, and one
// that cannot be read fails the request, "invalid Content-Length"). PUT bodies always go to an
// upload sink (webdav/request_body.hpp; a spool file by default); other
// length-framed bodies are kept (in memory, or spooled like an upload when
// longer than the caller allows in memory) or, when the caller says so for
// the method, read and dropped; other chunked bodies are read and dropped.
//
// The result never depends on how the bytes were split into reads: every
// limit is applied as if the bytes arrived one at a time.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "webdav/request_body.hpp"

namespace drive_core::webdav {

// At most this many bytes may have arrived while the blank line ending the
// head is still incomplete; also the bound of one buffered chunk line.
inline constexpr std::size_t kMaxHeadBytes = 65536;
// The largest accepted body (50 MiB), declared or summed over chunks.
inline constexpr std::uint64_t kMaxBodyBytes = 52428800;
// The most bytes one read of the connection should ask for.
inline constexpr std::size_t kReadBytes = 65536;

// True for the methods whose handler reads a body other than an upload
// (PROPPATCH). Callers that pass it as RequestReaderOptions::keep_body read
// and drop every other body instead of holding it in memory.
bool handler_reads_body(std::string_view method);

// ---------------------------------------------------------------------------
// Records

// One request read from a connection. Destroying it deletes a spool file.
struct RawRequest {
  // The request line and header lines exactly as received, through the
  // CR LF CR LF that ends the head. Valid UTF-8.
  std::string head;
  RequestBody body;
};

// Why a read failed. The connection answers TooLarge with 413 and Failed with
// 400 carrying `message`. NoRequest: the stream ended (or its read failed)
// before its first byte, as when a client only checks that the port
// answers; there is no request and nobody to answer.
struct RequestReadError {
  enum class Kind { TooLarge, Failed, NoRequest };
  Kind kind = Kind::Failed;
  std::string message;

  static RequestReadError too_large() { return {Kind::TooLarge, "request body exceeds the 50 MB drive limit"}; }
  static RequestReadError failed(std::string message) { return {Kind::Failed, std::move(message)}; }
  bool operator==(const RequestReadError&) const = default;
};

// ---------------------------------------------------------------------------
// The reader

struct RequestReaderOptions {
  // Folder of the PUT spool files; empty means the system temp folder.
  std::filesystem::path upload_dir;
  // Whether a length-framed body of a method other than PUT is kept in memory
  // (true) or read and dropped, leaving the body Empty (false). Unset keeps
  // every such body. Pass handler_reads_body to drop the unread ones.
  std::function<bool(std::string_view method)> keep_body;
  // A kept body announced longer than this goes to a spool file like an
  // upload (body File) instead of memory. Unset: every kept body in memory.
  std::optional<std::uint64_t> memory_body_limit;
  // Makes the sink of a PUT body; its error is reported as "create temporary
  // upload: {}". Unset: a SpoolBodySink in upload_dir.
  std::function<Result<std::unique_ptr<BodySink>>()> make_upload_sink;
};

// Reads one request. Not thread-safe: one connection task drives it. feed()
// writes body bytes to the sink at once, so for a PUT it blocks on file
// writes. Destroying the reader before take_request() drops the body and
// deletes its spool file. A moved-from reader may only be destroyed or
// assigned to.
class RequestReader {
 public:
  enum class Status { NeedMore, Complete, Failed };

  explicit RequestReader(RequestReaderOptions options = {});
  ~RequestReader();
  RequestReader(RequestReader&&) noexcept;
  RequestReader& operator=(RequestReader&&) noexcept;

  // The bytes of one read, which returned at least one byte. Bytes beyond the
  // end of the request are ignored; so is everything once the reader has
  // completed or failed.
  Status feed(std::string_view bytes);
  // The stream ended (a read returned no bytes).
  Status end_of_stream();
  // A read failed; `error` is its text, quoted in the failure message.
  Status read_failed(std::string_view error);

  Status status() const;
  // How many bytes the next read should ask for: kReadBytes, or less while a
  // length-framed body needs less. 0 unless the status is NeedMore.
  std::size_t read_size() const;

  // The head once its blank line has arrived (else empty), and its method
  // once the head was also accepted as UTF-8 (else empty).
  bool head_complete() const;
  std::string_view head() const;
  std::string_view method() const;

  // Whether the body goes to a spool file (feed() then writes to disk).
  bool spools_body() const;

  // The failure; only when the status is Failed.
  const RequestReadError& error() const;
  // The request; only when the status is Complete, and only once.
  RawRequest take_request();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace drive_core::webdav
