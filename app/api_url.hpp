#pragma once
// Checking the API base URL that sign-in is given: read as a browser would
// (see url/url.hpp), then held to the official host, https and "/api/v1".
// Pure functions; thread-safe.

#include <string>
#include <string_view>

#include "error.hpp"

namespace corvane {

inline constexpr std::string_view kInvalidApiUrl = "Enter a valid API URL.";
inline constexpr std::string_view kNotOfficialApi = "This build only accepts the official Corvane API over HTTPS.";
inline constexpr std::string_view kApiUrlQuery = "The API URL cannot contain a query string or fragment.";

// The host of a URL text ("" when it has none or does not parse).
std::string url_host(std::string_view url);

// The normalised base URL, or an error with one of the three texts above. The official
// host is the host of `official_base_url`.
drive_core::Result<std::string> validate_api_url(std::string_view text, std::string_view official_base_url);

}  // namespace corvane
