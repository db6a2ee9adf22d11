#pragma once
// The shared progress record of a drive session, and the short texts the
// shell shows for it.
//
// Thread-safe: each field has its own lock, held only while that field is
// read or written; setters never hold two. A snapshot takes all five in the
// order phase, detail, last_sync, done, total, so it cannot deadlock with a
// setter, but it may see a setter half-way (new phase, old detail).

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace drive_core::sync {

// Whole seconds of Unix time (UTC); injectable so tests control "now".
using UnixClock = std::function<std::int64_t()>;
UnixClock system_unix_clock();

struct SyncStatusSnapshot {
  std::string phase;  // "", "syncing", "idle" or "error"
  std::string detail;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::optional<std::int64_t> last_sync;  // Unix seconds

  bool operator==(const SyncStatusSnapshot&) const = default;
};

class SyncStatus {
 public:
  explicit SyncStatus(UnixClock clock = system_unix_clock());

  // phase "syncing", detail, counters 0.
  void set_syncing(std::string detail);
  // phase "syncing", detail and counters as given. The detail is copied
  // into the text already held, so a run of calls allocates nothing.
  void set_progress(std::string_view detail, std::uint64_t done, std::uint64_t total);
  // phase "error", detail; counters kept.
  void set_error(std::string detail);
  // phase "idle", detail emptied, counters 0.
  void set_idle();
  // counters 0.
  void reset_progress();
  // set_idle(), then last_sync = now.
  void mark_synced();

  SyncStatusSnapshot snapshot() const;

 private:
  void set_phase(const char* phase);
  void set_detail(std::string detail);
  void set_counters(std::uint64_t done, std::uint64_t total);

  UnixClock clock_;
  mutable std::mutex phase_mutex_;
  std::string phase_;
  mutable std::mutex detail_mutex_;
  std::string detail_;
  mutable std::mutex done_mutex_;
  std::uint64_t done_ = 0;
  mutable std::mutex total_mutex_;
  std::uint64_t total_ = 0;
  mutable std::mutex last_sync_mutex_;
  std::optional<std::int64_t> last_sync_;
};

// "Never synced yet", "Synced just now", "Synced {} min ago",
// "Synced {} hr ago" or "Synced {} days ago", for the age at `now`.
std::string last_sync_text(std::optional<std::int64_t> last_sync, std::int64_t now);

// "No offline cache yet", "{} B cached", "{:.1} KB cached", "{:.1} MB cached"
// or "{:.1} GB cached".
std::string cache_usage_text(std::uint64_t bytes);

}  // namespace drive_core::sync
