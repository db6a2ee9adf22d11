#pragma once
// Byte ranges of file downloads: reading a "Range" value against a file's
// length, and planning the answer that streams the file. Pure functions; the
// connection code does the file and socket work with the plan.
//
// One range per request: a request for several ranges, or a value of any
// other form, is served as the whole file.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace drive_core::webdav {

// What a "Range" value asks of a file of a given length.
struct RangeOutcome {
  enum class Kind {
    WholeFile,      // no value, or one of another form: 200 with every byte
    Unsatisfiable,  // the range lies outside the file: 416
    Range,          // bytes start..end, both included: 206
  };
  Kind kind = Kind::WholeFile;
  std::uint64_t start = 0;  // Range only; start <= end < length
  std::uint64_t end = 0;

  bool operator==(const RangeOutcome&) const = default;
};

// Reads `value` (the request's "Range" header value, if any) against a file
// of `length` bytes. Accepts "bytes=a-b", "bytes=a-" and "bytes=-n", with
// white space around the value and around each number and one "+" before a
// number; the end is clamped to the last byte; a suffix longer than the file
// means the whole file as one range.
RangeOutcome parse_range(std::optional<std::string_view> value, std::uint64_t length);

// The answer to a GET of a file: what to write and which bytes to copy.
struct FileAnswerPlan {
  std::uint16_t status = 200;  // 200, 206 or 416
  std::string_view reason;     // "OK", "Partial Content", "Range Not Satisfiable"
  // Header lines joined by CR LF, none after the last. For 200 and 206:
  // Content-Type, Accept-Ranges, Content-Length, then for 206 Content-Range,
  // then ETag when known. For 416: "Content-Range: bytes */{length}".
  std::string headers;
  std::uint64_t start = 0;  // first byte to copy
  std::uint64_t count = 0;  // bytes to copy; 0 for 416

  // 200 and 206 are streamed with stream_head(); a 416 is an ordinary answer
  // with an empty body, written by the common answer writer (and traced).
  bool streamed() const { return status != 416; }
};

// Plans the answer for a file of `length` bytes, the request's "Range" value
// and the drive entry's etag (sent in double quotes).
FileAnswerPlan plan_file_answer(std::optional<std::string_view> range, std::uint64_t length,
                                std::optional<std::string_view> etag);

// The head of a streamed answer: "HTTP/1.1 {status} {reason}\r\n{headers}\r\n
// Connection: close\r\n\r\n". The body is then `count` bytes of the file from
// `start`, fewer when the file has become shorter.
std::string stream_head(const FileAnswerPlan& plan);

}  // namespace drive_core::webdav
