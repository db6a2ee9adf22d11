/*
 * One template writes the wrapping object and the commas for both body builders. Records
 * serialized now and records already held as JSON texts therefore come out in the same shape.
 */
#include "connectors/requests.hpp"

namespace drive_core::connectors {
namespace {

// {"slabs":[…]} with each item appended by `append`.
template <typename Item, typename Append>
std::string slabs_object(std::span<Item> items, Append append) {
  // With no items the body is {"slabs":[]}.
  std::string body = "{\"slabs\":[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) body.push_back(',');
    first = false;
    append(body, item);
  }
  body.append("]}");
  return body;
}

}  // namespace

std::string sync_body(std::span<const FlatRecord* const> records) {
  return slabs_object(records, [](std::string& body, const FlatRecord* record) { append_json(body, *record); });
}

std::string sync_body_of_texts(std::span<const std::string> record_texts) {
  return slabs_object(record_texts, [](std::string& body, const std::string& text) { body.append(text); });
}

}  // namespace drive_core::connectors
