#include "taglio/counts.hpp"

#include <fmt/format.h>

#include "slabsmith/counts.hpp"

namespace drive_core::taglio {

std::string taglio_status_text(std::string_view started_at, const Result<InventorySyncCounts>& outcome) {
  if (!outcome) return slabsmith::failed_run_text(started_at, outcome.error());
  if (outcome->sent == 0) {
    return fmt::format("Up to date \u00B7 {} slabs \u00B7 checked at {}", outcome->slabs, started_at);
  }
  return fmt::format("Synced at {}: {} slabs updated, {} photos sent{}", started_at, outcome->upserted,
                     outcome->photos_sent, slabsmith::missing_photos_suffix(outcome->photos_missing));
}

}  // namespace drive_core::taglio
