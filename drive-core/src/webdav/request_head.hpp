#pragma once
// Look-ups over the head of an HTTP/1.1 request (the request line and the
// header lines, as RequestReader collects them), and the number rule they
// share with the rest of the server. White space is trimmed as text.hpp says.
//
// Pure functions: no state, no I/O, thread-safe, never fail; text they cannot
// read gives nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "text.hpp"

namespace drive_core::webdav {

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

}  // namespace drive_core::webdav
