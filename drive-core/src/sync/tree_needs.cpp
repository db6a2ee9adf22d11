/*
 * Runs the whole-tree reads (the content snapshot and the stored etags) on the reader thread once
 * enough files call for them. decide_found decides newly scanned files only when those reads are
 * already in. finish waits for the reads and splits the undecided tail between this thread and the
 * helpers. read_again redoes the reads synchronously and clears earlier decisions. decided_ marks
 * the prefix of the files already decided, so every call resumes from it.
 */
#include "sync/tree_needs.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "cache/content_folder.hpp"
#include "cache/content_records.hpp"
#include "scope_exit.hpp"
#include "sync/worker_thread.hpp"

namespace drive_core::sync {
namespace {

// Polls with a zero timeout, so a read still running reports not ready without blocking.
template <typename T>
bool ready(const std::future<T>& read) {
  // A deferred read (no thread could be started) runs when it is waited for.
  return read.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

}  // namespace

TreeNeeds::TreeNeeds(cache::CacheStore& cache, std::string_view folder, WorkerThread& reader,
                     cache::NameBudget& names_budget, bool snapshot_now)
    : cache_(cache), reader_(reader), names_budget_(names_budget), etags_{std::string(folder), std::nullopt, true} {
  if (snapshot_now) start_snapshot();
}

// Both reads capture this and use cache_, names_budget_ and etags_.folder, so they must end before
// the members are destroyed.
TreeNeeds::~TreeNeeds() {
  if (snapshot_read_.valid()) snapshot_read_.wait();
  if (etags_read_.valid()) etags_read_.wait();
}

void TreeNeeds::start_snapshot() {
  snapshot_started_ = true;
  snapshot_read_ = reader_.run([this] { return cache_.folder().content_snapshot(names_budget_); });
}

void TreeNeeds::start_etags() {
  etags_started_ = true;
  etags_read_ = reader_.run([this] { return cache_.records().cached_etags_under(etags_.folder); });
}

bool TreeNeeds::reads_in(bool wait) {
  // Without wait, it returns early while either started read is pending, so neither result is
  // taken until both are in.
  if (!wait && ((snapshot_read_.valid() && !ready(snapshot_read_)) || (etags_read_.valid() && !ready(etags_read_)))) {
    return false;
  }
  if (snapshot_read_.valid()) present_ = snapshot_read_.get();
  if (etags_read_.valid()) {
    Result<cache::StoredEtags> rows = etags_read_.get();
    if (rows) etags_.rows = std::move(*rows);
  }
  return true;
}

void TreeNeeds::decide_found(const std::deque<ScannedFile>& files) {
  for (; files_counted_ < files.size(); ++files_counted_) {
    if (!files[files_counted_].stored_etag()) ++without_etag_;
  }
  // Each read starts at most once, when its count first passes kLookUpFiles: the 4097th file, for
  // example, starts the snapshot.
  if (!snapshot_started_ && files.size() > kLookUpFiles) start_snapshot();
  if (!etags_started_ && without_etag_ > kLookUpFiles) start_etags();
  if (decided_ == files.size() || !reads_in(false)) return;
  decide_rest(files, {});
}

void TreeNeeds::read_again(const std::deque<ScannedFile>& files, std::size_t most_names) {
  reads_in(true);
  // The etags read with the listings may be those of removed rows.
  etags_.with_listings = false;
  if (files.size() > kLookUpFiles) {
    Result<cache::StoredEtags> rows = cache_.records().cached_etags_under(etags_.folder);
    etags_.rows = rows ? std::optional(std::move(*rows)) : std::nullopt;
    present_ = cache_.folder().content_snapshot(most_names);
  } else {
    etags_.rows.reset();
    present_ = cache::ContentSnapshot();
  }
  decided_ = 0;
  out_.errors.clear();
}

DecidedNeeds TreeNeeds::finish(const std::deque<ScannedFile>& files, std::span<WorkerThread* const> helpers) {
  reads_in(true);
  decide_rest(files, helpers);
  return std::move(out_);
}

void TreeNeeds::decide_rest(const std::deque<ScannedFile>& files, std::span<WorkerThread* const> helpers) {
  const std::size_t total = files.size();
  out_.needs.resize(total);
  const std::size_t first = decided_;
  const std::size_t parts = helpers.size() + 1;
  // Ceiling division: 10 undecided files with 2 helpers give parts of 4, so the ranges are [first,
  // first+4) here, then [first+4, first+8) and [first+8, first+10) on the helpers.
  const std::size_t part = (total - first + parts - 1) / parts;
  using PartErrors = std::vector<std::pair<std::size_t, Error>>;
  std::vector<std::future<PartErrors>> asked;
  // The parts write into the needs: each is waited for however this ends.
  const ScopeExit wait_for_parts{[&asked] {
    for (auto& part : asked) {
      if (part.valid()) part.wait();
    }
  }};
  // The loop stops once a part would start at or past the end, so with few files some helpers get
  // nothing; with none undecided, part is 0 and no helper is asked.
  for (std::size_t k = 1; k < parts && first + k * part < total; ++k) {
    const std::size_t from = first + k * part;
    const std::size_t to = std::min(total, from + part);
    asked.push_back(helpers[k - 1]->run(
        [this, &files, from, to] { return decide_needs(cache_, present_, etags_, files, out_.needs, from, to); }));
  }
  // This thread's part runs while the helpers decide theirs; their errors are gathered only
  // afterwards.
  for (auto& [i, error] :
       decide_needs(cache_, present_, etags_, files, out_.needs, first, std::min(total, first + part))) {
    out_.errors.emplace(i, std::move(error));
  }
  for (auto& part_errors : asked) {
    for (auto& [i, error] : part_errors.get()) out_.errors.emplace(i, std::move(error));
  }
  decided_ = total;
}

}  // namespace drive_core::sync
