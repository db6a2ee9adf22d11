#pragma once
// One folder's listing gathered page by page: each page's entries that are
// the folder's children are added in page order, a path listed again
// replacing its entry in place (FolderListing). A plain value; one thread at
// a time, any thread.
//
// Failure: "folder listing did not advance" once kMaxPagesWithoutNewEntries
// pages in a row brought no path not listed before. The log names how many
// entries were skipped as not the folder's children, never their paths,
// which come from outside.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.hpp"
#include "error.hpp"
#include "sync/folder_listing.hpp"

namespace drive_core::sync {

// Folder pages in a row that may bring no entry not listed before. A listing
// has no page limit and may hold empty pages that announce more, but a
// service that only repeats itself must not keep a refresh going forever.
inline constexpr int kMaxPagesWithoutNewEntries = 100;

// Logs that a listing skipped `skipped` entries that are not the folder's
// children (WARN), as a listing read to its end does.
void warn_skipped_entries(std::size_t skipped);

class FolderPages {
 public:
  // `warn`: the last page logs the entries skipped (warn_skipped_entries()).
  explicit FolderPages(std::string_view folder, bool warn = true);

  // Drops the page's entries that are not the folder's children (the
  // folder itself, another folder's entries, paths that climb out of it).
  void keep_children(std::vector<api::DriveNode>& nodes);
  // Adds a page of children; true when it was the last page.
  Result<bool> add(std::vector<api::DriveNode> nodes, bool has_more);

  // The page to ask for next, from 1.
  std::int64_t next_page() const { return pages_ + 1; }
  FolderListing& listing() { return listing_; }
  // The entries dropped so far as not the folder's children.
  std::size_t skipped() const { return skipped_; }

 private:
  void warn_skipped() const;

  std::string prefix_;
  bool warn_;
  FolderListing listing_;
  std::int64_t pages_ = 0;
  int pages_without_new_entries_ = 0;
  std::size_t skipped_ = 0;
};

}  // namespace drive_core::sync
