/*
 * Checks a typed API base URL against the host of an official base URL and, when it passes,
 * rebuilds it in one canonical form. url_host gives the host that both sides are compared by.
 */
#include "api_url.hpp"

#include <fmt/format.h>

#include "text.hpp"
#include "url/url.hpp"

namespace corvane {

std::string url_host(std::string_view text) {
  auto url = drive_core::url::read_url(text);
  return url ? url->host : std::string();
}

drive_core::Result<std::string> validate_api_url(std::string_view text, std::string_view official_base_url) {
  const std::string input = drive_core::utf8_lossy(text);
  auto url = drive_core::url::read_url(drive_core::trim_white_space(input));
  if (!url) return drive_core::fail(drive_core::Error(std::string(kInvalidApiUrl)));

  std::string_view path = url->path;
  while (path.ends_with('/')) path.remove_suffix(1);
  const std::string official_host = url_host(official_base_url);
  // An official base URL with no host refuses every input. This test comes before the query test,
  // so an unofficial URL with a query gets the not-official text.
  if (url->scheme != "https" || official_host.empty() || url->host != official_host || path != "/api/v1") {
    return drive_core::fail(drive_core::Error(std::string(kNotOfficialApi)));
  }
  if (url->has_query || url->has_fragment) return drive_core::fail(drive_core::Error(std::string(kApiUrlQuery)));
  std::string normalised = "https://" + url->userinfo + url->host;
  if (url->port) normalised += fmt::format(":{}", *url->port);
  return normalised + std::string(path);
}

}  // namespace corvane
