#include "webdav/request_reader.hpp"

#include <algorithm>
#include <cstdlib>

#include "text.hpp"
#include "webdav/request_head.hpp"

namespace drive_core::webdav {
namespace {

namespace fs = std::filesystem;

Result<std::unique_ptr<BodySink>> default_upload_sink(const fs::path& upload_dir) {
  fs::path dir = upload_dir;
  if (dir.empty()) {
    std::error_code ec;
    dir = fs::temp_directory_path(ec);
    if (ec) return std::unexpected(Error(ErrorKind::Io, ec.message()));
  }
  DRIVE_TRY_DECLARE(auto sink, SpoolBodySink::create(dir));
  return std::unique_ptr<BodySink>(std::move(sink));
}

}  // namespace

bool handler_reads_body(std::string_view method) { return method == "PROPPATCH"; }

// ---------------------------------------------------------------------------
// The reader

namespace {

enum class Phase {
  Head,        // collecting the head
  LengthBody,  // `remaining` bytes of a length-framed body
  ChunkSize,   // a chunk-size line
  ChunkData,   // `remaining` bytes of chunk data
  ChunkEnd,    // the empty line after chunk data
  Trailers,    // trailer lines up to the empty one
  Done,
  Failed,
};

}  // namespace

struct RequestReader::State {
  RequestReaderOptions options;
  Phase phase = Phase::Head;

  std::string head;           // the head so far; the whole head once complete
  std::size_t head_scan = 0;  // where the next search for CR LF CR LF starts
  bool head_done = false;
  std::string method;
  bool put = false;
  bool spooling = false;

  std::unique_ptr<BodySink> sink;
  std::uint64_t remaining = 0;    // bytes left of the body or of the chunk
  std::uint64_t chunk_total = 0;  // sum of the chunk sizes so far
  std::string line;               // the chunk line being collected
  std::size_t line_scan = 0;

  std::optional<RequestBody> body;
  RequestReadError error;

  Status status() const {
    switch (phase) {
      case Phase::Done: return Status::Complete;
      case Phase::Failed: return Status::Failed;
      default: return Status::NeedMore;
    }
  }

  void fail(RequestReadError e) {
    error = std::move(e);
    phase = Phase::Failed;
    sink.reset();  // deletes an unfinished spool file
    line.clear();
    line.shrink_to_fit();
  }

  void fail(std::string message) { fail(RequestReadError::failed(std::move(message))); }

  // Moves the head bytes out of `in`. The search covers at most
  // kMaxHeadBytes + 1 bytes: a head that is still open at that many bytes
  // fails whatever the sizes of the reads were.
  void take_head(std::string_view& in) {
    const std::size_t old = head.size();
    const std::size_t take = std::min(in.size(), kMaxHeadBytes + 1 - old);
    head.append(in.substr(0, take));
    std::size_t pos = head.find("\r\n\r\n", head_scan);
    if (pos == std::string::npos) {
      in.remove_prefix(take);
      head_scan = head.size() >= 3 ? head.size() - 3 : 0;
      if (head.size() > kMaxHeadBytes) fail("request headers too large");
      return;
    }
    const std::size_t end = pos + 4;  // > old: no earlier search found it
    head.resize(end);
    head.shrink_to_fit();
    head_done = true;
    in.remove_prefix(end - old);
    begin_body();
  }

  // The framing decision, once the head is complete.
  void begin_body() {
    if (!is_valid_utf8(head)) return fail("request headers are not valid UTF-8");
    method = request_method(head);
    put = method == "PUT";

    auto encoding = header_value(head, "Transfer-Encoding");
    if (encoding && ascii_iequals(*encoding, "chunked")) {
      if (put) {
        if (!open_upload()) return;
      } else {
        sink = std::make_unique<DiscardBodySink>();
      }
      phase = Phase::ChunkSize;
      return;
    }
    if (encoding && !ascii_iequals(*encoding, "identity")) {
      return fail("unsupported transfer encoding");
    }

    // Without a Content-Length the body is empty: what else arrived with the
    // head would depend on how the bytes were split into reads. One that
    // cannot be read leaves the body's end unknown, and a guess would turn
    // a PUT's bytes into some other file (RFC 9112, 6.3): refused.
    std::uint64_t length = 0;
    if (header_value(head, "Content-Length")) {
      std::optional<std::uint64_t> announced = content_length(head);
      if (!announced) return fail("invalid Content-Length");
      length = *announced;
    }
    if (length > kMaxBodyBytes) return fail(RequestReadError::too_large());
    const bool keep = !put && (!options.keep_body || options.keep_body(method));
    if (put || (keep && options.memory_body_limit && length > *options.memory_body_limit)) {
      if (!open_upload()) return;
    } else if (keep) {
      sink = std::make_unique<MemoryBodySink>();
    } else {
      sink = std::make_unique<DiscardBodySink>();
    }
    remaining = length;
    phase = Phase::LengthBody;
    if (remaining == 0) finish();
  }

  bool open_upload() {
    auto made = options.make_upload_sink ? options.make_upload_sink() : default_upload_sink(options.upload_dir);
    if (!made) {
      fail("create temporary upload: " + made.error().message());
      return false;
    }
    sink = std::move(*made);
    spooling = true;
    return true;
  }

  bool write(std::string_view bytes) {
    auto written = sink->write(bytes);
    if (!written) {
      fail("write temporary upload: " + written.error().message());
      return false;
    }
    return true;
  }

  void finish() {
    auto finished = sink->finish();
    if (!finished) return fail("flush temporary upload: " + finished.error().message());
    sink.reset();
    body = std::move(*finished);
    phase = Phase::Done;
  }

  // Moves up to `remaining` body bytes out of `in` into the sink.
  bool take_data(std::string_view& in) {
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, in.size()));
    if (take == 0) return true;
    if (!write(in.substr(0, take))) return false;
    in.remove_prefix(take);
    remaining -= take;
    return true;
  }

  // Moves the bytes of one chunk line out of `in`. Returns the line without
  // its CR LF once complete. Like the head, a line fails once
  // kMaxHeadBytes + 1 of its bytes are held without a CR LF.
  std::optional<std::string> take_line(std::string_view& in) {
    const std::size_t old = line.size();
    const std::size_t take = std::min(in.size(), kMaxHeadBytes + 1 - old);
    line.append(in.substr(0, take));
    std::size_t pos = line.find("\r\n", line_scan);
    if (pos == std::string::npos) {
      in.remove_prefix(take);
      line_scan = line.empty() ? 0 : line.size() - 1;
      if (line.size() > kMaxHeadBytes) fail("chunk header too large");
      return std::nullopt;
    }
    in.remove_prefix(pos + 2 - old);
    std::string complete = line.substr(0, pos);
    line.clear();
    line_scan = 0;
    return complete;
  }

  void on_chunk_size(std::string_view raw) {
    const std::string text = utf8_lossy(raw);
    std::string_view size_text = text;
    size_text = trim_white_space(size_text.substr(0, size_text.find(';')));
    auto size = parse_unsigned(size_text, 16);
    if (!size) return fail("invalid chunk size: " + std::string(size_text));
    if (*size == 0) {
      phase = Phase::Trailers;
      return;
    }
    if (*size > kMaxBodyBytes - chunk_total) return fail(RequestReadError::too_large());
    chunk_total += *size;
    remaining = *size;
    phase = Phase::ChunkData;
  }

  void consume(std::string_view in) {
    while (!in.empty()) {
      switch (phase) {
        case Phase::Head: take_head(in); break;
        case Phase::LengthBody:
          if (!take_data(in)) return;
          if (remaining == 0) finish();
          break;
        case Phase::ChunkData:
          if (!take_data(in)) return;
          if (remaining == 0) phase = Phase::ChunkEnd;
          break;
        case Phase::ChunkSize:
        case Phase::ChunkEnd:
        case Phase::Trailers: {
          auto complete = take_line(in);
          if (!complete) break;
          if (phase == Phase::ChunkSize) {
            on_chunk_size(*complete);
          } else if (phase == Phase::ChunkEnd) {
            if (!complete->empty()) return fail("missing CRLF after chunk");
            phase = Phase::ChunkSize;
          } else if (complete->empty()) {
            finish();  // trailers end; later bytes are never read
          }
          break;
        }
        case Phase::Done:
        case Phase::Failed: return;  // bytes past the request, or after a failure
      }
    }
  }

  // The failure text of a stream that ended, or of a read that failed, in
  // the current phase.
  void stream_failed(std::optional<std::string_view> read_error) {
    const auto message = [&](std::string_view eof, std::string_view prefix) {
      return read_error ? std::string(prefix) + std::string(*read_error) : std::string(eof);
    };
    switch (phase) {
      case Phase::Head:
        if (head.empty()) {
          return fail(RequestReadError{RequestReadError::Kind::NoRequest,
                                       message("connection closed before a request", "read request: ")});
        }
        return fail(message("unexpected EOF while reading headers", "read request headers: "));
      case Phase::LengthBody:
        if (put) return fail(message("unexpected EOF while reading upload", "read upload body: "));
        return fail(message("unexpected EOF while reading request body", "read request body: "));
      case Phase::ChunkSize:
      case Phase::ChunkData:
      case Phase::ChunkEnd:
      case Phase::Trailers: return fail(message("unexpected EOF in chunked body", "read chunked body: "));
      case Phase::Done:
      case Phase::Failed: return;
    }
  }
};

RequestReader::RequestReader(RequestReaderOptions options) : state_(std::make_unique<State>()) {
  state_->options = std::move(options);
}

RequestReader::~RequestReader() = default;
RequestReader::RequestReader(RequestReader&&) noexcept = default;
RequestReader& RequestReader::operator=(RequestReader&&) noexcept = default;

RequestReader::Status RequestReader::feed(std::string_view bytes) {
  state_->consume(bytes);
  return state_->status();
}

RequestReader::Status RequestReader::end_of_stream() {
  state_->stream_failed(std::nullopt);
  return state_->status();
}

RequestReader::Status RequestReader::read_failed(std::string_view error) {
  state_->stream_failed(error);
  return state_->status();
}

RequestReader::Status RequestReader::status() const { return state_->status(); }

std::size_t RequestReader::read_size() const {
  switch (state_->phase) {
    case Phase::LengthBody: return static_cast<std::size_t>(std::min<std::uint64_t>(kReadBytes, state_->remaining));
    case Phase::Done:
    case Phase::Failed: return 0;
    default: return kReadBytes;
  }
}

bool RequestReader::head_complete() const { return state_->head_done; }

std::string_view RequestReader::head() const {
  return head_complete() ? std::string_view(state_->head) : std::string_view();
}

bool RequestReader::spools_body() const { return state_->spooling; }

std::string_view RequestReader::method() const {
  return head_complete() ? std::string_view(state_->method) : std::string_view();
}

const RequestReadError& RequestReader::error() const { return state_->error; }

RawRequest RequestReader::take_request() {
  // Taking a request that is not there is a broken caller, not a bad peer.
  if (state_->phase != Phase::Done || !state_->body) std::abort();
  RawRequest request{std::move(state_->head), std::move(*state_->body)};
  state_->body.reset();
  state_->method.clear();
  return request;
}

}  // namespace drive_core::webdav
