#pragma once
// What lets the scan of a pinned tree skip the work of a folder whose
// listing has not changed, per pinned folder, for each of its folders'
// listings as last settled into the cache:
//
// - the listing as it arrived (each page's status and the SHA-256 of its
//   body) and what the scan takes of it (its digest, whether it was a leaf,
//   its subfolders, its files' names: KnownListing). A listing whose pages
//   arrive again byte for byte is taken from here without being read; what
//   it would read to is the same.
// - its digest, with the count of node writes the cache had made when they
//   were all settled (NodeTable::node_writes). A listing may skip its
//   stored-children read, compare and write only when its digest is the one
//   recorded and the cache has written no node row since, other than the
//   scan's own writes: then the stored children are exactly the listed
//   entries.
// - whether it was a leaf (one page, no folder in it), for the scan's bet on
//   the shape of the tree (TreeScan): a guess that the scan checks, never a
//   fact it takes.
// - whether every file of it was found current (its content stored under
//   the listed etag), with what that was read against: the count of writes
//   to the stored contents' rows and the stamp of the content folder, both
//   taken before the reads. While the count is the same and the content
//   folder's stamp vouches that no content file came or went
//   (cache/content_stamp.hpp), a listing of the same digest has its files
//   current still, with nothing read per file. Otherwise each file's content
//   and etag are looked at, so a content file gone missing under an
//   unchanged listing is fetched again.
//
// Kept in memory only: a crash or a restart forgets it, and the next scan
// settles every folder in full, so the memo never claims more than the
// cache recorded. Between passes it holds each file's name (for the next
// pass's progress) and each folder's path. Thread-safe; a KnownListing is
// immutable and shared.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/client.hpp"
#include "api/records.hpp"
#include "cache/content_stamp.hpp"
#include "crypto.hpp"
#include "sync/file_names.hpp"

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

// A page of a listing as it arrived.
struct PageSeen {
  int status = 0;
  Sha256 body{};
  bool operator==(const PageSeen&) const = default;
};
PageSeen page_seen(const api::ArrivedReply& reply);

// A folder's listing as it arrived and what the scan takes of it.
struct KnownListing {
  std::vector<PageSeen> pages;  // in page order
  std::string digest;           // listing_digest() of its entries
  bool leaf = false;            // one page, no folder in it
  // The paths of its entries that are not files, and the names of those
  // that are, each in listing order.
  std::vector<std::string> folders;
  FileNames names;
  std::size_t skipped = 0;  // entries dropped as not the folder's children
};

// What the memo keeps of a folder's listing as settled.
struct MemoListing {
  std::shared_ptr<const KnownListing> known;  // never null
  bool files_current = false;                 // every file in it was found current
};

// What a pass read its files' needs against, taken before its reads: the
// cache it read (cache::CacheStore::generation: a damaged cache set aside
// leaves a new one whose counts start again), the stored contents' write
// count (cache::ContentRecords::content_writes) and the content folder's
// stamp.
struct ContentSeen {
  std::uint64_t cache_generation = 0;
  std::uint64_t content_writes = 0;
  cache::ContentStamp stamp;
};

// Whether the stored contents are still as a pass that saw `seen` read
// them: the same cache, no write to their rows since, and a stamp of the
// content folder taken now that `seen`'s vouches for
// (cache::unchanged_since). Pure.
bool content_unchanged(const std::optional<ContentSeen>& seen, const ContentSeen& now);

class ListingMemo {
 public:
  // A copy of what is recorded for `folder` of the pin `pin`.
  struct Found {
    std::string digest;
    std::uint64_t node_writes = 0;
    bool files_current = false;
  };
  std::optional<Found> find(std::string_view pin, std::string_view folder) const;
  // The listing recorded for `folder` of the pin `pin`; null when none is.
  std::shared_ptr<const KnownListing> known(std::string_view pin, std::string_view folder) const;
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
