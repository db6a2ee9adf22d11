/*
 * Pure decisions over the reply and record JSON of a job run, built on the lenient accessors, so a
 * missing or mistyped member gives an empty list, an empty id, 0 or an upload.
 */
#include "lt3raptor/batch_rules.hpp"

namespace drive_core::lt3raptor {

std::vector<std::string> matched_ids(const Json& reply) {
  std::vector<std::string> matched;
  if (const Json* list = member(reply, "matched"); list != nullptr && list->is_array()) {
    for (const Json& entry : *list) {
      if (const std::string* id = as_string(member(entry, "id"))) matched.push_back(*id);
    }
  }
  return matched;
}

std::string job_id(const Json& record) {
  const std::string* id = as_string(member(record, "id"));
  return id != nullptr ? *id : std::string();
}

std::uint64_t photos_missing_of(const Json& record) {
  // A negative count such as -3, a float, or a missing member all give 0.
  if (auto missing = as_i64(member(record, "photos_missing")); missing && *missing >= 0) {
    return static_cast<std::uint64_t>(*missing);
  }
  return 0;
}

bool needs_upload(const std::map<std::string, std::string>& sent_files, const std::string& key,
                  std::string_view hash) {
  auto it = sent_files.find(key);
  // Uploads when the key is new or its stored hash differs; an identical hash skips the file.
  return it == sent_files.end() || it->second != hash;
}

}  // namespace drive_core::lt3raptor
