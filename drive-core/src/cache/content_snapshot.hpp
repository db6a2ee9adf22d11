#pragma once
// The hashed names of the content files present in the offline cache's
// content folder at one moment, read in one walk of its two-digit folders:
// a pass over many files asks it instead of the file system once per file.
// The walk's length is bounded by a budget of names (NameBudget), which
// another thread may raise while the walk runs.
//
// A snapshot is immutable once read: any thread. NameBudget is thread-safe.

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

#include "fs_util.hpp"

namespace drive_core::cache {

// A content file's hashed name (64 hex digits) as the 32 bytes they spell.
using ContentNameKey = std::array<unsigned char, 32>;

// A budget of names for a walk that starts before its size is known:
// another thread raises it as it learns more, then fixes it. The walk
// reads on while names are left, waits when none are until more are given
// or the budget is fixed, and stops at a fixed budget. Thread-safe.
class NameBudget {
 public:
  // Raises the budget to `names` (never lowers it).
  void raise_to(std::size_t names);
  // Fixes the budget at `names`; later raises change nothing.
  void fix(std::size_t names);
  // True when a walk that has read `names_read` names may read on: waits
  // while it may not yet and the budget is not fixed.
  bool allows(std::size_t names_read);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t names_ = 0;  // guarded by mutex_
  bool fixed_ = false;     // guarded by mutex_
};

class ContentSnapshot {
 public:
  // The names in the content folder `content_folder` (a descriptor of it;
  // invalid: no names) as they are now. The walk stops once the budget
  // allows no more names; a folder not read (or unreadable) leaves its
  // names out, for the caller to look up one by one.
  static ContentSnapshot read(const fs_util::Fd& content_folder, NameBudget& budget);

  // True when a content file stood under the path's hashed name.
  bool holds(std::string_view path) const;

 private:
  std::vector<ContentNameKey> names_;  // sorted
  std::vector<std::uint32_t> starts_;  // where each name bucket begins; empty for few names
};

}  // namespace drive_core::cache
