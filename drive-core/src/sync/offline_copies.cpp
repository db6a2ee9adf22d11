// Offline copies of pinned folders and the background sync loop.
#include <algorithm>
#include <atomic>
#include <deque>
#include <future>
#include <iterator>
#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "log.hpp"
#include "sync/ask_ahead.hpp"
#include "sync/engine.hpp"
#include "sync/file_needs.hpp"
#include "sync/group_recorder.hpp"
#include "sync/listing_memo.hpp"
#include "sync/scanned_file.hpp"
#include "sync/tree_needs.hpp"
#include "sync/tree_scan.hpp"
#include "text_blocks.hpp"

namespace drive_core::sync {
namespace {

// The entries that the scan of a pinned tree lists are written in one
// transaction once this many are waiting, and at the scan's end in any way.
constexpr std::size_t kListedRows = 4096;
// Names of the content folder read for the price of one file's look-up.
constexpr std::size_t kNamesPerLookUp = 16;

// The copy's end: the count of failures and the first three of them, by
// place in the scan.
Result<void> failures_summary(std::vector<std::pair<std::uint64_t, std::string>> failures) {
  if (failures.empty()) return {};
  std::sort(failures.begin(), failures.end());
  std::string first;
  for (std::size_t i = 0; i < failures.size() && i < 3; ++i) {
    if (i > 0) first += "; ";
    first += failures[i].second;
  }
  return fail("{} file(s) could not be cached: {}", failures.size(), first);
}

}  // namespace

// What the scan of a pinned tree leaves for the downloads: the files found
// (made on the copy's thread, in scan order, of the paths the scan keeps and
// of the other texts kept here), whether any child was pruned, and what the
// listing memo keeps of every folder's listing.
struct DriveEngine::ScannedTree {
  TextBlocks file_texts;
  std::deque<ScannedFile> files;  // in blocks: nothing is copied as it grows
  bool pruned_any = false;
  std::unordered_map<std::string, MemoListing> listings;
  // The writes this scan made to the cache (batches written, children
  // pruned), each counted once it has ended.
  std::atomic<std::uint64_t> writes{0};
  // Of those, the batches of listed entries: each writes only the rows of
  // the listed paths, children of the folder just settled, where a removal
  // (which matches paths without regard to ASCII case) may reach others.
  std::atomic<std::uint64_t> batches{0};
};

Result<void> DriveEngine::cache_folder(std::string_view folder_path) { return cache_folder(folder_path, {}); }

Result<void> DriveEngine::interrupted(const std::stop_token& stop) const {
  if (session_expired_.load()) return std::unexpected(Error::auth_expired());
  if (stop_requested_.load() || stop.stop_requested()) {
    return std::unexpected(Error(ErrorKind::Cancelled, "offline copy stopped"));
  }
  return {};
}

ScanHooks DriveEngine::scan_hooks(std::string_view pin, const std::stop_token& stop, const std::string& display,
                                  cache::CacheStore::NameBudget& names_budget, const ScannedTree& tree) {
  ScanHooks hooks;
  hooks.ask_page = [this](std::string_view folder, std::int64_t page, const std::function<void()>& meanwhile) {
    return api_->tree_page_reply(folder, page, meanwhile);
  };
  hooks.was_leaf = [this, pin](std::string_view folder) { return listing_memo_.was_leaf(pin, folder); };
  hooks.interrupted = [this, &stop] { return interrupted(stop); };
  hooks.progress = [this, &display](std::uint64_t folders, std::uint64_t files) {
    status_->set_progress(fmt::format("Scanning {} \u2014 {} folders, {} files found", display, folders, files), 0, 0);
  };
  // The content walk reads no more names than it would cost to look each
  // found file up (kNamesPerLookUp each): its budget grows as files are found.
  hooks.found = [&names_budget](std::uint64_t files) { names_budget.raise_to(files * kNamesPerLookUp); };
  hooks.settled_already = [this, pin, &tree](std::string_view folder, std::string_view digest) {
    std::optional<ListingMemo::Found> found = listing_memo_.find(pin, folder);
    if (!found) return false;
    const std::uint64_t own = tree.batches.load();
    return listing_settled_already(RecordedListing{found->digest, found->node_writes}, digest,
                                   cache_->node_writes(), own);
  };
  hooks.read_children = [this](std::string_view folder) { return cache_->list_child_texts(folder); };
  return hooks;
}

Result<void> DriveEngine::settle_scan(TreeScan& scan, ScannedTree& tree, TreeNeeds& needs) {
  std::string joined;
  // The listed entries not yet written: a transaction, and a flush to
  // disk, per few thousand entries instead of per folder page. Whatever
  // ends the scan, what was listed is written.
  std::vector<api::DriveNode> unwritten;
  const auto write_listed = [&]() -> Result<void> {
    if (unwritten.empty()) return {};
    auto written = cache_->upsert_node_records(unwritten);
    ++tree.writes;
    ++tree.batches;
    unwritten.clear();
    return written;
  };
  while (std::optional<Result<ListedFolder>> item = scan.next()) {
    if (!*item) {
      (void)write_listed();  // the scan's own failure is the one to report
      return std::unexpected(std::move(item->error()));
    }
    ListedFolder& listed = **item;
    for (const auto& [place, path] : listed.new_files) {
      tree.files.push_back(ScannedFile::kept_from(listed.listing.entries[place], path, tree.file_texts, joined));
    }
    // A folder found settled before this side wrote since counts as
    // settled no longer: the write may have been a removal that reached it.
    if (!listed.children && tree.writes.load() != listed.writes_before_read) {
      listed.writes_before_read = tree.writes.load();
      listed.children = cache_->list_child_texts(listed.folder);
    }
    if (listed.children) {
      Result<cache::CacheStore::StoredChildren> stored = std::move(*listed.children);
      if (tree.writes.load() != listed.writes_before_read) stored = cache_->list_child_texts(listed.folder);
      Result<std::size_t> pruned = settle_listing(listed.listing, std::move(stored), unwritten);
      if (!pruned) {
        (void)write_listed();
        return std::unexpected(std::move(pruned.error()));
      }
      tree.writes += *pruned;  // one removal each
      tree.pruned_any = tree.pruned_any || *pruned > 0;
    } else {
      online_.store(true);  // stored as listed: nothing to write or prune
    }
    tree.listings.emplace(std::move(listed.folder), MemoListing{std::move(listed.digest), listed.leaf});
    if (unwritten.size() >= kListedRows) DRIVE_TRY(write_listed());
    needs.decide_found(tree.files);
  }
  return write_listed();
}

Result<void> DriveEngine::cache_folder(std::string_view folder_path, const std::stop_token& stop) {
  const std::string display = folder_path.empty() ? std::string("drive") : std::string(folder_path);
  // What the files will be compared with is read while the tree is listed,
  // on a thread of its own, and the files are decided as they are found.
  cache::CacheStore::NameBudget names_budget;
  AskThread walker;
  TreeNeeds needs(*cache_, folder_path, walker, names_budget);
  struct FixBudgetOnExit {
    cache::CacheStore::NameBudget& budget;
    ~FixBudgetOnExit() { budget.fix(0); }  // a walk still waiting stops
  } fix_budget_on_exit{names_budget};

  ScannedTree tree;
  const std::uint64_t node_writes_before = cache_->node_writes();
  TreeScan scan(folder_path, scan_hooks(folder_path, stop, display, names_budget, tree), tree.writes);
  Result<void> scanned = settle_scan(scan, tree, needs);
  const auto [lister, reader] = scan.idle_threads();
  if (!scanned) return scanned;
  // Every listing is stored as it stands: the memo may say so next time,
  // unless a removal or another writer changed node rows meanwhile.
  if (const std::uint64_t now = cache_->node_writes(); now - node_writes_before == tree.batches.load()) {
    listing_memo_.replace(folder_path, std::move(tree.listings), now);
  } else {
    listing_memo_.forget(folder_path);
  }

  const std::uint64_t total = tree.files.size();
  names_budget.fix(total * kNamesPerLookUp);
  // A child pruned during the scan took its etag row and content file with
  // it, which the early reads may still hold: they are read again.
  if (tree.pruned_any) needs.read_again(total * kNamesPerLookUp);
  AskThread* const helpers[] = {lister, reader, &walker};
  DecidedNeeds decided = needs.finish(tree.files, helpers);
  return download_needed(tree.files, decided, display, stop);
}

Result<std::optional<cache::CacheStore::StagedContent>> DriveEngine::fetch_needed(const ScannedFile& file, Need need,
                                                                                 DecidedNeeds& decided,
                                                                                 std::uint64_t i) {
  switch (need) {
    case Need::Current:
      return std::nullopt;
    case Need::Failed:
      return std::unexpected(std::move(decided.errors.at(i)));
    case Need::Stale:
      logger(log_target::kSync)->info("etag mismatch for {}, re-downloading", file.path());
      break;
    case Need::Missing:
      break;
  }
  // Downloaded straight into its staged file beside the content file,
  // which is deleted with its holder if anything fails.
  const api::DriveNode node = file.download_node();
  std::string endpoint;
  DRIVE_TRY_ASSIGN(endpoint, api::content_endpoint(node));
  DRIVE_TRY_DECLARE(auto content, cache_->stage_empty(node.path, node.etag));
  DRIVE_TRY(api_->download_to_fd(api_->drive_url(endpoint), content.file.fd(), node.size));
  content.file.start_write_out();
  return std::optional(std::move(content));
}

Result<void> DriveEngine::download_needed(const std::deque<ScannedFile>& files, DecidedNeeds& decided,
                                          const std::string& display, const std::stop_token& stop) {
  auto log = logger(log_target::kSync);
  const std::uint64_t total = files.size();
  // Failures by the file's place in the scan: a group's failures are known
  // only when it is recorded, after later files may have failed.
  std::vector<std::pair<std::uint64_t, std::string>> failures;
  const auto failed = [&](std::uint64_t i, const Error& error) {
    log->error("failed to cache {}: {}", files[i].path(), error.message());
    failures.emplace_back(i, fmt::format("{}: {}", files[i].path(), error.message()));
  };
  GroupRecorder recorder(cache_, [&](std::uint64_t i, const Result<std::filesystem::path>& outcome) {
    if (!outcome) return failed(i, outcome.error());
    log->info("cached {}", files[i].path());
  });
  // "{display} — {name}" for every file, current ones too: the text is
  // made in one buffer and copied into the status's own, so a pass over a
  // large current tree allocates nothing per file.
  std::string progress = display + " \u2014 ";
  const std::size_t name_at = progress.size();
  for (std::uint64_t i = 0; i < total; ++i) {
    if (auto go_on = interrupted(stop); !go_on) {
      recorder.record_all();  // what is downloaded is kept
      return go_on;
    }
    const ScannedFile& file = files[i];
    progress.resize(name_at);
    progress += file.name();
    status_->set_progress(progress, i, total);
    if (decided.needs[i] == Need::Current) continue;
    auto staged = fetch_needed(file, decided.needs[i], decided, i);
    if (!staged) {
      failed(i, staged.error());
      continue;
    }
    if (!*staged) continue;
    recorder.add(std::move(**staged), i, static_cast<std::uint64_t>(std::max<std::int64_t>(file.size().value_or(0), 0)));
  }
  recorder.record_all();
  status_->set_progress(fmt::format("{} \u2014 done", display), total, total);
  return failures_summary(std::move(failures));
}

bool DriveEngine::still_pinned(std::string_view folder_path) const {
  Result<std::vector<std::string>> pins = cache_->list_pins();
  return !pins || std::find(pins->begin(), pins->end(), folder_path) != pins->end();
}

Result<PinnedCopy> DriveEngine::copy_pinned_folder(std::string_view folder_path) {
  std::optional<PinCopy> copy =
      pin_passes_.begin(folder_path, PinPasses::Wait::Yes, [&] { return still_pinned(folder_path); });
  if (!copy) return PinnedCopy::Unpinned;
  return copy_held(*copy, folder_path, {});
}

Result<PinnedCopy> DriveEngine::copy_held(const PinCopy& copy, std::string_view folder_path,
                                          const std::stop_token& stop) {
  std::stop_source stopped;
  const auto stop_copy = [&stopped] { stopped.request_stop(); };
  const std::stop_callback on_stop(stop, stop_copy);
  const std::stop_callback on_unpin(copy.stop_token(), stop_copy);
  Result<void> made = cache_folder(folder_path, stopped.get_token());
  // Every recording of the copy has ended: what it stored after the unpin
  // removed the rest goes the same way.
  if (copy.unpinned()) {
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
  auto pins = cache_->list_pins();
  if (!pins) return true;  // unreadable pins leave the pass clean
  bool clean = true;
  for (const std::string& pin : *pins) {
    // A pin whose copy is under way (the pin command's) is left to it, and
    // so is its status.
    std::optional<PinCopy> copy = pin_passes_.begin(pin, PinPasses::Wait::No, [&] { return still_pinned(pin); });
    if (!copy) continue;
    status_->set_syncing(fmt::format("Updating offline copy of {}", pin));
    if (stop_requested_.load() || stop.stop_requested()) return clean;
    auto copied = copy_held(*copy, pin, stop);
    if (!copied && copied.error().has(ErrorKind::Cancelled)) return clean;  // stopping: no failure of its own
    if (!copied) {
      log->error("pinned sync failed for {}: {}", pin, copied.error().message());
      note_error(copied.error());
      status_->set_error(fmt::format("Offline sync failed: {}", copied.error().message()));
      clean = false;
      continue;
    }
    if (*copied == PinnedCopy::Unpinned) {
      status_->set_idle();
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
