#pragma once
// The outcome of a Slab Inventory run and its one-line status text. Pure.

#include <cstdint>
#include <string>
#include <string_view>

#include "error.hpp"

namespace drive_core::taglio {

struct InventorySyncCounts {
  std::uint64_t slabs = 0;           // records read (rows with a code)
  std::uint64_t sent = 0;            // slabs in accepted batches
  std::uint64_t upserted = 0;
  std::uint64_t skipped = 0;
  std::uint64_t photos_sent = 0;
  std::uint64_t photos_missing = 0;  // asked for, but no folder or no file
  bool operator==(const InventorySyncCounts&) const = default;
};

// `started_at` is the run's local start time as "%H:%M".
std::string taglio_status_text(std::string_view started_at, const Result<InventorySyncCounts>& outcome);

}  // namespace drive_core::taglio
