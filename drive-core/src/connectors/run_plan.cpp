/*
 * Decision rules for a connector run, each working only on its arguments.
 */
#include "connectors/run_plan.hpp"

#include <algorithm>
#include <unordered_set>

namespace drive_core::connectors {

std::vector<Batch> plan_batches(std::size_t count, std::size_t size) {
  std::vector<Batch> batches;
  // For count 5 and size 2 this yields [0,2), [2,4), [4,5); min keeps the last end at count.
  for (std::size_t begin = 0; begin < count; begin += size) batches.push_back({begin, std::min(count, begin + size)});
  return batches;
}

std::vector<bool> named_in_reply(std::span<const std::string> keys, std::span<const std::string> names) {
  std::vector<bool> named(keys.size(), false);
  // An empty reply skips building the set, and every item stays false.
  if (names.empty()) return named;
  const std::unordered_set<std::string_view> set(names.begin(), names.end());
  for (std::size_t i = 0; i < keys.size(); ++i) named[i] = set.contains(keys[i]);
  return named;
}

Error upload_failure_error(Error upload, Result<void> saved) {
  if (!saved) return std::move(saved.error());
  return upload;
}

}  // namespace drive_core::connectors
