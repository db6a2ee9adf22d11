#pragma once
// What the user is told of a damaged offline cache (cache/damaged_cache.hpp,
// cache/store.hpp): a status line short enough to stand whole on the status
// card of the window (one line at its width), shown for as long as the state
// lasts, and a notification that tells it all, shown once. Pure.

#include <filesystem>
#include <optional>
#include <string>

#include "cache/damaged_cache.hpp"
#include "sync/status.hpp"

namespace drive_core::sync {

struct CacheNotice {
  std::string status;  // the status card's line
  std::string title;   // the notification's title
  std::string body;    // and text
  bool operator==(const CacheNotice&) const = default;
};

// In this order: a damaged cache that could not be set aside (its folder
// cannot be written), one kept in use (kMostKeptAside are kept in
// `cache_dir`: the user has to remove them), or pins lost with a cache set
// aside and started afresh. None while the cache in use is whole and no
// pin is missed.
std::optional<CacheNotice> cache_notice(const cache::DamageReport& report, const std::filesystem::path& cache_dir);

// The status as shown: while cache_notice() gives one, phase "error" with
// its status line as the detail, whatever the sync last set.
SyncStatusSnapshot with_cache_damage(SyncStatusSnapshot status, const cache::DamageReport& report,
                                     const std::filesystem::path& cache_dir);

}  // namespace drive_core::sync
