/*
 * Turns the JSON data of a slab sync reply into a SlabSyncReply, reading any missing or wrongly
 * typed field as zero or empty instead of failing.
 */
#include "connectors/sync_reply.hpp"

namespace drive_core::connectors {
namespace {

std::uint64_t count_of(const nlohmann::json& data, const char* key) {
  auto at = data.find(key);
  // nlohmann stores -1 as a signed integer and 5.0 as a float, so both fail is_number_unsigned and
  // count as 0.
  if (at == data.end() || !at->is_number_unsigned()) return 0;
  return at->get<std::uint64_t>();
}

}  // namespace

SlabSyncReply read_sync_reply(const nlohmann::json& data) {
  SlabSyncReply reply;
  if (!data.is_object()) return reply;
  reply.upserted = count_of(data, "upserted");
  reply.skipped = count_of(data, "skipped");
  auto wanted = data.find("needs_image");
  if (wanted != data.end() && wanted->is_array()) {
    for (const auto& item : *wanted) {
      // Non-string elements are dropped; order is kept.
      if (item.is_string()) reply.needs_image.push_back(item.get<std::string>());
    }
  }
  return reply;
}

}  // namespace drive_core::connectors
