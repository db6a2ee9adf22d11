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

template <typename T>
bool ready(const std::future<T>& read) {
  // A deferred read (no thread could be started) runs when it is waited for.
  return read.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

}  // namespace

TreeNeeds::TreeNeeds(cache::CacheStore& cache, std::string_view folder, WorkerThread& reader,
                     cache::NameBudget& names_budget, bool read_now)
    : cache_(cache), reader_(reader), names_budget_(names_budget), etags_{std::string(folder), std::nullopt} {
  if (read_now) start_reads();
}

void TreeNeeds::start_reads() {
  reads_started_ = true;
  in_ = false;
  snapshot_read_ = reader_.run([this] { return cache_.folder().content_snapshot(names_budget_); });
  etags_read_ = reader_.run([this] { return cache_.records().cached_etags_under(etags_.folder); });
}

TreeNeeds::~TreeNeeds() {
  if (snapshot_read_.valid()) snapshot_read_.wait();
  if (etags_read_.valid()) etags_read_.wait();
}

bool TreeNeeds::reads_in(bool wait) {
  if (in_) return true;  // read, or never started
  if (!wait && !(ready(snapshot_read_) && ready(etags_read_))) return false;
  present_ = snapshot_read_.get();
  Result<cache::StoredEtags> rows = etags_read_.get();
  if (rows) etags_.rows = std::move(*rows);
  in_ = true;
  return true;
}

void TreeNeeds::decide_found(const std::deque<ScannedFile>& files) {
  if (decided_ == files.size()) return;
  if (!reads_started_) {
    looked_up_ += files.size() - decided_;
    if (looked_up_ > kLookUpFiles) start_reads();
  }
  if (!reads_in(false)) return;
  decide_rest(files, {});
}

void TreeNeeds::read_again(std::size_t most_names) {
  if (reads_started_) {
    reads_in(true);
    Result<cache::StoredEtags> rows = cache_.records().cached_etags_under(etags_.folder);
    etags_.rows = rows ? std::optional(std::move(*rows)) : std::nullopt;
    present_ = cache_.folder().content_snapshot(most_names);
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
  const std::size_t part = (total - first + parts - 1) / parts;
  using PartErrors = std::vector<std::pair<std::size_t, Error>>;
  std::vector<std::future<PartErrors>> asked;
  // The parts write into the needs: each is waited for however this ends.
  const ScopeExit wait_for_parts{[&asked] {
    for (auto& part : asked) {
      if (part.valid()) part.wait();
    }
  }};
  for (std::size_t k = 1; k < parts && first + k * part < total; ++k) {
    const std::size_t from = first + k * part;
    const std::size_t to = std::min(total, from + part);
    asked.push_back(helpers[k - 1]->run(
        [this, &files, from, to] { return decide_needs(cache_, present_, etags_, files, out_.needs, from, to); }));
  }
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
