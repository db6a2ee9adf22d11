#pragma once
// The data of a slab connector's "sync" reply, read leniently: the service's
// counts are shown to the user, never trusted for control. Pure.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace drive_core::connectors {

struct SlabSyncReply {
  std::uint64_t upserted = 0;
  std::uint64_t skipped = 0;
  // Ids or codes whose photos the service wants, in reply order.
  std::vector<std::string> needs_image;
};

// "upserted" and "skipped" count only as non-negative integers written
// without a fraction or exponent (5, not 5.0 or "5"); anything else is 0.
// "needs_image" keeps the string elements of an array. A value that is not
// an object reads as all three missing.
SlabSyncReply read_sync_reply(const nlohmann::json& data);

}  // namespace drive_core::connectors
