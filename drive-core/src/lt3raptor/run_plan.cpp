/*
 * Computes the run's cursor bounds in LT3Raptor ticks, and reads the sync reply and the map of
 * sent files. Each function is a pure calculation.
 */
#include "lt3raptor/run_plan.hpp"

#include <algorithm>

#include "lt3raptor/job_record.hpp"

namespace drive_core::lt3raptor {
namespace {

// Ticks from 0001-01-01 to 1970-01-01 less 90 days.
constexpr std::int64_t kEpochTicksLess90Days = 621'278'208'000'000'000;

}  // namespace

// Unix 0 gives 621'278'208'000'000'000, which is the epoch in ticks less 90 × 864'000'000'000
// ticks.
std::int64_t initial_cursor(std::int64_t unix_seconds) {
  return unix_seconds * kTicksPerSecond + kEpochTicksLess90Days;
}

std::int64_t start_cursor(std::int64_t stored, std::int64_t unix_now) {
  // Now in ticks is unix_now × 10'000'000 plus the epoch ticks, and a stored cursor exactly at now
  // is kept.
  if (stored == 0 || stored > unix_now * kTicksPerSecond + kUnixEpochTicks) return initial_cursor(unix_now);
  return stored;
}

std::int64_t end_cursor(std::int64_t cursor, std::int64_t newest_change, std::int64_t unix_now) {
  // Example: with a cursor of 100, a newest change of 500 and now at 300 ticks, the result is 300;
  // a newest change of 50 keeps 100.
  return std::max(cursor, std::min(newest_change, unix_now * kTicksPerSecond + kUnixEpochTicks));
}

std::vector<std::string> matched_ids(const Json& reply) {
  std::vector<std::string> matched;
  if (const Json* list = member(reply, "matched"); list != nullptr && list->is_array()) {
    for (const Json& entry : *list) {
      if (const std::string* id = as_string(member(entry, "id"))) matched.push_back(*id);
    }
  }
  return matched;
}

bool needs_upload(const std::map<std::string, std::string>& sent_files, const std::string& key, std::string_view hash) {
  auto it = sent_files.find(key);
  return it == sent_files.end() || it->second != hash;
}

}  // namespace drive_core::lt3raptor
