#pragma once
// The needs of a pinned tree's files, decided while the tree is still being
// listed: of every file a pass cannot vouch for (all of them, unless the
// listing memo vouches for whole listings: sync/listing_memo.hpp). A file
// is compared with the content folder's names and with the etag stored
// with its content, which mostly comes read with its listing (ScannedFile).
// What is read for the whole tree (the content folder's snapshot; the
// tree's stored etags, for files that came without theirs) is read on a
// thread of its own; once that is in, the files found so far are decided
// on the copy's thread each time the scan hands it a folder, in the time it
// would spend waiting for the next one. What is left at the scan's end is
// decided in parts on the threads the scan leaves idle. The needs are those
// that deciding every file after the scan would give: the same reads, the
// same rule (sync/file_needs.hpp).
//
// A whole-tree read is made only for more than kLookUpFiles files: fewer
// are looked up one by one. The snapshot is read at once by a pass that
// must decide every file.
//
// Owned and used by the copy's thread. The reads run on the WorkerThread given
// to the constructor, which must outlive this object.

#include <cstddef>
#include <deque>
#include <future>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cache/content_folder.hpp"
#include "cache/content_records.hpp"
#include "cache/store.hpp"
#include "error.hpp"
#include "sync/file_needs.hpp"
#include "sync/scanned_file.hpp"

namespace drive_core::sync {

class WorkerThread;

// Files decided by a look-up each before a whole-tree read starts.
inline constexpr std::size_t kLookUpFiles = 4096;

// Each file's need, by its place in the scan, and the errors of those whose
// need could not be told (Need::Failed).
struct DecidedNeeds {
  std::vector<Need> needs;
  std::map<std::size_t, Error> errors;
};

class TreeNeeds {
 public:
  // The whole-tree reads for the tree under `folder` run on `reader`: the
  // snapshot of the content folder within `names_budget` (which the caller
  // raises and fixes, and which must outlive the read), and the tree's
  // stored etags. With `snapshot_now` the snapshot starts at once.
  TreeNeeds(cache::CacheStore& cache, std::string_view folder, WorkerThread& reader, cache::NameBudget& names_budget,
            bool snapshot_now);
  TreeNeeds(const TreeNeeds&) = delete;
  TreeNeeds& operator=(const TreeNeeds&) = delete;
  // Waits for the reads, if they are still running, however this ends.
  ~TreeNeeds();

  // Decides the files added since the last call, unless a read they wait
  // for is not in yet. Never waits for the reads.
  void decide_found(const std::deque<ScannedFile>& files);

  // For a scan that pruned children, whose rows and content files the
  // reads made so far (those of the listings too) may still hold: reads
  // what `files` need again, now (the snapshot bounded by `most_names`
  // names), and decides every file again.
  void read_again(const std::deque<ScannedFile>& files, std::size_t most_names);

  // Every file's need: waits for the reads, then decides the files not yet
  // decided, in parts on this thread and on `helpers` (idle WorkerThreads).
  DecidedNeeds finish(const std::deque<ScannedFile>& files, std::span<WorkerThread* const> helpers);

 private:
  void start_snapshot();
  void start_etags();
  // Takes the results of the reads started once they are in (when `wait`,
  // waits for them). True when they are.
  bool reads_in(bool wait);
  // Decides files [decided_, files.size()) in parts on this thread and
  // `helpers`.
  void decide_rest(const std::deque<ScannedFile>& files, std::span<WorkerThread* const> helpers);

  cache::CacheStore& cache_;
  WorkerThread& reader_;
  cache::NameBudget& names_budget_;
  // Files counted so far that a read would answer for: every file, for the
  // snapshot; those that came without their stored etag, for the etags.
  std::size_t files_counted_ = 0;
  std::size_t without_etag_ = 0;
  std::future<cache::ContentSnapshot> snapshot_read_;  // valid from its start until it is in
  std::future<Result<cache::StoredEtags>> etags_read_;
  bool snapshot_started_ = false;
  bool etags_started_ = false;
  cache::ContentSnapshot present_;
  TreeEtags etags_;
  std::size_t decided_ = 0;  // files [0, decided_) are decided
  DecidedNeeds out_;
};

}  // namespace drive_core::sync
