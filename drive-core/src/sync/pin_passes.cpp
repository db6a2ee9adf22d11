/*
 * Tracks which pins have a copy under way in one map guarded by one mutex. begin() registers a
 * shared Held record for the pin, unpin() flags it and requests its stop, and the PinCopy
 * destructor calls end() to erase it and wake the waiting copies.
 */
#include "sync/pin_passes.hpp"

namespace drive_core::sync {

PinCopy::~PinCopy() {
  if (passes_ != nullptr) passes_->end(pin_);
}

std::stop_token PinCopy::stop_token() const { return held_->stop.get_token(); }

bool PinCopy::unpinned() const {
  std::lock_guard lock(passes_->mutex_);
  return held_->unpinned;
}

std::optional<PinCopy> PinPasses::begin(std::string_view pin, Wait wait, const std::function<bool()>& still_pinned) {
  std::unique_lock lock(mutex_);
  // A loop rather than one wait: after a wake, another waiter may have taken the pin first, since
  // notify_all wakes every waiter.
  while (held_.find(pin) != held_.end()) {
    if (wait == Wait::No) return std::nullopt;
    freed_.wait(lock);
  }
  if (!still_pinned()) return std::nullopt;
  auto held = std::make_shared<PinCopy::Held>();
  held_.emplace(std::string(pin), held);
  return PinCopy(this, std::string(pin), std::move(held));
}

Result<void> PinPasses::unpin(std::string_view pin, const std::function<Result<void>()>& remove) {
  std::lock_guard lock(mutex_);
  if (auto it = held_.find(pin); it != held_.end()) {
    it->second->unpinned = true;
    it->second->stop.request_stop();
  }
  return remove();
}

void PinPasses::end(const std::string& pin) {
  std::lock_guard lock(mutex_);
  held_.erase(pin);
  freed_.notify_all();
}

}  // namespace drive_core::sync
