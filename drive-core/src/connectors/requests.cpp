#include "connectors/requests.hpp"

namespace drive_core::connectors {

std::string sync_body(std::span<const FlatRecord* const> records) {
  std::string body = "{\"slabs\":[";
  bool first = true;
  for (const FlatRecord* record : records) {
    if (!first) body.push_back(',');
    first = false;
    append_json(body, *record);
  }
  body.append("]}");
  return body;
}

}  // namespace drive_core::connectors
