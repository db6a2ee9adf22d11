#pragma once
// Checking the API base URL that sign-in is given, by the WHATWG URL rules
// a browser would apply (white space trimmed, tab and line breaks removed,
// backslashes as slashes, scheme and host lower-cased, percent-encoded and
// numeric hosts decoded, dot segments resolved, the default port dropped).
// Pure functions; thread-safe.
//
// Knowingly narrower than a browser: a host written with non-ASCII
// characters is never taken for the official host (a browser might map it
// there through IDNA), and a scheme other than the special ones is only
// checked for its shape.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace corvane {

inline constexpr std::string_view kInvalidApiUrl = "Enter a valid API URL.";
inline constexpr std::string_view kNotOfficialApi = "This build only accepts the official Corvane API over HTTPS.";
inline constexpr std::string_view kApiUrlQuery = "The API URL cannot contain a query string or fragment.";

// What the parser keeps of a URL.
struct ParsedUrl {
  std::string scheme;               // lower case
  std::string userinfo;             // "user:pass@" as serialised, or ""
  std::string host;                 // serialised; "" for schemes without one
  std::optional<std::uint16_t> port;  // none when absent or the default
  std::string path;                 // serialised path
  bool has_query = false;
  bool has_fragment = false;
};

// Parses an absolute URL; none when a browser would refuse it.
std::optional<ParsedUrl> parse_url(std::string_view input);

// The host of a URL text ("" when it has none or does not parse).
std::string url_host(std::string_view url);

// The normalised base URL, or an error with one of the three texts above. The official
// host is the host of `official_base_url`.
drive_core::Result<std::string> validate_api_url(std::string_view text, std::string_view official_base_url);

}  // namespace corvane
