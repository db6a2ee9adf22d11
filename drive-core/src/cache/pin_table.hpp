#pragma once
// The pin table of the offline cache ("pinned_paths": the folders kept
// offline, oldest first) and the eviction of stored contents no pin covers.
// The eviction forgets the rows of stored contents ("cached_files") and
// gives their paths: the caller removes the content files once the store's
// lock is released.
//
// Owned by CacheStore, which lends it the store's lock and connection; every
// method takes that lock for its SQL and may be called from any thread.
// Errors are SQLite's (kind Sqlite), without context.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

struct sqlite3;

namespace drive_core::cache {

class PinTable {
 public:
  // `db_mutex` guards `db`; both outlive the table.
  PinTable(std::mutex& db_mutex, sqlite3* db) : db_mutex_(db_mutex), db_(db) {}

  // Pinning again moves the pin to the end of the list.
  Result<void> pin(std::string_view folder_path);
  // Removes the pin, forgets the stored contents under the folder that no
  // other pin covers and gives their paths. All in one transaction: on
  // failure the pin and every row stay.
  Result<std::vector<std::string>> unpin(std::string_view folder_path);
  // The forgetting of unpin() alone: the stored contents under the folder
  // that no pin covers (none while the folder is pinned). One transaction.
  Result<std::vector<std::string>> evict_uncovered(std::string_view folder_path);
  // Oldest pin first. Unreadable rows are skipped.
  Result<std::vector<std::string>> list_pins();
  // True when the path equals a pin or lies under one.
  Result<bool> is_pinned(std::string_view path);

 private:
  // Deletes the cached_files rows under the folder that no pin covers and
  // gives their paths. Under db_mutex_, inside the caller's transaction.
  Result<std::vector<std::string>> forget_uncovered(std::string_view folder_path);

  std::mutex& db_mutex_;  // the store's lock over its SQL work
  sqlite3* db_;
};

}  // namespace drive_core::cache
