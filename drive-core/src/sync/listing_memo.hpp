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
// And whether every file of each listing was found current (its content
// stored under the listed etag), with what that was read against: the count
// of writes to the stored contents' rows and the stamp of the content
// folder, both taken before the reads. While the count is the same and the
// content folder's stamp vouches that no content file came or went
// (cache/content_stamp.hpp), a listing of the same digest has its files
// current still, with nothing read per file.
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
#include "cache/content_stamp.hpp"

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
  bool leaf = false;           // one page, no folder in it
  bool files_current = false;  // every file in it was found current
};

// What a pass read its files' needs against, taken before its reads: the
// stored contents' write count (cache::ContentRecords::content_writes) and
// the content folder's stamp.
struct ContentSeen {
  std::uint64_t content_writes = 0;
  cache::ContentStamp stamp;
};

// Whether the stored contents are still as a pass that saw `seen` read
// them: no write to their rows since, and a stamp of the content folder
// taken now that `seen`'s vouches for (cache::unchanged_since). Pure.
bool content_unchanged(const std::optional<ContentSeen>& seen, std::uint64_t content_writes_now,
                       const cache::ContentStamp& stamp_now);

class ListingMemo {
 public:
  // A copy of what is recorded for `folder` of the pin `pin`.
  struct Found {
    std::string digest;
    std::uint64_t node_writes = 0;
    bool files_current = false;
  };
  std::optional<Found> find(std::string_view pin, std::string_view folder) const;
  // Whether the folder of the pin was a leaf when recorded; false when
  // nothing is recorded.
  bool was_leaf(std::string_view pin, std::string_view folder) const;
  // What the files' needs of the pin's listings were read against; none
  // when nothing is recorded.
  std::optional<ContentSeen> content_seen(std::string_view pin) const;
  // Replaces what the pin's memo holds with the listings of a scan that
  // settled and wrote them all, with the node writes counted after its
  // last write and what their files' needs were read against.
  void replace(std::string_view pin, std::unordered_map<std::string, MemoListing> listings, std::uint64_t node_writes,
               const ContentSeen& seen);
  // Forgets a pin (its scan failed, or it was unpinned).
  void forget(std::string_view pin);

 private:
  struct Pin {
    std::unordered_map<std::string, MemoListing> listings;  // by folder
    std::uint64_t node_writes = 0;
    ContentSeen seen;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Pin, std::less<>> pins_;  // guarded by mutex_
};

}  // namespace drive_core::sync
