#pragma once
// Which pinned folders have an offline copy under way: one copy per pin at
// a time (the pin command's and the sync loop's would otherwise download
// every file twice), and an unpin that stops its pin's copy.
//
// Thread-safe. A copy holds its pin from begin() until its PinCopy goes.
// unpin() runs the pin's removal while no copy of that pin can begin, and
// marks the copy under way as unpinned: that copy stops at its next step
// and removes again what it stored after the removal.

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "error.hpp"

namespace drive_core::sync {

class PinPasses;

// A pin held for one offline copy. Move-only; the pin is free again when it
// goes (a copy waiting for it then begins).
class PinCopy {
 public:
  PinCopy(PinCopy&& other) noexcept
      : passes_(std::exchange(other.passes_, nullptr)), pin_(std::move(other.pin_)), held_(std::move(other.held_)) {}
  PinCopy& operator=(PinCopy&&) = delete;
  PinCopy(const PinCopy&) = delete;
  PinCopy& operator=(const PinCopy&) = delete;
  ~PinCopy();

  // Stopped when the pin is removed while the copy holds it.
  std::stop_token stop_token() const;
  // True when the pin was removed while the copy held it; waits until that
  // removal has ended, so what the copy stored before this call is either
  // removed by it or seen here.
  bool unpinned() const;

 private:
  friend class PinPasses;
  struct Held {
    std::stop_source stop;
    bool unpinned = false;  // guarded by the PinPasses' mutex
  };
  PinCopy(PinPasses* passes, std::string pin, std::shared_ptr<Held> held)
      : passes_(passes), pin_(std::move(pin)), held_(std::move(held)) {}

  PinPasses* passes_;  // null once moved from
  std::string pin_;
  std::shared_ptr<Held> held_;
};

class PinPasses {
 public:
  enum class Wait { Yes, No };

  PinPasses() = default;
  PinPasses(const PinPasses&) = delete;
  PinPasses& operator=(const PinPasses&) = delete;

  // The pin for a copy. With Wait::Yes it waits while another copy holds
  // the pin; with Wait::No that gives none. Once the pin is free,
  // `still_pinned` is asked with no unpin of it running meanwhile: false
  // gives none too.
  std::optional<PinCopy> begin(std::string_view pin, Wait wait, const std::function<bool()>& still_pinned);

  // Runs `remove` (the pin's removal) while no copy of the pin can begin;
  // the copy under way, if any, is stopped and counts as unpinned. Gives
  // what `remove` gives.
  Result<void> unpin(std::string_view pin, const std::function<Result<void>()>& remove);

 private:
  friend class PinCopy;
  void end(const std::string& pin);

  // Taken before the cache's own locks, never after.
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::map<std::string, std::shared_ptr<PinCopy::Held>, std::less<>> held_;  // guarded by mutex_
};

}  // namespace drive_core::sync
