// The row of sync_bench that unpins a folder while its pin runs: the pin
// (the engine's pin_folder, as the shell's Pin runs it) of the folder that
// the pin row copies, into a new cache, is unpinned from another thread
// (the engine's unpin_folder, as the shell's Unpin runs it) once half of
// its files have reached the service. The service tells, as each content
// download arrives, whether the unpin had been called and whether it had
// returned: the row prints the downloads that arrived after its return
// (the one under way when it came counts) and after its call, with the
// unpin's time. A count, not a race against a peer: the goal is a few
// files. Header only; a failure throws std::runtime_error.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "rounds.hpp"
#include "sync/engine.hpp"

namespace bench {

// The content downloads as the service sees them arrive (each route's
// handler calls arrived()). Thread-safe.
class ContentArrivals {
 public:
  void arrived() {
    const std::uint64_t n = ++count_;
    if (returned_.load()) ++after_return_;
    if (called_.load()) ++after_call_;
    if (n == trigger_.load()) {
      std::lock_guard lock(mutex_);
      triggered_ = true;
      wake_.notify_all();
    }
  }

  // A new round: counts from zero; wait_for_trigger() returns once
  // `trigger` downloads have arrived.
  void start(std::uint64_t trigger) {
    std::lock_guard lock(mutex_);
    count_ = 0;
    after_call_ = 0;
    after_return_ = 0;
    called_ = false;
    returned_ = false;
    triggered_ = false;
    trigger_ = trigger;
  }
  void wait_for_trigger() {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [this] { return triggered_; });
  }
  void mark_called() { called_.store(true); }
  void mark_returned() { returned_.store(true); }
  std::uint64_t count() const { return count_.load(); }
  std::uint64_t after_call() const { return after_call_.load(); }
  std::uint64_t after_return() const { return after_return_.load(); }

 private:
  std::atomic<std::uint64_t> count_{0}, after_call_{0}, after_return_{0}, trigger_{0};
  std::atomic<bool> called_{false}, returned_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool triggered_ = false;  // guarded by mutex_
};

class UnpinDuringPinRow {
 public:
  UnpinDuringPinRow(std::string folder, std::shared_ptr<ContentArrivals> arrivals)
      : folder_(std::move(folder)), arrivals_(std::move(arrivals)) {}

  // One round on `engine`, a session over a new cache, whose `folder` holds
  // `files` files still to download.
  void round(drive_core::sync::DriveEngine& engine, int files) {
    using Clock = std::chrono::steady_clock;
    arrivals_->start(static_cast<std::uint64_t>(files / 2));
    std::optional<std::string> unpin_failure;
    double unpin_seconds = 0;
    std::thread unpinner([&] {
      arrivals_->wait_for_trigger();
      arrivals_->mark_called();
      const auto start = Clock::now();
      auto unpinned = engine.unpin_folder(folder_);
      unpin_seconds = std::chrono::duration<double>(Clock::now() - start).count();
      arrivals_->mark_returned();
      if (!unpinned) unpin_failure = unpinned.error().chain();
    });
    auto pinned = engine.pin_folder(folder_);
    unpinner.join();
    if (unpin_failure) throw std::runtime_error("unpin: " + *unpin_failure);
    if (!pinned) throw std::runtime_error("pin: " + pinned.error().chain());
    if (*pinned != drive_core::sync::PinnedCopy::Unpinned) throw std::runtime_error("the unpin did not stop the pin");
    after_return_.push_back(static_cast<double>(arrivals_->after_return()));
    after_call_.push_back(static_cast<double>(arrivals_->after_call()));
    downloads_.push_back(static_cast<double>(arrivals_->count()));
    seconds_.push_back(unpin_seconds);
  }

  // Prints the row; `goal` is the most downloads after the unpin's return
  // that meets it.
  void print(int files, int goal) const {
    const Spread after = spread(after_return_);
    fmt::print(
        "unpin during the pin of {} files of 4 KiB, after {} downloads: downloads after the unpin returned {}, "
        "after it was called {}, in all {}; the unpin {} s; over {} rounds (goal <= {} after its return: {})\n",
        files, files / 2, shown(after, 0), shown(spread(after_call_), 0), shown(spread(downloads_), 0),
        shown(spread(seconds_), 3), after_return_.size(), goal, after.high <= goal ? "met" : "MISSED");
    std::fflush(stdout);
  }

 private:
  std::string folder_;
  std::shared_ptr<ContentArrivals> arrivals_;
  std::vector<double> after_return_, after_call_, downloads_, seconds_;
};

}  // namespace bench
