#pragma once
// The application's one state record: the settings, the signed-in session,
// the mounted drive, the connectors' status texts and the signed-in flag.
//
// Each field sits behind a lock of its own (Guarded), taken only to copy or
// assign a value and never across a wait. No code path holds two at once,
// with one exception: the connector settings commands hold `config` while
// they clear their connector's status text, so the order is always `config`
// before a status text. Read a field with get(), replace it with set(), or
// work on it in place with with(). Thread-safe; lives as long as the App.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "config.hpp"
#include "mount/mount.hpp"

namespace drive_core::sync {
class DriveEngine;
}  // namespace drive_core::sync

namespace corvane {

// A value behind its own mutex.
template <typename T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Runs `fn` on the value under the lock and returns its result. Keep it
  // short; never wait, lock another field (but see above) or call out.
  template <typename Fn>
  auto with(Fn&& fn) {
    std::lock_guard lock(mutex_);
    return std::forward<Fn>(fn)(value_);
  }
  // A copy of the value.
  T get() {
    std::lock_guard lock(mutex_);
    return value_;
  }
  // Replaces the value; the old one is destroyed after the lock is released.
  void set(T value) {
    [[maybe_unused]] T old = with([&](T& v) { return std::exchange(v, std::move(value)); });
  }
  // Moves the value out, leaving T{} (an empty slot) behind.
  T take() {
    return with([](T& v) { return std::exchange(v, T{}); });
  }

 private:
  std::mutex mutex_;
  T value_{};
};

// The engine's own header (sync/engine.hpp) is left to the files that call
// it, so that the state's many includers do not pull in the cache and the
// API client.
using EngineRef = std::shared_ptr<drive_core::sync::DriveEngine>;

// The mounts under way: from the start of a mount until its handle is
// stored or it has failed, so that the program's ending can wait for them
// before it unmounts. Thread-safe.
class MountsUnderWay {
 public:
  // Counts one mount for as long as the returned value lives.
  class Mount {
   public:
    explicit Mount(MountsUnderWay& owner) : owner_(&owner) { owner_->add(1); }
    ~Mount() { owner_->add(-1); }
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;

   private:
    MountsUnderWay* owner_;
  };
  [[nodiscard]] Mount enter() { return Mount(*this); }

  // Waits until no mount is under way, `bound` at most; true when none is.
  bool wait_none(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return none_.wait_for(lock, bound, [this] { return count_ == 0; });
  }

 private:
  void add(int delta) {
    std::lock_guard lock(mutex_);
    count_ += delta;
    if (count_ == 0) none_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable none_;
  int count_ = 0;
};

struct AppState {
  Guarded<drive_core::AppConfig> config;
  Guarded<std::string> slabsmith_status;
  Guarded<std::string> taglio_status;
  Guarded<std::string> lt3raptor_status;
  // The mounted drive; none while not mounted. Take it out to unmount.
  Guarded<std::optional<drive_core::mount::MountHandle>> mount;
  MountsUnderWay mounting;
  // The signed-in session; null while signed out.
  Guarded<EngineRef> session;
  // Kept apart from `session`; whoever changes one changes the other.
  Guarded<bool> logged_in;

  // A copy of the session's engine (the lock is released at once); null
  // while signed out.
  EngineRef session_copy() { return session.get(); }
  bool is_mounted() {
    return mount.with([](const auto& m) { return m.has_value(); });
  }
};

}  // namespace corvane
