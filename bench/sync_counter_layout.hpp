// The shared counters of bench/sync_counter.cpp: their file's variable,
// order and size. Read by bench/sync_counts.hpp; bench/common.sh reads the
// same layout with od.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bench {

inline constexpr const char* kSyncCounterVariable = "BENCH_SYNC_COUNTER";

enum class SyncCounter : int {
  Fsync = 0,
  Fdatasync = 1,
  Syncfs = 2,        // syncfs and sync
  RangeWaited = 3,   // sync_file_range that waits for the write-out
  RangeStarted = 4,  // sync_file_range that only starts it: not a flush
};
inline constexpr int kSyncCounters = 5;
inline constexpr std::size_t kSyncCounterBytes = kSyncCounters * sizeof(std::uint64_t);

}  // namespace bench
