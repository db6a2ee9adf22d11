/*
 * Builds the cloud service's endpoint URLs and the JSON body of a sync request as plain strings.
 */
#include "slabsmith/requests.hpp"

#include <fmt/format.h>

#include "api/url.hpp"

namespace drive_core::slabsmith {

std::string without_trailing_slashes(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return std::string(base_url);
}

std::string connector_endpoint(std::string_view base_url, std::string_view company_id,
                               std::string_view connector, std::string_view suffix) {
  // The base URL goes in as given, so a trailing slash left on it yields "//companies".
  return fmt::format("{}/companies/{}/{}/{}", base_url, api::encode_path_segment(company_id), connector, suffix);
}

std::string sync_body(std::span<const FlatRecord* const> records) {
  std::string body = "{\"slabs\":[";
  bool first = true;
  for (const FlatRecord* record : records) {
    // A comma goes before every record but the first; an empty span gives {"slabs":[]}.
    if (!first) body.push_back(',');
    first = false;
    append_json(body, *record);
  }
  body.append("]}");
  return body;
}

}  // namespace drive_core::slabsmith
