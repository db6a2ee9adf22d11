#pragma once
// The status lines of a damaged offline cache (cache/damaged_cache.hpp):
// that it was started afresh at open, or that the cache in use is damaged
// and what happens to it. Pure.

#include <filesystem>
#include <optional>
#include <string>

#include "cache/damaged_cache.hpp"
#include "sync/status.hpp"

namespace drive_core::sync {

// The line for an open that set the damaged cache aside and started an
// empty one; none for any other open.
std::optional<std::string> started_afresh_text(const cache::OpenedDamage& opened);

// The line that stands while the cache in use is known to be damaged: it
// will be started afresh at the next start, or, with enough damaged caches
// kept in `cache_dir` already, the user has to remove them first. None
// while no damage is known.
std::optional<std::string> damaged_cache_text(const cache::DamageReport& report,
                                              const std::filesystem::path& cache_dir);

// The status as shown: while damaged_cache_text() gives a line, phase
// "error" with that line as its detail, whatever the sync last set.
SyncStatusSnapshot with_cache_damage(SyncStatusSnapshot status, const cache::DamageReport& report,
                                     const std::filesystem::path& cache_dir);

}  // namespace drive_core::sync
