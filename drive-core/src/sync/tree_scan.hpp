#pragma once
// The scan of a pinned tree: depth first, the last-listed subfolder first.
// Only a folder's own children are taken from its listing (a path one name
// below it: FolderPages keeps no other entry), and a listing holds each path
// once (FolderListing): as every path has one parent, each folder is listed
// once, also when a listing names its own folder, an ancestor or a deeper
// path, and each file is taken once, with no index of the paths seen so far.
//
// The work is passed along three threads, each listing in turn:
// - the lister (a worker the scan is lent) asks for each folder's pages in turn
//   (one request at a time, in scan order, each folder after a check for a
//   stop) and takes the folders and files of each listing. The page of a
//   folder that was, last time, a leaf (one page, no folder in it:
//   ScanHooks::was_leaf) it reads while the answer for the folder after it
//   is on its way, which is the next one in scan order if the folder is
//   still a leaf. When it is not, the answer asked for out of turn is
//   dropped and the folder's subfolders or further pages are asked for in
//   order; a tree that kept its shape is asked for exactly as without the
//   bet. The read takes no thread of its own: handing it to one, and
//   waking that thread, cost the lister more than the read itself.
//   A listing whose every page arrives byte for byte as the listing memo
//   knows it (ScanHooks::known) is not read at all: the memo says what it
//   reads to (its subfolders, its files' names, its digest), and its pages
//   go along unread, for a side that needs its entries to read them
//   (read_unread_pages());
// - the reader (a worker the scan is lent) digests each listing and, unless
//   the listing memo says it is settled already, reads the folder's stored
//   children from the cache, and the listing's pages if they are unread;
//   and unless the memo vouches for its files, the etags stored with them;
// - the caller takes each listing with next(), compares it with them and
//   writes it.
// The requests wait for no read or write, and the reads for no request. At
// most kListingsAhead listings wait at each step.
//
// A handed-over listing says which of its entries are files; it keeps
// nothing of a file beyond the listing. Both workers must outlive it; its
// destructor closes both hand-overs and waits until both sides have ended,
// so the hooks are called on the threads named beside them, never after
// the destructor returns, and the workers are free again.

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/client.hpp"
#include "cache/child_listing.hpp"
#include "cache/content_records.hpp"
#include "error.hpp"
#include "sync/bounded_queue.hpp"
#include "sync/folder_listing.hpp"
#include "sync/folder_pages.hpp"
#include "sync/listing_memo.hpp"
#include "sync/worker_thread.hpp"

namespace drive_core::sync {

// Listings the scan may hand over before they are written. Room for the
// listings of a few tens of milliseconds: while the tree's etags are read
// (the store busy that long), folders are still listed.
inline constexpr std::size_t kListingsAhead = 64;
// The taking side waits for this many listings at a time: a wake per
// listing would cost the listing side a system call per folder.
inline constexpr std::size_t kListingsWake = 4;

struct ScanHooks {
  // Lister: a page of a folder's listing as it arrived from the service;
  // `meanwhile` (none, or the read of the page before) runs once on the
  // lister while the answer is on its way (http::Client::send_overlapped).
  std::function<Result<api::ArrivedReply>(std::string_view folder, std::int64_t page,
                                          const std::function<void()>& meanwhile)>
      ask_page;
  // Lister: true when the folder's listing was a leaf last time (one page
  // with no folder in it): a bet that it is one again, never a fact.
  std::function<bool(std::string_view folder)> was_leaf;
  // Lister: the folder's listing as the memo knows it; null when unknown.
  std::function<std::shared_ptr<const KnownListing>(std::string_view folder)> known;
  // Lister: an error when the scan must stop (before each listing).
  std::function<Result<void>()> interrupted;
  // Lister: as each listing arrives, the folders listed with it and the
  // files found before it.
  std::function<void(std::uint64_t folders, std::uint64_t files)> progress;
  // Lister: the files found so far, once a listing's are counted.
  std::function<void(std::uint64_t files)> found;
  // Reader: true when the folder's listing, of this digest, is stored as it
  // stands (ListingMemo), so that its stored children need no read.
  std::function<bool(std::string_view folder, std::string_view digest)> settled_already;
  // Reader: the folder's stored children.
  std::function<Result<cache::StoredChildren>(std::string_view folder)> read_children;
  // Reader: true when the listing memo vouches that the files of the
  // folder's listing, of this digest, are current, so that the etags stored
  // with them need no read.
  std::function<bool(std::string_view folder, std::string_view digest)> files_current;
  // Reader: the etags stored with the folder's direct children.
  std::function<Result<cache::ChildEtags>(std::string_view folder)> read_etags;
};

// A listing handed to the caller.
struct ListedFolder {
  std::string folder;
  // Set when every page arrived as the memo knows them: the listing is then
  // what it says, and `listing` and `files` stay empty until the pages in
  // `unread` are read (read_unread_pages()).
  std::shared_ptr<const KnownListing> known;
  std::vector<api::ArrivedReply> unread;
  std::vector<PageSeen> pages;  // every page as it arrived, in order
  FolderListing listing;
  // The places in the listing of the entries taken from it that are files.
  std::vector<std::uint32_t> files;
  std::string digest;       // listing_digest() of the entries
  bool leaf = false;        // one page, no folder taken from it
  std::size_t skipped = 0;  // entries dropped as not the folder's children
  // None when the listing was settled already (no read was made).
  std::optional<Result<cache::StoredChildren>> children;
  // The etags stored with its files; none when they were not read (no
  // file, or the memo vouches for them).
  std::optional<Result<cache::ChildEtags>> etags;
  // The caller's write count when the children were read, or the listing
  // found settled: either counts only if the caller wrote nothing since;
  // otherwise the children are read again.
  std::uint64_t writes_before_read = 0;
};

// Reads the pages of a listing the scan took as known, unread, into its
// `listing` and `files`, as the lister would have (without logging again
// the entries skipped); nothing when they were read. Errors: a page that
// does not read, which a page read before byte for byte never is.
Result<void> read_unread_pages(ListedFolder& listed);

class TreeScan {
 public:
  // `writes` is the caller's count of its own finished writes to the cache.
  // The scan starts at once on the two workers it is lent. When either
  // cannot start its thread, the scan lists nothing and next() gives that
  // error (kind TaskFailed).
  TreeScan(std::string_view root, ScanHooks hooks, const std::atomic<std::uint64_t>& writes, WorkerThread& lister,
           WorkerThread& reader);
  TreeScan(const TreeScan&) = delete;
  TreeScan& operator=(const TreeScan&) = delete;
  ~TreeScan();

  // Caller: the next listing in scan order, or the error that ended the
  // listing (after every listing before it); none once all were handed.
  std::optional<Result<ListedFolder>> next();
  // Caller, once next() gave none or the caller is done: waits until both
  // sides have ended, so that their workers are free for other work.
  void wait_idle();

 private:
  // Lister: how a handed-over listing turned out.
  enum class Handed { kClosed, kLeaf, kBranch };
  // Lister: a folder's pages as they arrive: read into `pages`, or, while
  // every one is as the memo knows it, kept unread.
  struct FolderRead {
    explicit FolderRead(std::string name, std::shared_ptr<const KnownListing> memo)
        : folder(std::move(name)), known(std::move(memo)), pages(folder) {}
    std::int64_t next_page() const { return static_cast<std::int64_t>(seen.size()) + 1; }

    std::string folder;
    std::shared_ptr<const KnownListing> known;  // null once a page is not as known
    std::vector<api::ArrivedReply> unread;
    std::vector<PageSeen> seen;
    FolderPages pages;
  };
  // Lister: a page taken into the folder's read: true when it was the last.
  static Result<bool> take_page(FolderRead& read, api::ArrivedReply reply);
  // A leaf's first page, arrived and not taken yet: taken while the lister
  // waits for the next folder's.
  struct PageAhead {
    FolderRead read;
    api::ArrivedReply reply;
    std::optional<Result<bool>> last;  // take_page(), once taken
  };

  void list_tree();    // lister
  void read_stored();  // reader
  // Lister: the page ahead read, unless it was, and settled: kLeaf when
  // the folder is a leaf still, so that the answer asked for beside it
  // stands; kBranch when its rest was listed in order and handed over;
  // kClosed when the scan ends.
  Handed settle_ahead(PageAhead ahead);
  // Lister: the folder's further pages until the last, then the listing
  // handed over. `last` is the answer of the pages read so far.
  Handed list_rest(FolderRead read, Result<bool> last);
  // Lister: the folder listed.
  Handed hand_over(FolderRead read);

  ScanHooks hooks_;
  const std::atomic<std::uint64_t>& writes_;
  // Lister only.
  std::vector<std::string> stack_;
  std::uint64_t folders_listed_ = 0;
  std::uint64_t files_found_ = 0;
  // A listing's failure ends the hand-over.
  BoundedQueue<Result<ListedFolder>> listed_{kListingsAhead, kListingsWake};
  BoundedQueue<Result<ListedFolder>> read_{kListingsAhead, kListingsWake};
  std::future<void> reading_done_;
  std::future<void> listing_done_;
};

}  // namespace drive_core::sync
