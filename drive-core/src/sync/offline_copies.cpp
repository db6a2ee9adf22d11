// Offline copies of pinned folders and the background sync loop.
#include <unordered_set>

#include <fmt/format.h>

#include "log.hpp"
#include "sync/engine.hpp"

namespace drive_core {
namespace {

// Whether a file's stored content is missing or stale. Errors: the cached
// etag could not be read.
Result<bool> needs_fetch(cache::CacheStore& cache, const api::DriveNode& file) {
  if (!cache.has_content(file.path)) return true;
  // Without an etag there is nothing to compare: the stored copy stands.
  if (!file.etag) return false;
  std::optional<std::string> stored;
  DRIVE_TRY_ASSIGN(stored, cache.cached_etag(file.path));
  if (stored == file.etag) return false;
  logger(log_target::kSync)->info("etag mismatch for {}, re-downloading", file.path);
  return true;
}

}  // namespace

Result<void> DriveEngine::cache_folder(std::string_view folder_path) { return cache_folder(folder_path, {}); }

Result<void> DriveEngine::interrupted(const std::stop_token& stop) const {
  if (session_expired_.load()) return std::unexpected(Error::auth_expired());
  if (stop_requested_.load() || stop.stop_requested()) {
    return std::unexpected(Error(ErrorKind::Cancelled, "offline copy stopped"));
  }
  return {};
}

Result<void> DriveEngine::cache_folder(std::string_view folder_path, const std::stop_token& stop) {
  const std::string display = folder_path.empty() ? std::string("drive") : std::string(folder_path);
  auto log = logger(log_target::kSync);

  // Scan the tree depth first, the last-listed subfolder first. Each folder
  // is listed once, also when a listing names its own folder or an
  // ancestor, and each file is taken once.
  std::vector<std::string> stack{std::string(folder_path)};
  std::unordered_set<std::string> seen{std::string(folder_path)};
  std::vector<api::DriveNode> files;
  std::uint64_t folders_listed = 0;
  while (!stack.empty()) {
    DRIVE_TRY(interrupted(stop));
    std::string folder = std::move(stack.back());
    stack.pop_back();
    std::vector<api::DriveNode> entries;
    DRIVE_TRY_ASSIGN(entries, refresh_folder(folder));
    ++folders_listed;
    status_->set_progress(fmt::format("Scanning {} \u2014 {} folders, {} files found", display,
                                      folders_listed, files.size()),
                          0, 0);
    for (api::DriveNode& entry : entries) {
      if (!seen.insert(entry.path).second) continue;
      if (entry.is_file()) {
        files.push_back(std::move(entry));
      } else {
        stack.push_back(entry.path);
      }
    }
  }

  const std::uint64_t total = files.size();
  std::vector<std::string> failures;
  for (std::uint64_t i = 0; i < total; ++i) {
    DRIVE_TRY(interrupted(stop));
    const api::DriveNode& file = files[i];
    status_->set_progress(fmt::format("{} \u2014 {}", display, file.name), i, total);
    auto cached = [&]() -> Result<void> {
      bool fetch = false;
      DRIVE_TRY_ASSIGN(fetch, needs_fetch(*cache_, file));
      if (!fetch) return {};
      auto download = download_to_temp(file);  // deleted when it goes out of scope
      if (!download) return std::unexpected(std::move(download.error()));
      DRIVE_TRY(cache_->mark_cached(file.path, download->path(), file.etag));
      log->info("cached {}", file.path);
      return {};
    }();
    if (!cached) {
      log->error("failed to cache {}: {}", file.path, cached.error().message());
      failures.push_back(fmt::format("{}: {}", file.path, cached.error().message()));
    }
  }
  status_->set_progress(fmt::format("{} \u2014 done", display), total, total);

  if (failures.empty()) return {};
  std::string first;
  for (std::size_t i = 0; i < failures.size() && i < 3; ++i) {
    if (i > 0) first += "; ";
    first += failures[i];
  }
  return fail("{} file(s) could not be cached: {}", failures.size(), first);
}

bool DriveEngine::run_sync_pass(const std::stop_token& stop) {
  auto log = logger(log_target::kSync);
  auto changes = sync_changes();
  if (!changes) {
    log->error("sync changes failed: {}", changes.error().message());
    return false;
  }
  auto pins = cache_->list_pins();
  if (!pins) return true;  // unreadable pins leave the pass clean
  bool clean = true;
  for (const std::string& pin : *pins) {
    status_->set_syncing(fmt::format("Updating offline copy of {}", pin));
    if (stop_requested_.load() || stop.stop_requested()) return clean;
    auto copied = cache_folder(pin, stop);
    if (!copied && copied.error().has(ErrorKind::Cancelled)) return clean;  // stopping: no failure of its own
    if (!copied) {
      log->error("pinned sync failed for {}: {}", pin, copied.error().message());
      note_error(copied.error());
      status_->set_error(fmt::format("Offline sync failed: {}", copied.error().message()));
      clean = false;
      continue;
    }
    status_->mark_synced();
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

}  // namespace drive_core
