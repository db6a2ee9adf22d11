/*
 * Turns a run's counts into the window's status line. A run that read no slabs reports only "up to
 * date", whatever else its counts hold.
 */
#include "slabsmith/counts.hpp"

#include <fmt/format.h>

#include "connectors/status_texts.hpp"

namespace drive_core::slabsmith {

std::string slabsmith_status_text(std::string_view started_at, const SlabSyncCounts& counts) {
  if (counts.slabs_read == 0) return connectors::up_to_date_text(started_at);
  // The skipped total never enters the text.
  std::string text = fmt::format("Synced at {}: {} slabs updated, {} photos sent{}{}", started_at, counts.upserted,
                                 counts.photos_sent, connectors::missing_photos_suffix(counts.photos_missing),
                                 connectors::refused_photos_suffix(counts.photos_refused));
  // RunStop::None adds nothing; each other reason appends its own clause after the photo suffixes.
  switch (counts.stop) {
    case RunStop::None: break;
    case RunStop::Undated:
      text += "; stopped at slabs without a ValidFrom date, the slabs after them were not sent";
      break;
    case RunStop::NotMoving:
      text += "; stopped at a page that did not move past the saved position, the slabs after it were not sent";
      break;
  }
  return text;
}

}  // namespace drive_core::slabsmith
