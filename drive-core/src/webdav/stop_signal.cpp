#include "webdav/stop_signal.hpp"

namespace drive_core::webdav {

// The waker runs under the lock, so replacing it (as the server does before
// it tears its runtime down) waits for a waker that is running.
void StopState::stop() {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  stopped_ = true;
  if (waker_) waker_();
  waker_ = nullptr;
}

void StopState::on_stop(std::function<void()> waker) {
  std::lock_guard lock(mutex_);
  if (stopped_) {
    waker();
    return;
  }
  waker_ = std::move(waker);
}

bool StopState::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

}  // namespace drive_core::webdav
