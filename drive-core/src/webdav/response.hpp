#pragma once
// Answers of the WebDAV server: the bytes of an answer head and the trace
// lines (pure), and the writer of answers held in memory (Asio).
//
// Every answer says "HTTP/1.1", carries a Content-Length and
// "Connection: close", and no Date, Server or Keep-Alive header.

#include <cstdint>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "error.hpp"
#include "webdav/connection_io.hpp"

namespace drive_core::webdav {

// "HTTP/1.1 {status} {reason}\r\n", the header lines and CR LF when there
// are any, then "Content-Length: {body_size}\r\n" unless `own_length` (a HEAD
// answer whose headers already give the file's length), then
// "Connection: close\r\n\r\n".
std::string render_head(std::uint16_t status, std::string_view reason, std::string_view headers, std::size_t body_size,
                        bool own_length = false);

// "[drive] {request line} {all head lines joined by " | "}\n".
std::string request_trace_line(std::string_view head);
// "[drive]   -> {status} {reason} {headers with CR LF as " | "} {first 600
// bytes of the body as UTF-8, malformed sequences replaced}\n".
std::string answer_trace_line(std::uint16_t status, std::string_view reason, std::string_view headers,
                              std::string_view body);

// True while CORVANE_DRIVE_TRACE is set (any value); read anew every call.
bool tracing();
// Writes a trace line to standard error in one call.
void write_trace(std::string_view line);

inline constexpr std::string_view kTextHeader = "Content-Type: text/plain; charset=utf-8";

// Traces the answer when tracing, then writes the head whole and the body
// whole. Errors: the write's (kind Io), also a write that takes no bytes.
asio::awaitable<Result<void>> write_response(Connection& connection, std::uint16_t status, std::string_view reason,
                                             std::string_view headers, std::string_view body, bool own_length = false);

}  // namespace drive_core::webdav
