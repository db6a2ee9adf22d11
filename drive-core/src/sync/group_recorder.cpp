/*
 * Batches staged downloads and hands each due group to the worker, with at most one recording
 * under way. record_group() first collects the previous recording, which reports its outcomes on
 * the caller's thread by pairing each one by index with recording_files_, and then starts the
 * next.
 */
#include "sync/group_recorder.hpp"
#include "cache/content_records.hpp"

#include <utility>

namespace drive_core::sync {

GroupRecorder::~GroupRecorder() {
  if (recording_.valid()) recording_.wait();
}

void GroupRecorder::add(cache::StagedContent staged, std::uint64_t file, std::uint64_t bytes) {
  if (group_.empty()) group_started_ = std::chrono::steady_clock::now();
  group_.push_back(std::move(staged));
  group_files_.push_back(file);
  group_bytes_ += bytes;
  // The group's age is checked only here, when a file arrives, so a group left idle waits for the
  // next add() or record_all().
  if (group_.size() >= kGroupFiles || group_bytes_ >= kGroupBytes ||
      std::chrono::steady_clock::now() - group_started_ >= kGroupWait) {
    record_group();
  }
}

void GroupRecorder::record_all() {
  record_group();
  collect();
}

void GroupRecorder::collect() {
  if (!recording_.valid()) return;
  std::vector<Result<std::filesystem::path>> outcomes = recording_.get();
  for (std::size_t k = 0; k < outcomes.size(); ++k) recorded_(recording_files_[k], outcomes[k]);
  recording_files_.clear();
}

void GroupRecorder::record_group() {
  collect();
  if (group_.empty()) return;
  recording_ = worker_.run([cache = cache_, staged = std::move(group_)]() mutable {
    return cache->records().record_staged(std::move(staged));
  });
  recording_files_ = std::move(group_files_);
  group_.clear();
  group_files_.clear();
  group_bytes_ = 0;
}

}  // namespace drive_core::sync
