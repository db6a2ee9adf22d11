#pragma once
// Reading absolute URLs, by the WHATWG URL rules a browser applies without a
// base URL: leading and trailing C0 controls and blanks trimmed, tabs and
// line breaks removed anywhere, the scheme lower-cased, "\" separating path
// segments in the special schemes (http, https, ws, wss, ftp, file), dot
// segments ("." and "..", also written "%2e" in any case) resolved, and the
// path serialised with the characters the URL standard encodes as "%XX".
//
// One reader serves two callers that need different amounts of it:
//  - the API base URL and the updater's package address (the defaults):
//    hosts of http(s), ws(s) and ftp URLs are parsed and serialised as a
//    browser does (percent-decoded, lower-cased, IPv4 numbers in any
//    writing made dotted, IPv6 literals normalised, non-UTF-8 refused), the
//    default port dropped; file and other schemes are only taken by their
//    shape, their path being the raw text after the scheme;
//  - WebDAV request targets and Destination headers: any scheme's path is
//    read, and a host is only checked far enough that a text no URL parser
//    accepts is refused (see Hosts::AsWritten).
// Knowingly narrower than a browser: a host written with non-ASCII
// characters is kept as written (no IDNA mapping).
//
// Pure functions; thread-safe; never fail other than by returning nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace drive_core::url {

// How the host of an http, https, ws, wss or ftp URL is read.
enum class Hosts {
  // Parsed as a browser does and serialised; refused where a browser
  // refuses it. The userinfo is serialised with the userinfo encode set.
  Whatwg,
  // Refused only when empty, when an IPv6 literal holds other than hex
  // digits, ":" and ".", when it holds (after percent-decoding) a forbidden
  // host character, or when the port has more than five digits or exceeds
  // 65535. Host and userinfo are kept as written.
  AsWritten,
};

// How URLs of the other schemes (file included) are read.
enum class OtherSchemes {
  // Only the scheme is checked; the path is the raw text after the ":",
  // query and fragment included.
  ShapeOnly,
  // An authority after "//" (for file, also "\\") is checked as an opaque
  // host (forbidden characters, port) and kept as written; the path is read
  // as for the special schemes ("\" separates only in file URLs); a path
  // that does not start with "/" is opaque and keeps its dots.
  Read,
};

struct ReadOptions {
  Hosts hosts = Hosts::Whatwg;
  OtherSchemes other_schemes = OtherSchemes::ShapeOnly;
};

// What the reader keeps of a URL.
struct Url {
  std::string scheme;                 // lower case
  std::string userinfo;               // "user:pass@" (see Hosts), or ""
  std::string host;                   // see Hosts; "" when the URL has none
  std::optional<std::uint16_t> port;  // none when absent or the default
  std::string path;                   // serialised path ("" for an authority without one)
  bool has_query = false;
  bool has_fragment = false;
};

// The lower-cased scheme the text starts with (after the trimming above), or
// nothing when it does not start with "letter, scheme characters, ':'":
// such a text is no absolute URL (a WebDAV target then is in origin form).
std::optional<std::string> url_scheme(std::string_view input);

// The URL the text is, or nothing when it has no scheme or the rules above
// refuse it.
std::optional<Url> read_url(std::string_view input, const ReadOptions& options = {});

// "%XX" (hex in either case) decoded to its byte; any other "%" stays.
std::string percent_decode(std::string_view text);

// The bytes that are C0 controls, above U+007E, or in `extra` as "%XX"
// (upper-case hex); every other byte unchanged.
std::string percent_encode(std::string_view text, std::string_view extra);

// The value of a hex digit (either case), or -1.
int hex_value(char c);

}  // namespace drive_core::url
