#pragma once
// What lets the scan of a pinned tree skip a folder whose listing has not
// changed: per pinned folder, the digest of each of its folders' listings as
// last settled into the cache, and the count of node writes the cache had
// made when they were all settled (NodeTable::node_writes).
//
// A listing may skip its stored-children read, compare and write only when
// its digest is the one recorded and the cache has written no node row since,
// other than the scan's own writes: then the stored children are exactly the
// listed entries. Nothing else is skipped: each listed file's content and
// etag are still looked at, so a content file gone missing under an
// unchanged listing is fetched again.
//
// It also keeps whether each folder was a leaf (one page, no folder in it),
// for the scan's bet on the shape of the tree (TreeScan): a guess that the
// scan checks, never a fact it takes.
//
// Kept in memory only: a crash or a restart forgets it, and the next scan
// settles every folder in full, so the memo never claims more than the
// cache recorded. Thread-safe.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "api/records.hpp"

namespace drive_core::sync {

// SHA-256 (hex) of every field of every entry in order, each with its length
// and presence, so that no two different listings run together into one.
std::string listing_digest(const std::vector<api::DriveNode>& entries);

// A folder's recorded digest and the pin's count of node writes at the time.
struct RecordedListing {
  std::string_view digest;
  std::uint64_t node_writes = 0;
};

// Whether a listing may skip its settling: its digest is the recorded one
// and the cache's node writes now are the recorded count plus the scan's own
// completed batches of listed entries (any other write, or a batch still
// under way, makes them differ). Pure.
bool listing_settled_already(const std::optional<RecordedListing>& recorded, std::string_view digest,
                             std::uint64_t node_writes_now, std::uint64_t own_writes);

// What the memo keeps of a folder's listing as settled.
struct MemoListing {
  std::string digest;
  bool leaf = false;  // one page, no folder in it
};

class ListingMemo {
 public:
  // A copy of what is recorded for `folder` of the pin `pin`.
  struct Found {
    std::string digest;
    std::uint64_t node_writes = 0;
  };
  std::optional<Found> find(std::string_view pin, std::string_view folder) const;
  // Whether the folder of the pin was a leaf when recorded; false when
  // nothing is recorded.
  bool was_leaf(std::string_view pin, std::string_view folder) const;
  // Replaces what the pin's memo holds with the listings of a scan that
  // settled and wrote them all, with the node writes counted after its
  // last write.
  void replace(std::string_view pin, std::unordered_map<std::string, MemoListing> listings, std::uint64_t node_writes);
  // Forgets a pin (its scan failed, or it was unpinned).
  void forget(std::string_view pin);

 private:
  struct Pin {
    std::unordered_map<std::string, MemoListing> listings;  // by folder
    std::uint64_t node_writes = 0;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Pin, std::less<>> pins_;  // guarded by mutex_
};

}  // namespace drive_core::sync
