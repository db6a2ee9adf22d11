#pragma once
// The offline copy of one pinned folder: the content of every file below it
// stored in the cache, and a file fetched again when its etag on the service
// differs from the one stored with it.
//
// A run lists the whole tree, depth first (sync/tree_scan.hpp); settles each
// listing into the cache on the copy's own thread (changed entries written,
// children no longer listed pruned); decides what each file needs while the
// tree is still listed (sync/tree_needs.hpp, the rule in
// sync/file_needs.hpp); then, in scan order, fetches each file that needs it
// straight into a staged file beside its content file and records the
// staged files a group at a time (sync/group_recorder.hpp). Progress goes to
// the status: "Scanning {} — {} folders, {} files found" as each listing
// arrives, "{} — {}" for every file in turn, "{} — done" at the end.
//
// What makes a run fast, each paid for by a row of bench/sync_bench.cpp:
// - The pass that finds nothing to download (its "pass" row) is the tree's
//   listing requests, one at a time, and little else: the next folder is
//   asked for while the caller settles the last one (the lister and the
//   reader beside the copy's thread); a folder that was a leaf last time is
//   read while the answer for the folder after it is on its way (the HTTP
//   client's overlapped send); a listing whose pages arrive byte for byte as
//   the listing memo (sync/listing_memo.hpp) knows them is not read at all,
//   the memo saying what it reads to; a listing whose digest the memo holds,
//   with no node row written since, skips its stored-children read and
//   compare; and when the memo also vouches that the stored contents are as
//   the last pass found them, such a listing's files are current with
//   nothing read for them, and their names for the progress are the memo's.
//   What a pass cannot vouch for is decided against the content folder's
//   names and the tree's stored etags, read on the walker while the tree is
//   listed (or, for a few files, a look-up each: sync/tree_needs.hpp), the
//   files found so far between listings, the rest on all three workers at
//   the scan's end.
// - The pin (its "pin" row) writes the listed entries a few thousand at a
//   time (kListedRows), and records the downloaded files a group at a time
//   on the walker while the next group downloads, so that the flushes are
//   paid once per group and overlap the downloads.
//
// Threads: run() blocks its caller, the copy's thread, and owns three
// workers (sync/worker_thread.hpp) for the run: the lister and the reader,
// lent to the scan, and the walker, lent to the needs' reads and then to
// the recorder; at the scan's end all three decide the files' needs. Each
// part waits for what it handed its worker before it goes, so nothing runs
// on a worker after run() returns. The session's parts it works with are
// thread-safe.
//
// A removal of a subtree during a pass (a child no longer listed) matches
// paths without regard to ASCII case, and so may take the contents of a
// folder the same pass took as current unread (sync/vouched_folders.hpp):
// the run then passes over the tree once more, reading everything.
//
// Failure: a listing that fails ends the run with its error (the entries
// listed before it are written); so does a scan whose lister or reader
// cannot get its thread (kind TaskFailed, before any request), while work
// handed to a worker without a thread otherwise runs on the copy's thread
// when it is waited for. A stop, an expired session or the cache set aside
// for damage ends it before its next listing or file (kind Cancelled, or
// AuthExpired), keeping what was downloaded; a file that cannot be stored
// is logged and counted, and the run ends with "{} file(s) could not be
// cached: {}" and the first three.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "cache/child_listing.hpp"
#include "cache/content_folder.hpp"
#include "cache/content_records.hpp"
#include "cache/store.hpp"
#include "error.hpp"
#include "sync/folder_listing.hpp"
#include "sync/listing_memo.hpp"
#include "sync/status.hpp"
#include "sync/worker_thread.hpp"

namespace drive_core::sync {

class ScannedFile;
class TreeNeeds;
class TreeScan;
struct DecidedNeeds;
struct ListedFolder;
enum class Need : std::uint8_t;
struct ScanHooks;

// The entries that the scan of a pinned tree lists are written in one
// transaction once this many are waiting, and at the scan's end in any way.
inline constexpr std::size_t kListedRows = 4096;

// What a copy works with: the session's own parts (DriveEngine), which
// outlive every copy of the session.
struct CopySession {
  api::ApiClient& api;
  std::shared_ptr<cache::CacheStore> cache;
  SyncStatus& status;
  ListingMemo& memo;
  std::atomic<bool>& online;                  // set when a listing is settled
  const std::atomic<bool>& session_expired;   // ends the run: AuthExpired
  const std::atomic<bool>& stop_requested;    // ends the run: Cancelled
  const WorkerThread::Starter& start_thread;  // the workers' threads
};

class OfflineCopy {
 public:
  explicit OfflineCopy(CopySession session)
      : session_(std::move(session)),
        lister_(session_.start_thread),
        reader_(session_.start_thread),
        walker_(session_.start_thread) {}
  OfflineCopy(const OfflineCopy&) = delete;
  OfflineCopy& operator=(const OfflineCopy&) = delete;

  // Lists the tree of `folder` (a pinned folder's drive path; "" is the
  // root, shown as "drive") and stores the content of every file in it.
  // `stop` ends it as the session's stop request does.
  Result<void> run(std::string_view folder, const std::stop_token& stop);

 private:
  struct ScannedTree;
  // What a pass may take as current unread, known at its start.
  struct Vouch {
    ContentSeen seen;        // the stored contents as the pass starts, before any read
    bool unchanged = false;  // as the memo's last pass of the pin found them
  };

  // One pass over the tree. `may_vouch`: the memo may vouch for listings.
  // Sets `again` when a removal reached a folder it vouched for.
  Result<void> pass(std::string_view folder, const std::stop_token& stop, bool may_vouch, bool& again);

  // Fails when the session expired (AuthExpired), a stop was requested
  // through the session or `stop`, or the cache the run began in was set
  // aside (kind Cancelled).
  Result<void> interrupted(const std::stop_token& stop) const;
  ScanHooks scan_hooks(std::string_view pin, const std::stop_token& stop, const std::string& display,
                       cache::NameBudget& names_budget, const ScannedTree& tree, const Vouch& vouch);
  Result<void> settle_scan(TreeScan& scan, ScannedTree& tree, TreeNeeds& needs, std::string_view pin,
                           const Vouch& vouch);
  // A listing settled into the cache: the entries whose rows would change
  // (the listed entries, less those stored exactly as listed) are appended
  // to `unwritten`, then the stored children the listing lacks are pruned
  // (and noted in `tree`). `stored` is the folder's stored children (or the
  // error of their read). Sets the session online.
  Result<void> settle_listing(const FolderListing& listing, Result<cache::StoredChildren> stored,
                              std::vector<api::DriveNode>& unwritten, ScannedTree& tree);
  // A listing handed over by the scan: settled into the cache (the
  // entries that changed are appended to `unwritten`), and its files taken.
  Result<void> take_listing(ListedFolder& listed, std::string_view pin, const Vouch& vouch, ScannedTree& tree,
                            std::vector<api::DriveNode>& unwritten);
  // The listing's files taken into `tree`: their names, and unless
  // `current` (the memo vouches for them), the files themselves.
  static void take_files(ListedFolder& listed, bool current, ScannedTree& tree);
  // True when the memo vouches that every file of the folder's listing, of
  // this digest, is current. Any thread.
  bool files_current_already(std::string_view pin, std::string_view folder, std::string_view digest,
                             const Vouch& vouch) const;
  // A file's staged download when its need calls for one; none when its
  // stored copy stands.
  Result<std::optional<cache::StagedContent>> fetch_needed(const ScannedFile& file, Need need, DecidedNeeds& decided,
                                                           std::uint64_t k);
  Result<void> download_needed(const ScannedTree& tree, DecidedNeeds& decided, const std::string& display,
                               const std::stop_token& stop);

  CopySession session_;
  // The cache the run began in (CacheStore::generation()).
  std::uint64_t cache_in_use_ = 0;
  // The run's workers; every part lent one waits for its tasks before it
  // goes, and those parts live inside run().
  WorkerThread lister_;
  WorkerThread reader_;
  WorkerThread walker_;
};

}  // namespace drive_core::sync
