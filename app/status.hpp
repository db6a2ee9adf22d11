#pragma once
// The state as the page and the tray see it: the 28-field status record
// that get_state answers and "status-changed" carries.
//
// build_status_snapshot() reads AppState one field at a time, each under its
// own lock (the session lock is held while the engine is read: pins from
// SQLite, the content folder's usage that the cache keeps, flags, sync
// status). It is not a consistent cut. Blocking (SQLite; the content folder
// is walked only while the cache could not measure it when it opened);
// callable from any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace corvane {

class App;

// The event that carries the snapshot to the page.
inline constexpr std::string_view kStatusChangedEvent = "status-changed";

struct StatusSnapshot {
  bool logged_in = false;
  bool mounted = false;
  std::string mount_point;
  std::string api_base_url;
  std::string company_name;
  std::string user_email;
  std::vector<std::string> pinned_paths;
  std::string cache_usage_human;
  bool auto_start = false;
  bool auto_mount = false;
  bool online = true;
  std::string sync_phase;
  std::string sync_detail;
  std::uint64_t sync_done = 0;
  std::uint64_t sync_total = 0;
  std::string last_sync_human;
  std::string app_version;
  bool allow_custom_api_url = false;
  bool legacy_app_detected = false;
  bool slabsmith_enabled = false;
  std::string slabsmith_connection;
  std::string slabsmith_storage;
  std::string slabsmith_status;
  bool taglio_enabled = false;
  std::string taglio_connection;
  std::string taglio_status;
  bool lt3raptor_enabled = false;
  std::string lt3raptor_status;

  // Compact JSON, the 28 keys in declared order.
  std::string to_json() const;

  bool operator==(const StatusSnapshot&) const = default;
};

// The snapshot, or the error of a failed start-at-login query (the only
// failure).
drive_core::Result<StatusSnapshot> build_status_snapshot(App& app);

}  // namespace corvane
