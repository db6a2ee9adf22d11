/*
 * Logs each stale child path, then hands the whole list to the cache to delete in one call; an
 * empty list returns at once.
 */
#include "sync/stale_children.hpp"

#include "log.hpp"

namespace drive_core::sync {

Result<void> prune_stale_children(cache::CacheStore& cache, std::span<const std::string_view> child_paths) {
  if (child_paths.empty()) return {};
  for (std::string_view child_path : child_paths) {
    logger(log_target::kSync)->info("pruning stale cached node {}", child_path);
  }
  return cache.delete_subtrees(child_paths);
}

}  // namespace drive_core::sync
