#pragma once
// The outcome of a Slab Inventory run and the one-line status text of a run
// that succeeded. Pure.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "connectors/sync_reply.hpp"

namespace drive_core::taglio {

struct InventorySyncCounts {
  std::uint64_t slabs = 0;  // records read (rows with a code)
  std::uint64_t sent = 0;   // slabs in accepted batches
  std::uint64_t upserted = 0;
  std::uint64_t skipped = 0;
  std::uint64_t photos_sent = 0;
  std::uint64_t photos_missing = 0;  // asked for, but no folder or no file
  std::uint64_t photos_refused = 0;  // asked for, but only a link stood in a photo's place
  bool operator==(const InventorySyncCounts&) const = default;
};

// Counts an accepted batch of `slabs` slabs and its reply's "upserted" and
// "skipped".
void add_accepted_batch(InventorySyncCounts& counts, std::size_t slabs, const connectors::SlabSyncReply& reply);

// "Up to date · {} slabs · checked at {}" when nothing was sent, else
// "Synced at {}: {} slabs updated, {} photos sent" and the missing- and
// refused-photos suffixes. `started_at` is the run's local start time as "%H:%M".
std::string taglio_status_text(std::string_view started_at, const InventorySyncCounts& counts);

}  // namespace drive_core::taglio
