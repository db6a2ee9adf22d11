#pragma once
// A limit on a warning that can repeat very fast (a failing accept while the
// process is out of descriptors): at most one line per interval, each line
// saying how many failures it stands for. Pure: the caller passes the time
// and writes the line. Not thread-safe; one loop owns it.

#include <chrono>
#include <cstdint>

namespace drive_core::webdav {

class RepeatedWarning {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RepeatedWarning(Clock::duration interval) : interval_(interval) {}

  // One failure at `now`. Returns how many failures a line written now
  // reports (this one and those held back since the last line), or 0 when
  // the line must wait.
  std::uint64_t note(Clock::time_point now) {
    ++held_;
    if (wrote_line_ && now - last_line_ < interval_) return 0;
    wrote_line_ = true;
    last_line_ = now;
    std::uint64_t count = held_;
    held_ = 0;
    return count;
  }

  // The failures held back and not yet reported (the failures have
  // stopped); resets the count.
  std::uint64_t take_held() {
    std::uint64_t count = held_;
    held_ = 0;
    return count;
  }

 private:
  Clock::duration interval_;
  // A flag rather than an optional: g++ 12 takes an inlined optional time
  // point for uninitialised.
  bool wrote_line_ = false;
  Clock::time_point last_line_{};
  std::uint64_t held_ = 0;
};

}  // namespace drive_core::webdav
