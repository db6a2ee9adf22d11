#pragma once
// The folders of one pass over a pinned tree whose files the pass took as
// current without reading anything for them (the listing memo vouched for
// them: sync/listing_memo.hpp), and whether a removal of a subtree later in
// the same pass reached one. Such a removal matches paths without regard to
// ASCII case (CacheStore::delete_subtree): removing "a" takes the rows and
// content files under "A" too, which the pass took as current and keeps
// nothing of to fetch them again.
//
// A plain value; one thread at a time.

#include <set>
#include <string>
#include <string_view>

#include "text.hpp"

namespace drive_core::sync {

class VouchedFolders {
 public:
  void add(std::string_view folder) { lowered_.insert(to_ascii_lower(folder)); }
  bool empty() const { return lowered_.empty(); }

  // True when removing the subtree `path` removes the stored contents of a
  // file in one of the folders: the folder is the path or lies below it,
  // either without regard to ASCII case.
  bool reached_by_removal_of(std::string_view path) const {
    if (lowered_.empty()) return false;
    std::string lowered = to_ascii_lower(path);
    if (lowered_.contains(lowered)) return true;
    lowered += '/';
    auto below = lowered_.lower_bound(lowered);
    return below != lowered_.end() && below->starts_with(lowered);
  }

 private:
  std::set<std::string, std::less<>> lowered_;  // ASCII lower case
};

}  // namespace drive_core::sync
