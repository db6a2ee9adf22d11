#include "slabsmith/counts.hpp"

#include <fmt/format.h>

namespace drive_core::slabsmith {

std::string missing_photos_suffix(std::uint64_t photos_missing) {
  if (photos_missing == 0) return {};
  return fmt::format(", {} without a photo", photos_missing);
}

std::string failed_run_text(std::string_view started_at, const Error& error) {
  return fmt::format("Last attempt at {} failed: {}", started_at, error.chain());
}

std::string slabsmith_status_text(std::string_view started_at, const Result<SlabSyncCounts>& outcome) {
  if (!outcome) return failed_run_text(started_at, outcome.error());
  if (outcome->slabs_read == 0) return fmt::format("Up to date \u00B7 checked at {}", started_at);
  return fmt::format("Synced at {}: {} slabs updated, {} photos sent{}", started_at, outcome->upserted,
                     outcome->photos_sent, missing_photos_suffix(outcome->photos_missing));
}

}  // namespace drive_core::slabsmith
