#pragma once
// The needs of a pinned tree's files, decided while the tree is still being
// listed: of every file a pass cannot vouch for (all of them, unless the
// listing memo vouches for whole listings: sync/listing_memo.hpp). What the
// files are compared with (the content folder's snapshot, then the tree's
// stored etags) is read on a thread of its own; once both are in, the files
// found so far are decided on the copy's thread each time the scan hands it
// a folder, in the time it would spend waiting for the next one. What is
// left at the scan's end is decided in parts on the threads the scan leaves
// idle. The needs are those that deciding every file after the scan would
// give: the same reads, the same rule (sync/file_needs.hpp).
//
// The reads cover the whole tree and every name in the content folder; a
// pass that has only a few files to decide looks each one up instead, and
// reads the whole only once more than kLookUpFiles files wait.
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

// Files decided by a look-up each, before the whole tree's reads start.
inline constexpr std::size_t kLookUpFiles = 4096;

// Each file's need, by its place in the scan, and the errors of those whose
// need could not be told (Need::Failed).
struct DecidedNeeds {
  std::vector<Need> needs;
  std::map<std::size_t, Error> errors;
};

class TreeNeeds {
 public:
  // The reads for the tree under `folder` run on `reader`: the snapshot of
  // the content folder within `names_budget` (which the caller raises and
  // fixes, and which must outlive the read), then the tree's stored etags.
  // With `read_now` they start at once; otherwise files are looked up one
  // by one until more than kLookUpFiles wait.
  TreeNeeds(cache::CacheStore& cache, std::string_view folder, WorkerThread& reader, cache::NameBudget& names_budget,
            bool read_now);
  TreeNeeds(const TreeNeeds&) = delete;
  TreeNeeds& operator=(const TreeNeeds&) = delete;
  // Waits for the reads, if they are still running, however this ends.
  ~TreeNeeds();

  // Decides the files added since the last call, when both reads are in or
  // the files are looked up; otherwise leaves them for later. Never waits
  // for the reads.
  void decide_found(const std::deque<ScannedFile>& files);

  // Reads both again, now, bounded by `most_names` names, if they were
  // read: for a scan that pruned children, whose rows and content files the
  // first reads may still hold. Every file is decided again.
  void read_again(std::size_t most_names);

  // Every file's need: waits for the reads, then decides the files not yet
  // decided, in parts on this thread and on `helpers` (idle WorkerThreads).
  DecidedNeeds finish(const std::deque<ScannedFile>& files, std::span<WorkerThread* const> helpers);

 private:
  void start_reads();
  // Takes the reads' results once both are in (when `wait`, waits for
  // them). True when they are, or when none were started.
  bool reads_in(bool wait);
  // Decides files [decided_, files.size()) in parts on this thread and
  // `helpers`.
  void decide_rest(const std::deque<ScannedFile>& files, std::span<WorkerThread* const> helpers);

  cache::CacheStore& cache_;
  WorkerThread& reader_;
  cache::NameBudget& names_budget_;
  bool reads_started_ = false;
  std::size_t looked_up_ = 0;  // files decided by a look-up each
  std::future<cache::ContentSnapshot> snapshot_read_;
  std::future<Result<cache::StoredEtags>> etags_read_;
  cache::ContentSnapshot present_;
  TreeEtags etags_;
  bool in_ = true;           // present_ and etags_ hold what the files are decided by
  std::size_t decided_ = 0;  // files [0, decided_) are decided
  DecidedNeeds out_;
};

}  // namespace drive_core::sync
