#pragma once
// The application's one state record. Each field has a lock of its own,
// taken briefly; no code path holds two at once.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "config.hpp"
#include "sync/engine.hpp"
#include "vfs/mount.hpp"

namespace corvane {

// A value behind its own mutex. with() runs a function on the value under
// the lock; keep it short and never wait inside.
template <typename T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  template <typename Fn>
  auto with(Fn&& fn) {
    std::lock_guard lock(mutex_);
    return std::forward<Fn>(fn)(value_);
  }

 private:
  std::mutex mutex_;
  T value_{};
};

struct AppState {
  Guarded<drive_core::AppConfig> settings;
  // The signed-in session; null while signed out.
  Guarded<std::shared_ptr<drive_core::DriveEngine>> session;
  // The mounted drive; none while not mounted.
  Guarded<std::optional<drive_core::vfs::MountHandle>> mount;
};

}  // namespace corvane
