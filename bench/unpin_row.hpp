// The unpin row of sync_bench: the pinned copy that the pin row has just
// made is removed by an unpin (the engine's, as the shell's Unpin runs it),
// against rm -r of curl's copy of the same files (the same sizes, spread
// over 256 folders as the content folder spreads them), each side first in
// turn from round to round. While the unpin runs, a drive read of a file
// that another pin keeps is issued every millisecond, each of another file
// (so that few are answered from the look-ups' memory of rows): its time
// is what a request of the mapped drive waits meanwhile. Beside the times:
// each side's flushes and our commits. Header only; a failure throws
// std::runtime_error.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cache/content_records.hpp"
#include "cache/pin_table.hpp"
#include "child.hpp"
#include "rounds.hpp"
#include "sqlite_peer.hpp"
#include "sync/engine.hpp"
#include "sync_counts.hpp"

namespace bench {

class UnpinRow {
 public:
  // `folder`: the pinned copy's folder, which the round pins first.
  explicit UnpinRow(std::string folder) : folder_(std::move(folder)) {}

  // One round over the copy in `engine`'s cache and curl's copy of the same
  // files in `peer_files`, which both go.
  void round(drive_core::sync::DriveEngine& engine, const std::filesystem::path& peer_files, int round) {
    keep_files_to_read(engine);
    if (auto pinned = engine.cache().pins().pin(folder_); !pinned) throw std::runtime_error(pinned.error().chain());
    const auto peer = [&] {
      const SyncWatch syncs;
      rm_.push_back(run_child({"rm", "-r", peer_files.string()}).seconds);
      rm_syncs_.add(syncs.counted());
    };
    if (round % 2 == 1) peer();
    unpin(engine);
    if (round % 2 == 0) peer();
  }

  // Prints the row; `goal` is the highest ratio to rm -r that meets it.
  void print(int files, double goal) const {
    const Spread ratio = spread(ratios(ours_, rm_));
    fmt::print(
        "unpin {} stored files of 4 KiB: ours {} s, rm -r of the same files {} s, ratio {} over {} rounds "
        "(goal <= {}x: {})\n",
        files, shown(spread(ours_), 3), shown(spread(rm_), 3), shown_ratio(ratio), ours_.size(), goal,
        ratio.median <= goal ? "met" : "MISSED");
    fmt::print(
        "  commits: ours {}; flushes: ours {}, rm -r {}; drive reads while it ran (a file of another pin, "
        "one a millisecond): {} reads taking {} ms, the longest of each round {} ms\n",
        shown(spread(commits_), 0), ours_syncs_.shown(), rm_syncs_.shown(), reads_ms_.size(),
        reads_ms_.empty() ? "-" : shown(spread(reads_ms_)), longest_ms_.empty() ? "-" : shown(spread(longest_ms_)));
    std::fflush(stdout);
  }

 private:
  static constexpr std::size_t kReadFiles = 512;
  static constexpr const char* kReadFolder = "Kept";

  static std::string read_path(std::size_t i) { return fmt::format("{}/f-{:03}.pdf", kReadFolder, i % kReadFiles); }

  // The files the reads ask for, stored under a pin of their own.
  static void keep_files_to_read(drive_core::sync::DriveEngine& engine) {
    drive_core::cache::CacheStore& cache = engine.cache();
    std::vector<drive_core::cache::StagedContent> group;
    for (std::size_t i = 0; i < kReadFiles; ++i) {
      auto staged = cache.records().stage_empty(read_path(i), "e1");
      if (!staged) throw std::runtime_error(staged.error().chain());
      group.push_back(std::move(*staged));
    }
    for (auto& stored : cache.records().record_staged(std::move(group))) {
      if (!stored) throw std::runtime_error(stored.error().chain());
    }
    if (auto pinned = cache.pins().pin(kReadFolder); !pinned) throw std::runtime_error(pinned.error().chain());
  }

  void unpin(drive_core::sync::DriveEngine& engine) {
    using Clock = std::chrono::steady_clock;
    const auto ms_since = [](Clock::time_point start) {
      return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    };
    std::atomic<bool> done{false};
    std::vector<double> reads;
    std::optional<std::string> read_failure;
    const CommitWatch commits;
    const SyncWatch syncs;
    const auto start = Clock::now();
    std::thread reader([&] {
      for (std::size_t i = 0; !done.load(); ++i) {
        const auto asked = Clock::now();
        auto read = engine.read_file(read_path(i));
        reads.push_back(ms_since(asked));
        if (!read) {
          read_failure = read.error().chain();
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    auto unpinned = engine.unpin_folder(folder_);
    ours_.push_back(ms_since(start) / 1000);
    done.store(true);
    reader.join();
    ours_syncs_.add(syncs.counted());
    commits_.push_back(static_cast<double>(commits.commits()));
    if (!unpinned) throw std::runtime_error("unpin: " + unpinned.error().chain());
    if (read_failure) throw std::runtime_error("a drive read during the unpin: " + *read_failure);
    if (reads.empty()) return;
    reads_ms_.insert(reads_ms_.end(), reads.begin(), reads.end());
    longest_ms_.push_back(spread(reads).high);
  }

  std::string folder_;
  std::vector<double> ours_, rm_, commits_, reads_ms_, longest_ms_;
  SyncFigures ours_syncs_, rm_syncs_;
};

}  // namespace bench
