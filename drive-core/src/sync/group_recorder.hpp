#pragma once
// Downloaded files recorded in the cache a group at a time, so that the
// flushes to disk are paid once per group (ContentRecords::record_staged).
//
// Owned and called by one thread, the copy's: it adds each staged file; a
// full group is handed to the worker the recorder is lent, to be recorded
// while the next group is staged, so that the waits for the disk overlap the
// downloads. At most two groups are held. A group is recorded when a file
// added makes it hold kGroupFiles files (each holds a descriptor until
// then) or kGroupBytes bytes, or finds its first file added kGroupWait ago,
// and by record_all(); nothing records a group while no file is added. The
// recording under way is waited for by record_all() and by the destructor;
// a group still staged when the recorder goes is dropped (its staged files
// deleted).
//
// Each file's outcome goes to `recorded`, on the owner's thread, in the
// order the files were added, once its group's recording has ended.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <vector>

#include "cache/content_records.hpp"
#include "cache/store.hpp"
#include "error.hpp"
#include "sync/worker_thread.hpp"

namespace drive_core::sync {

class GroupRecorder {
 public:
  static constexpr std::size_t kGroupFiles = 128;
  static constexpr std::uint64_t kGroupBytes = 64 << 20;
  static constexpr auto kGroupWait = std::chrono::seconds(2);

  // `file` is the caller's number of the file (its place in the scan).
  using Recorded = std::function<void(std::uint64_t file, const Result<std::filesystem::path>& outcome)>;

  // `worker` records the groups; it must outlive the recorder.
  GroupRecorder(std::shared_ptr<cache::CacheStore> cache, WorkerThread& worker, Recorded recorded)
      : cache_(std::move(cache)), worker_(worker), recorded_(std::move(recorded)) {}
  GroupRecorder(const GroupRecorder&) = delete;
  GroupRecorder& operator=(const GroupRecorder&) = delete;
  // Waits for the recording under way; drops the group still staged.
  ~GroupRecorder();

  // Adds a staged file of `bytes` bytes; records the group when it is due.
  void add(cache::StagedContent staged, std::uint64_t file, std::uint64_t bytes);
  // Records what is staged and waits for every recording.
  void record_all();

 private:
  // Waits for the recording under way, if any, and reports its files.
  void collect();
  // collect(), then hands the staged group to a recording of its own.
  void record_group();

  std::shared_ptr<cache::CacheStore> cache_;
  WorkerThread& worker_;
  Recorded recorded_;
  std::vector<cache::StagedContent> group_;
  std::vector<std::uint64_t> group_files_;
  std::uint64_t group_bytes_ = 0;
  std::chrono::steady_clock::time_point group_started_;
  std::vector<std::uint64_t> recording_files_;
  std::future<std::vector<Result<std::filesystem::path>>> recording_;
};

}  // namespace drive_core::sync
