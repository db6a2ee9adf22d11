// Pinned folders: pinning and unpinning, the offline copy of each pin (one
// at a time per pin), and the background sync loop's passes.
#include <algorithm>

#include <fmt/format.h>

#include "cache/pin_table.hpp"
#include "cache/store.hpp"
#include "log.hpp"
#include "sync/engine.hpp"
#include "sync/offline_copy.hpp"
#include "sync/pinned_state.hpp"

namespace drive_core::sync {

CopySession DriveEngine::copy_session() {
  return CopySession{*api_,   cache_,           *status_,        pinned_->memo,
                     online_, session_expired_, stop_requested_, options_.start_thread};
}

Result<void> DriveEngine::cache_folder(std::string_view folder_path) {
  return OfflineCopy(copy_session()).run(folder_path, {});
}

Result<PinnedCopy> DriveEngine::pin_folder(std::string_view folder_path) {
  status_->set_syncing(fmt::format("Downloading {}", folder_path));
  if (auto pinned = cache_->pins().pin(folder_path); !pinned) {
    // Not left "syncing": the failure shows until the next change.
    status_->set_error(pinned.error().message());
    return std::unexpected(std::move(pinned.error()));
  }
  cache_->forget_lost_pins();
  // A pin starts from what it finds: what the memo holds of the folder may
  // come from a cache since set aside, whose write counts a new one repeats.
  pinned_->memo.forget(folder_path);
  Result<PinnedCopy> copied = copy_pinned_folder(folder_path);
  show_copy_end(copied, "");
  return copied;
}

Result<void> DriveEngine::unpin_folder(std::string_view path) {
  pinned_->memo.forget(path);
  return pinned_->passes.unpin(path, [&] { return cache_->unpin(path); });
}

void DriveEngine::show_copy_end(const Result<PinnedCopy>& copied, std::string_view failure_prefix) {
  if (!copied) {
    status_->set_error(fmt::format("{}{}", failure_prefix, copied.error().message()));
  } else if (*copied == PinnedCopy::Unpinned) {
    // Unpinned meanwhile, as the user asked: nothing to report, and no sync.
    status_->set_idle();
  } else {
    status_->mark_synced();
  }
}

bool DriveEngine::still_pinned(std::string_view folder_path) const {
  Result<std::vector<std::string>> pins = cache_->pins().list_pins();
  return !pins || std::find(pins->begin(), pins->end(), folder_path) != pins->end();
}

Result<PinnedCopy> DriveEngine::copy_pinned_folder(std::string_view folder_path) {
  std::optional<PinCopy> copy =
      pinned_->passes.begin(folder_path, PinPasses::Wait::Yes, [&] { return still_pinned(folder_path); });
  if (!copy) return PinnedCopy::Unpinned;
  return copy_held(*copy, folder_path, {});
}

Result<PinnedCopy> DriveEngine::copy_held(const PinCopy& copy, std::string_view folder_path,
                                          const std::stop_token& stop) {
  std::stop_source stopped;
  const auto stop_copy = [&stopped] { stopped.request_stop(); };
  const std::stop_callback on_stop(stop, stop_copy);
  const std::stop_callback on_unpin(copy.stop_token(), stop_copy);
  const std::uint64_t cache_in_use = cache_->generation();
  Result<void> made = OfflineCopy(copy_session()).run(folder_path, stopped.get_token());
  // Every recording of the copy has ended: what it stored after the unpin
  // removed the rest goes the same way. A damaged cache set aside meanwhile
  // took the pin with it (the copy stopped at its next file), and what the
  // copy stored in the new cache goes too.
  if (copy.unpinned() || cache_->generation() != cache_in_use) {
    DRIVE_TRY(cache_->evict_uncovered(folder_path));
    return PinnedCopy::Unpinned;
  }
  if (!made) return std::unexpected(std::move(made.error()));
  return PinnedCopy::Made;
}

bool DriveEngine::run_sync_pass(const std::stop_token& stop) {
  auto log = logger(log_target::kSync);
  auto changes = sync_changes();
  if (!changes) {
    log->error("sync changes failed: {}", changes.error().message());
    return false;
  }
  auto pins = cache_->pins().list_pins();
  if (!pins) return true;  // unreadable pins leave the pass clean
  bool clean = true;
  for (const std::string& pin : *pins) {
    // A pin whose copy is under way (the pin command's) is left to it, and
    // so is its status.
    std::optional<PinCopy> copy = pinned_->passes.begin(pin, PinPasses::Wait::No, [&] { return still_pinned(pin); });
    if (!copy) continue;
    status_->set_syncing(fmt::format("Updating offline copy of {}", pin));
    if (stop_requested_.load() || stop.stop_requested()) return clean;
    auto copied = copy_held(*copy, pin, stop);
    if (!copied && copied.error().has(ErrorKind::Cancelled)) return clean;  // stopping: no failure of its own
    if (!copied) {
      log->error("pinned sync failed for {}: {}", pin, copied.error().message());
      note_error(copied.error());
      clean = false;
    }
    show_copy_end(copied, "Offline sync failed: ");
  }
  return clean;
}

void DriveEngine::run_sync_loop(std::stop_token stop) {
  std::uint32_t streak = 0;
  for (;;) {
    if (stop_requested_.load() || stop.stop_requested()) return;
    if (session_expired_.load()) return;
    bool clean = run_sync_pass(stop);
    if (clean) {
      streak = 0;
    } else {
      ++streak;
    }
    std::chrono::seconds pause = sync_pause(clean, streak);
    if (!clean) {
      logger(log_target::kSync)->debug("sync error streak={}, retrying in {}s", streak, pause.count());
    }
    // A plain wait: a stop that arrives now takes effect when it ends.
    options_.sleeper(pause);
  }
}

}  // namespace drive_core::sync
