#pragma once
// The outcome of a SlabSmith run and the one-line status text the window
// shows after a run that succeeded (the connector schedule writes the text
// of a failed one). Pure.

#include <cstdint>
#include <string>
#include <string_view>

namespace drive_core::slabsmith {

// Why a run ended at a full page, with slabs after it left unsent: the
// page query could not go past the page's last slab.
enum class RunStop {
  None,       // the slabs ran out, or the page limit was reached
  Undated,    // the last slab has no change time (NULL ValidFrom)
  NotMoving,  // the last slab is the saved position itself
};

struct SlabSyncCounts {
  std::uint64_t slabs_read = 0;  // rows read from dbo.Slabs
  std::uint64_t upserted = 0;    // sum of the replies' "upserted"
  std::uint64_t skipped = 0;     // sum of the replies' "skipped" (shown nowhere)
  std::uint64_t photos_sent = 0;
  std::uint64_t photos_missing = 0;  // asked for but not found on disk
  std::uint64_t photos_refused = 0;  // asked for, but only a link stood in a photo's place
  RunStop stop = RunStop::None;
  bool operator==(const SlabSyncCounts&) const = default;
};

// "Up to date · checked at {}" when nothing was read, else "Synced at {}:
// {} slabs updated, {} photos sent" and the missing- and refused-photos
// suffixes (connectors/status_texts.hpp), then for a run that stopped early
// "; stopped at slabs without a ValidFrom date, the slabs after them were
// not sent" (RunStop::Undated) or "; stopped at a page that did not move
// past the saved position, the slabs after it were not sent"
// (RunStop::NotMoving).
// `started_at` is the run's local start time as "%H:%M".
std::string slabsmith_status_text(std::string_view started_at, const SlabSyncCounts& counts);

}  // namespace drive_core::slabsmith
