#pragma once
// The one-shot stop signal of a WebDAV server: the state the server watches
// and the sender its owner keeps (a mount's handle, a test's fixture).
// Thread-safe.

#include <functional>
#include <memory>
#include <mutex>

namespace drive_core::webdav {

// The shared state of a one-shot stop signal.
class StopState {
 public:
  // Stops once; later calls do nothing.
  void stop();
  // Runs `waker` on stop (at once when already stopped). The waker must not
  // block; it runs under the state's lock.
  void on_stop(std::function<void()> waker);
  bool stopped() const;

 private:
  mutable std::mutex mutex_;
  bool stopped_ = false;
  std::function<void()> waker_;
};

// Sends the stop signal; dropping it unsent sends it too. Move-only.
class StopSender {
 public:
  explicit StopSender(std::shared_ptr<StopState> state) : state_(std::move(state)) {}
  ~StopSender() { send(); }
  StopSender(StopSender&&) noexcept = default;
  StopSender& operator=(StopSender&& other) noexcept {
    if (this != &other) {
      send();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  StopSender(const StopSender&) = delete;
  StopSender& operator=(const StopSender&) = delete;

  void send() {
    if (state_) state_->stop();
    state_.reset();
  }

 private:
  std::shared_ptr<StopState> state_;
};

}  // namespace drive_core::webdav
