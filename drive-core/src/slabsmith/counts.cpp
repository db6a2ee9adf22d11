#include "slabsmith/counts.hpp"

#include <fmt/format.h>

namespace drive_core::slabsmith {

std::string missing_photos_suffix(std::uint64_t photos_missing) {
  if (photos_missing == 0) return {};
  return fmt::format(", {} without a photo", photos_missing);
}

std::string slabsmith_status_text(std::string_view started_at, const SlabSyncCounts& counts) {
  if (counts.slabs_read == 0) return fmt::format("Up to date \u00B7 checked at {}", started_at);
  return fmt::format("Synced at {}: {} slabs updated, {} photos sent{}", started_at, counts.upserted,
                     counts.photos_sent, missing_photos_suffix(counts.photos_missing));
}

}  // namespace drive_core::slabsmith
