/*
 * Adds each accepted batch into the run's counts and turns those counts into the status line.
 */
#include "taglio/counts.hpp"

#include <fmt/format.h>

#include "connectors/status_texts.hpp"

namespace drive_core::taglio {

void add_accepted_batch(InventorySyncCounts& counts, std::size_t slabs, const connectors::SlabSyncReply& reply) {
  counts.sent += slabs;
  counts.upserted += reply.upserted;
  counts.skipped += reply.skipped;
}

std::string taglio_status_text(std::string_view started_at, const InventorySyncCounts& counts) {
  // Keyed on `sent`, not `upserted`: a run whose batches the service skipped entirely still reads
  // "Synced at …: 0 slabs updated".
  if (counts.sent == 0) {
    return fmt::format("Up to date \u00B7 {} slabs \u00B7 checked at {}", counts.slabs, started_at);
  }
  return fmt::format("Synced at {}: {} slabs updated, {} photos sent{}{}", started_at, counts.upserted,
                     counts.photos_sent, connectors::missing_photos_suffix(counts.photos_missing),
                     connectors::refused_photos_suffix(counts.photos_refused));
}

}  // namespace drive_core::taglio
