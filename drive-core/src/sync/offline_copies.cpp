// Offline copies of pinned folders and the background sync loop.
#include <algorithm>
#include <chrono>
#include <future>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "log.hpp"
#include "sync/ask_ahead.hpp"
#include "sync/engine.hpp"

namespace drive_core::sync {
namespace {

// Downloaded files are recorded in groups, so that the flushes to disk are
// paid once per group (cache::CacheStore::record_staged). A group is
// recorded when it holds this many files (each holds a descriptor until
// then) or bytes, when its first file has waited this long, and before the
// run ends in any way.
constexpr std::size_t kGroupFiles = 128;
constexpr std::uint64_t kGroupBytes = 64 << 20;
constexpr auto kGroupWait = std::chrono::seconds(2);
// The entries that the scan of a pinned tree lists are written in one
// transaction once this many are waiting, and at the scan's end in any way.
constexpr std::size_t kListedRows = 4096;
// Names of the content folder read for the price of one file's look-up.
constexpr std::size_t kNamesPerLookUp = 16;

// The etags stored for a pinned tree, read once for all its files; none
// when that read failed (each file then reads its own row).
struct StoredEtags {
  std::string folder;
  std::optional<std::unordered_map<std::string, std::optional<std::string>>> rows;
};

// Whether a file's stored content is missing or stale. Errors: the cached
// etag could not be read.
Result<bool> needs_fetch(cache::CacheStore& cache, const cache::CacheStore::ContentSnapshot& present,
                         const StoredEtags& etags, const api::DriveNode& file) {
  if (!cache.has_content(file.path, present)) return true;
  // Without an etag there is nothing to compare: the stored copy stands.
  if (!file.etag) return false;
  std::optional<std::string> stored;
  if (etags.rows && cache::CacheStore::is_under(etags.folder, file.path)) {
    auto row = etags.rows->find(file.path);
    if (row != etags.rows->end()) stored = row->second;
  } else {
    DRIVE_TRY_ASSIGN(stored, cache.cached_etag(file.path));
  }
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
  // The listings stay as the scan received them and each found file is its
  // place in them: nothing is moved or copied as the tree grows, and the
  // paths seen are views of the listed entries' own paths.
  std::vector<FolderListing> listings;
  std::vector<const api::DriveNode*> files;
  std::unordered_set<std::string_view> seen{folder_path};
  std::uint64_t folders_listed = 0;
  // The listed entries not yet written: a transaction, and a flush to
  // disk, per few thousand entries instead of per folder page. Whatever
  // ends the scan, what was listed is written.
  std::vector<api::DriveNode> unwritten;
  const auto write_listed = [&]() -> Result<void> {
    if (unwritten.empty()) return {};
    auto written = cache_->upsert_node_records(unwritten);
    unwritten.clear();
    return written;
  };
  // The listing of the folder next in line is asked for while this one's
  // entries are compared with the cache and written: the requests go out in
  // the same order, one at a time, and the wait for each overlaps the work
  // on the one before. Checked for a stop before each request, as the scan
  // checks before each folder.
  AskThread lister;
  std::future<Result<FolderListing>> next_listing;
  const auto ask_next = [&] {
    if (stack.empty() || !interrupted(stop).has_value()) return;
    next_listing = lister.ask([this, path = stack.back()] { return list_folder_pages(path, false); });
  };
  while (!stack.empty()) {
    Result<FolderListing> listed = [&]() -> Result<FolderListing> {
      if (next_listing.valid()) return next_listing.get();
      DRIVE_TRY(interrupted(stop));
      return list_folder_pages(stack.back(), false);
    }();
    if (!listed) {
      (void)write_listed();  // the scan's own failure is the one to report
      return std::unexpected(std::move(listed.error()));
    }
    const std::string folder = std::move(stack.back());
    stack.pop_back();
    // The scan reads the entries where the listing keeps them.
    FolderListing& listing = listings.emplace_back(std::move(*listed));
    ++folders_listed;
    status_->set_progress(fmt::format("Scanning {} \u2014 {} folders, {} files found", display,
                                      folders_listed, files.size()),
                          0, 0);
    for (const api::DriveNode& entry : listing.entries) {
      if (!seen.insert(entry.path).second) continue;
      if (entry.is_file()) {
        files.push_back(&entry);
      } else {
        stack.push_back(entry.path);
      }
    }
    ask_next();
    if (auto settled = settle_listing(folder, listing, unwritten); !settled) {
      (void)write_listed();
      return settled;
    }
    listing.paths = {};
    if (unwritten.size() >= kListedRows) DRIVE_TRY(write_listed());
  }

  DRIVE_TRY(write_listed());
  const std::uint64_t total = files.size();
  // The content files present before the downloads start, read at once
  // while that costs less than looking each file up, on the listing thread
  // while the stored etags are read here.
  std::future<cache::CacheStore::ContentSnapshot> snapshot =
      lister.ask([this, most_names = total * kNamesPerLookUp] { return cache_->content_snapshot(most_names); });
  StoredEtags etags{std::string(folder_path), std::nullopt};
  if (auto rows = cache_->cached_etags_under(folder_path)) etags.rows = std::move(*rows);
  const cache::CacheStore::ContentSnapshot present = snapshot.get();
  // Failures by the file's place in the scan: a group's failures are known
  // only when it is recorded, after later files may have failed.
  std::vector<std::pair<std::uint64_t, std::string>> failures;
  const auto failed = [&](std::uint64_t i, const Error& error) {
    log->error("failed to cache {}: {}", files[i]->path, error.message());
    failures.emplace_back(i, fmt::format("{}: {}", files[i]->path, error.message()));
  };

  // The group being staged, and the one being recorded meanwhile on a
  // thread of its own: the waits for the disk overlap the next downloads.
  // At most two groups are held, and each is recorded before this returns
  // or unwinds (the future's destructor waits for it).
  std::vector<cache::CacheStore::StagedContent> group;
  std::vector<std::uint64_t> group_files;
  std::uint64_t group_bytes = 0;
  std::chrono::steady_clock::time_point group_started;
  std::future<std::vector<Result<std::filesystem::path>>> recording;
  std::vector<std::uint64_t> recording_files;
  const auto collect = [&] {
    if (!recording.valid()) return;
    std::vector<Result<std::filesystem::path>> recorded = recording.get();
    for (std::size_t k = 0; k < recorded.size(); ++k) {
      if (recorded[k]) {
        log->info("cached {}", files[recording_files[k]]->path);
      } else {
        failed(recording_files[k], recorded[k].error());
      }
    }
    recording_files.clear();
  };
  const auto record_group = [&] {
    collect();
    if (group.empty()) return;
    recording = std::async(std::launch::async, [cache = cache_, staged = std::move(group)]() mutable {
      return cache->record_staged(std::move(staged));
    });
    recording_files = std::move(group_files);
    group.clear();
    group_files.clear();
    group_bytes = 0;
  };
  // Records what is staged and waits for every recording.
  const auto record_all = [&] {
    record_group();
    collect();
  };

  for (std::uint64_t i = 0; i < total; ++i) {
    if (auto go_on = interrupted(stop); !go_on) {
      record_all();  // what is downloaded is kept
      return go_on;
    }
    const api::DriveNode& file = *files[i];
    status_->set_progress(fmt::format("{} \u2014 {}", display, file.name), i, total);
    auto staged = [&]() -> Result<std::optional<cache::CacheStore::StagedContent>> {
      bool fetch = false;
      DRIVE_TRY_ASSIGN(fetch, needs_fetch(*cache_, present, etags, file));
      if (!fetch) return std::nullopt;
      // Downloaded straight into its staged file beside the content file,
      // which is deleted with its holder if anything fails.
      std::string endpoint;
      DRIVE_TRY_ASSIGN(endpoint, api::content_endpoint(file));
      auto content = cache_->stage_empty(file.path, file.etag);
      if (!content) return std::unexpected(std::move(content.error()));
      DRIVE_TRY(api_->download_to_fd(api_->drive_url(endpoint), content->file.fd()));
      content->file.start_write_out();
      return std::optional(std::move(*content));
    }();
    if (!staged) {
      failed(i, staged.error());
      continue;
    }
    if (!*staged) continue;
    if (group.empty()) group_started = std::chrono::steady_clock::now();
    group.push_back(std::move(**staged));
    group_files.push_back(i);
    group_bytes += static_cast<std::uint64_t>(std::max<std::int64_t>(file.size.value_or(0), 0));
    if (group.size() >= kGroupFiles || group_bytes >= kGroupBytes ||
        std::chrono::steady_clock::now() - group_started >= kGroupWait) {
      record_group();
    }
  }
  record_all();
  status_->set_progress(fmt::format("{} \u2014 done", display), total, total);

  if (failures.empty()) return {};
  std::sort(failures.begin(), failures.end());
  std::string first;
  for (std::size_t i = 0; i < failures.size() && i < 3; ++i) {
    if (i > 0) first += "; ";
    first += failures[i].second;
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

}  // namespace drive_core::sync
