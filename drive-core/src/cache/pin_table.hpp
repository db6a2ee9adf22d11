#pragma once
// The pin table of the offline cache ("pinned_paths": the folders kept
// offline, oldest first) and the eviction of stored contents no pin covers.
// The eviction forgets the rows of stored contents ("cached_files") and
// gives their paths: the caller removes the content files once the store's
// lock is released.
//
// Owned by CacheStore, which lends it the store's connection
// (cache/connection.hpp); every method takes its lock for the SQL work and
// may be called from any thread. Errors are SQLite's (kind Sqlite), without
// context.

#include <string>
#include <string_view>
#include <vector>

#include "cache/connection.hpp"
#include "error.hpp"

namespace drive_core::cache {

class PinTable {
 public:
  // `connection` outlives the table.
  explicit PinTable(StoreConnection& connection) : connection_(connection) {}

  // Pinning again moves the pin to the end of the list.
  Result<void> pin(std::string_view folder_path);
  // The rows of CacheStore::unpin(): removes the pin, forgets the stored
  // contents under the folder that no other pin covers and gives their
  // paths, whose content files the caller removes. All in one transaction:
  // on failure the pin and every row stay.
  Result<std::vector<std::string>> unpin_rows(std::string_view folder_path);
  // The forgetting of unpin_rows() alone (CacheStore::evict_uncovered()):
  // the stored contents under the folder that no pin covers (none while the
  // folder is pinned). One transaction.
  Result<std::vector<std::string>> evict_uncovered_rows(std::string_view folder_path);
  // Oldest pin first. Unreadable rows are skipped.
  Result<std::vector<std::string>> list_pins();
  // True when the path equals a pin or lies under one.
  Result<bool> is_pinned(std::string_view path);

 private:
  // Deletes the cached_files rows under the folder that no pin covers and
  // gives their paths. Under the lock, inside the caller's transaction.
  Result<std::vector<std::string>> forget_uncovered(std::string_view folder_path);

  StoreConnection& connection_;
};

}  // namespace drive_core::cache
