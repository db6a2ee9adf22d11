/*
 * Implements the per-field-locked sync status and its display texts. Public setters are built from
 * private ones that each take a single field's lock. mark_synced stamps the injected clock's time
 * after going idle, and snapshot copies every field under all five locks. Two free functions turn
 * a last-sync time and a byte count into the shell's short texts.
 */
#include "sync/status.hpp"

#include <chrono>

#include <fmt/format.h>

namespace drive_core::sync {

UnixClock system_unix_clock() {
  return [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
}

SyncStatus::SyncStatus(UnixClock clock) : clock_(std::move(clock)) {}

void SyncStatus::set_phase(const char* phase) {
  std::lock_guard lock(phase_mutex_);
  phase_ = phase;
}

void SyncStatus::set_detail(std::string detail) {
  std::lock_guard lock(detail_mutex_);
  detail_ = std::move(detail);
}

// done and total are set under separate locks, one after the other, so a snapshot taken between
// them can pair the new done with the old total.
void SyncStatus::set_counters(std::uint64_t done, std::uint64_t total) {
  {
    std::lock_guard lock(done_mutex_);
    done_ = done;
  }
  std::lock_guard lock(total_mutex_);
  total_ = total;
}

void SyncStatus::set_syncing(std::string detail) {
  set_phase("syncing");
  set_detail(std::move(detail));
  reset_progress();
}

void SyncStatus::set_progress(std::string_view detail, std::uint64_t done, std::uint64_t total) {
  set_phase("syncing");
  {
    std::lock_guard lock(detail_mutex_);
    detail_.assign(detail);
  }
  set_counters(done, total);
}

void SyncStatus::set_error(std::string detail) {
  set_phase("error");
  set_detail(std::move(detail));
}

void SyncStatus::set_idle() {
  set_phase("idle");
  set_detail({});
  set_counters(0, 0);
}

void SyncStatus::reset_progress() { set_counters(0, 0); }

void SyncStatus::mark_synced() {
  set_idle();
  // The clock is read before the lock is taken, so a slow clock never holds up a snapshot.
  std::int64_t now = clock_();
  std::lock_guard lock(last_sync_mutex_);
  last_sync_ = now;
}

SyncStatusSnapshot SyncStatus::snapshot() const {
  std::scoped_lock phase(phase_mutex_);
  std::scoped_lock detail(detail_mutex_);
  std::scoped_lock last(last_sync_mutex_);
  std::scoped_lock done(done_mutex_);
  std::scoped_lock total(total_mutex_);
  return SyncStatusSnapshot{phase_, detail_, done_, total_, last_sync_};
}

std::string last_sync_text(std::optional<std::int64_t> last_sync, std::int64_t now) {
  if (!last_sync) return "Never synced yet";
  // Integer division floors: an age of 7199 s gives "Synced 1 hr ago", and a last_sync ahead of
  // now (negative age) reads as "Synced just now".
  std::int64_t age = now - *last_sync;
  if (age < 60) return "Synced just now";
  if (age < 3600) return fmt::format("Synced {} min ago", age / 60);
  if (age < 86400) return fmt::format("Synced {} hr ago", age / 3600);
  return fmt::format("Synced {} days ago", age / 86400);
}

std::string cache_usage_text(std::uint64_t bytes) {
  constexpr std::uint64_t kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
  const double n = static_cast<double>(bytes);
  // Zero is tested before the unit checks, so it gets its own text rather than "0 B cached".
  if (bytes == 0) return "No offline cache yet";
  if (bytes < kKiB) return fmt::format("{} B cached", bytes);
  if (bytes < kMiB) return fmt::format("{:.1f} KB cached", n / kKiB);
  if (bytes < kGiB) return fmt::format("{:.1f} MB cached", n / kMiB);
  return fmt::format("{:.1f} GB cached", n / kGiB);
}

}  // namespace drive_core::sync
