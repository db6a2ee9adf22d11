/*
 * Builds the text of an answer head and of the two trace lines, and writes answers. write_response
 * traces first when the environment switch is set, then renders the head from the body's size and
 * hands head and body to write_all together. Trace output bypasses any stream buffering and goes
 * straight to the standard error descriptor.
 */
#include "webdav/response.hpp"

#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "text.hpp"

namespace drive_core::webdav {
namespace {

std::string replace_line_breaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only a CR directly followed by LF becomes " | ". A lone CR or LF is copied as is, so
    // "a\r\nb\nc" becomes "a | b\nc".
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      out += " | ";
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

std::string render_head(std::uint16_t status, std::string_view reason, std::string_view headers, std::size_t body_size,
                        bool own_length) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status, reason);
  if (!headers.empty()) {
    head += headers;
    head += "\r\n";
  }
  // With own_length the caller's headers must carry the length, and body_size is then ignored.
  if (!own_length) head += fmt::format("Content-Length: {}\r\n", body_size);
  head += "Connection: close\r\n\r\n";
  return head;
}

std::string request_trace_line(std::string_view head) {
  // A head without any CR LF is taken whole as the request line.
  std::string_view request_line = head.substr(0, head.find("\r\n"));
  std::string joined;
  // Every line of the head, the closing empty line included.
  std::size_t start = 0;
  bool first = true;
  // For "GET / HTTP/1.1\r\nHost: x\r\n\r\n" this yields "GET / HTTP/1.1 | Host: x | ". The final
  // empty line adds a separator with nothing after it, and start then equals the size, which ends
  // the loop.
  while (start < head.size()) {
    std::size_t end = head.find("\r\n", start);
    if (end == std::string_view::npos) end = head.size();
    if (!first) joined += " | ";
    joined += head.substr(start, end - start);
    first = false;
    start = end + 2;
  }
  return fmt::format("[drive] {} {}\n", request_line, joined);
}

std::string answer_trace_line(std::uint16_t status, std::string_view reason, std::string_view headers,
                              std::string_view body) {
  // The 600-byte cut can split a multi-byte character. utf8_lossy turns such a tail into
  // replacement text, so the log never receives broken UTF-8.
  return fmt::format("[drive]   -> {} {} {} {}\n", status, reason, replace_line_breaks(headers),
                     utf8_lossy(body.substr(0, 600)));
}

bool tracing() { return std::getenv("CORVANE_DRIVE_TRACE") != nullptr; }

void write_trace(std::string_view line) {
  // One write per line, so lines of parallel connections do not mix.
  [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
}

asio::awaitable<Result<void>> write_response(Connection& connection, std::uint16_t status, std::string_view reason,
                                             std::string_view headers, std::string_view body, bool own_length) {
  if (tracing()) write_trace(answer_trace_line(status, reason, headers, body));
  // The length is taken from the same body that write_all sends, so the header and the bytes
  // written agree.
  const std::string head = render_head(status, reason, headers, body.size(), own_length);
  co_return co_await write_all(connection, head, body);
}

}  // namespace drive_core::webdav
