#pragma once
// Removing the cached children that a folder's listing no longer has, for
// the folder refresh and the offline copy alike.

#include <span>
#include <string_view>

#include "cache/store.hpp"
#include "error.hpp"

namespace drive_core::sync {

// Logs "pruning stale cached node {}" for each child, then removes the
// children and everything below them, with their content, in one
// transaction (CacheStore::delete_subtrees): a folder that lost many
// children flushes once, and a failure removes none. Any thread.
Result<void> prune_stale_children(cache::CacheStore& cache, std::span<const std::string_view> child_paths);

}  // namespace drive_core::sync
