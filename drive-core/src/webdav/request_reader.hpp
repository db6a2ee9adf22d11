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
// "Transfer-Encoding" is "chunked", else it has the "Content-Length" length.
// PUT bodies always go to an upload sink (a spool file by default); other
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
#include <variant>

#include "error.hpp"
#include "fs_util.hpp"

namespace drive_core::webdav {

// At most this many bytes may have arrived while the blank line ending the
// head is still incomplete; also the bound of one buffered chunk line.
inline constexpr std::size_t kMaxHeadBytes = 65536;
// The largest accepted body (50 MiB), declared or summed over chunks.
inline constexpr std::uint64_t kMaxBodyBytes = 52428800;
// The most bytes one read of the connection should ask for.
inline constexpr std::size_t kReadBytes = 65536;

// ---------------------------------------------------------------------------
// Header lookups over a request head. Pure functions.

// The text with leading and trailing Unicode white space (the White_Space
// property: tab to CR, blank, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000) removed. Bytes that are not well-formed
// UTF-8 are never white space.
std::string_view trim_white_space(std::string_view text);

// A decimal (base 10) or hexadecimal (base 16) unsigned 64-bit number: digits
// only, one leading "+" allowed; empty text, a lone sign, any other
// character or a value above 2^64 - 1 give nothing.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, unsigned base);

// The value of the first header line of `head` whose name equals `name`
// ignoring ASCII case, trimmed of white space. Lines are split at LF with one
// trailing CR removed; the request line is skipped and the first empty line
// ends the search. The name is the text before the first ":", untrimmed, so
// "Name :" and " Name:" never match. Later lines of the same name are never
// seen.
std::optional<std::string> header_value(std::string_view head, std::string_view name);

// The "Content-Length" value of `head` as a decimal number (parse_unsigned),
// or nothing when it is absent or unreadable.
std::optional<std::uint64_t> content_length(std::string_view head);

// The request method: the first run of non-white-space characters on the
// request line, or "GET" when the line has none.
std::string request_method(std::string_view head);

// True for the methods whose handler reads a body other than an upload
// (PROPPATCH). Callers that pass it as RequestReaderOptions::keep_body read
// and drop every other body instead of holding it in memory.
bool handler_reads_body(std::string_view method);

// ---------------------------------------------------------------------------
// Records

// An upload spool file on disk, owned: destroying it deletes the file and
// ignores a failed deletion; release() hands the duty to the caller.
using SpoolFile = fs_util::OwnedFile;

// The body of a request: nothing, bytes held in memory (at least one), or a
// spool file (PUT only; it may be empty).
struct RequestBody {
  struct Empty {
    bool operator==(const Empty&) const = default;
  };
  std::variant<Empty, std::string, SpoolFile> value;

  bool empty() const { return std::holds_alternative<Empty>(value); }
  const std::string* bytes() const { return std::get_if<std::string>(&value); }
  const SpoolFile* file() const { return std::get_if<SpoolFile>(&value); }
  SpoolFile* file() { return std::get_if<SpoolFile>(&value); }
};

// One request read from a connection. Destroying it deletes a spool file.
struct RawRequest {
  // The request line and header lines exactly as received, through the
  // CR LF CR LF that ends the head. Valid UTF-8.
  std::string head;
  RequestBody body;
};

// Why a read failed. The connection answers TooLarge with 413 and Failed with
// 400 carrying `message`.
struct RequestReadError {
  enum class Kind { TooLarge, Failed };
  Kind kind = Kind::Failed;
  std::string message;

  static RequestReadError too_large() {
    return {Kind::TooLarge, "request body exceeds the 50 MB drive limit"};
  }
  static RequestReadError failed(std::string message) { return {Kind::Failed, std::move(message)}; }
  bool operator==(const RequestReadError&) const = default;
};

// ---------------------------------------------------------------------------
// Body sinks: where body bytes go as they arrive.

// Receives one body, in order. Destroying a sink that was not finished
// throws away what it holds (the spool sink deletes its file). Used by one
// reader on one thread at a time.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Takes the next body bytes. Errors: the storage's, reported by the reader
  // as "write temporary upload: {}".
  virtual Result<void> write(std::string_view bytes) = 0;
  // Called once, after the last byte; yields the body. Errors: reported as
  // "flush temporary upload: {}".
  virtual Result<RequestBody> finish() = 0;
};

// Keeps the body in memory: Bytes, or Empty when no byte came.
class MemoryBodySink final : public BodySink {
 public:
  Result<void> write(std::string_view bytes) override;
  Result<RequestBody> finish() override;

 private:
  std::string bytes_;
};

// Reads and drops the body: always Empty.
class DiscardBodySink final : public BodySink {
 public:
  Result<void> write(std::string_view) override { return {}; }
  Result<RequestBody> finish() override { return RequestBody{}; }
};

// Spools the body to "corvane-drive-upload-{uuid}" in a folder, created with
// O_EXCL and mode 0600. The file is deleted when the sink is destroyed before
// finish() succeeded; after it, the SpoolFile of the body owns the file.
// Blocking file I/O: call from a thread that may block.
class SpoolBodySink final : public BodySink {
 public:
  // Creates the file. Errors: the platform's (kind Io).
  static Result<std::unique_ptr<SpoolBodySink>> create(const std::filesystem::path& dir);
  ~SpoolBodySink() override;
  SpoolBodySink(const SpoolBodySink&) = delete;
  SpoolBodySink& operator=(const SpoolBodySink&) = delete;

  Result<void> write(std::string_view bytes) override;
  // Closes the file (a close error is the flush failure) and yields File.
  Result<RequestBody> finish() override;

  // Where the spool file is (after finish(), the body owns it).
  const std::filesystem::path& path() const { return path_; }

 private:
  SpoolBodySink(std::filesystem::path path, fs_util::Fd fd)
      : path_(path), file_(std::move(path)), fd_(std::move(fd)) {}
  std::filesystem::path path_;
  std::optional<SpoolFile> file_;  // empty once handed to the body
  fs_util::Fd fd_;                 // closed once finished
};

// The path of a new spool file in `dir`: "corvane-drive-upload-" and a fresh
// random version-4 UUID in hyphenated lower case.
std::filesystem::path temp_upload_path(const std::filesystem::path& dir);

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
