// Offline copies of pinned folders and the background sync loop.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <iterator>
#include <map>

#include <fmt/format.h>

#include "log.hpp"
#include "sync/ask_ahead.hpp"
#include "sync/bounded_queue.hpp"
#include "sync/engine.hpp"
#include "text_blocks.hpp"
#include "text_index.hpp"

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
// Listings the scan may hand over before they are written. Room for the
// listings of a few tens of milliseconds: while the tree's etags are read
// (the store busy that long), folders are still listed.
constexpr std::size_t kListingsAhead = 64;
// This side waits for this many listings at a time: a wake per listing
// would cost the listing side a system call per folder.
constexpr std::size_t kListingsWake = 4;
// Names of the content folder read for the price of one file's look-up.
constexpr std::size_t kNamesPerLookUp = 16;

// A file the scan found, as the downloads need it: its path (a view of a
// copy the scan keeps) and its other texts, kept one after another in the
// scan's own blocks, the name only where the path does not end with it (as
// it mostly does). The listings themselves go once they are written, so that
// a scan holds a few listings' entries at a time rather than every entry of
// the tree; a file takes 56 bytes here.
class ScannedFile {
 public:
  // The entry's file, its texts kept in `texts`; `joined` is room for
  // putting them together.
  static ScannedFile kept_from(const api::DriveNode& entry, std::string_view path, TextBlocks& texts,
                               std::string& joined) {
    ScannedFile file;
    file.path_ = path;
    joined.clear();
    if (path.ends_with(entry.name)) {
      file.present_ |= kNameInPath;
    } else {
      joined += entry.name;
    }
    const auto add = [&](const std::optional<std::string>& text, std::uint8_t bit) -> std::uint32_t {
      if (!text) return 0;
      file.present_ |= bit;
      joined += *text;
      return static_cast<std::uint32_t>(text->size());
    };
    file.sizes_ = {static_cast<std::uint32_t>(entry.name.size()), add(entry.etag, kEtag),
                   add(entry.entity_type, kEntityType), add(entry.entity_id, kEntityId)};
    if (entry.size) {
      file.present_ |= kSize;
      file.size_ = *entry.size;
    }
    file.texts_ = texts.keep(joined).data();
    return file;
  }

  std::string_view path() const { return path_; }
  std::string_view name() const {
    if (present_ & kNameInPath) return path_.substr(path_.size() - sizes_[kName]);
    return {texts_, sizes_[kName]};
  }
  std::optional<std::string_view> etag() const { return text(kEtag); }
  std::optional<std::int64_t> size() const {
    if (!(present_ & kSize)) return std::nullopt;
    return size_;
  }

  // The entry again, with the fields a download reads.
  api::DriveNode download_node() const {
    const auto copy = [](std::optional<std::string_view> view) -> std::optional<std::string> {
      if (!view) return std::nullopt;
      return std::string(*view);
    };
    api::DriveNode node;
    node.name = name();
    node.path = path_;
    node.type = "file";
    node.entity_type = copy(text(kEntityType));
    node.entity_id = copy(text(kEntityId));
    node.size = size();
    node.etag = copy(etag());
    return node;
  }

 private:
  // Bits of present_; the kept texts in this order, and their places in sizes_.
  static constexpr std::uint8_t kNameInPath = 1, kEtag = 2, kEntityType = 4, kEntityId = 8, kSize = 16;
  static constexpr std::size_t kName = 0;

  // The kept text of `bit` (kEtag, kEntityType or kEntityId); none when absent.
  std::optional<std::string_view> text(std::uint8_t bit) const {
    if (!(present_ & bit)) return std::nullopt;
    std::size_t at = (present_ & kNameInPath) ? 0 : sizes_[kName];
    std::size_t k = 1;
    for (std::uint8_t earlier = kEtag; earlier != bit; earlier <<= 1, ++k) at += sizes_[k];
    return std::string_view(texts_ + at, sizes_[k]);
  }

  std::string_view path_;
  const char* texts_ = nullptr;
  std::array<std::uint32_t, 4> sizes_{};  // name, etag, entity type, entity id (0 when absent)
  std::int64_t size_ = 0;
  std::uint8_t present_ = 0;
};

// The etags stored for a pinned tree, read once for all its files; none
// when that read failed (each file then reads its own row).
struct TreeEtags {
  std::string folder;
  std::optional<cache::CacheStore::StoredEtags> rows;
};

// Whether a file is downloaded, and why: decided for every file before the
// downloads start, and carried out (and logged) at each file's turn.
enum class Need : std::uint8_t {
  Current,  // its stored copy stands
  Missing,  // no content is stored
  Stale,    // the stored etag differs from the listed one
  Failed,   // the stored etag could not be read (the error is kept apart)
};

// A file's need. Errors: the cached etag could not be read.
Result<Need> fetch_need(cache::CacheStore& cache, const cache::CacheStore::ContentSnapshot& present,
                        const TreeEtags& etags, const ScannedFile& file) {
  if (!cache.has_content(file.path(), present)) return Need::Missing;
  // Without an etag there is nothing to compare: the stored copy stands.
  const std::optional<std::string_view> etag = file.etag();
  if (!etag) return Need::Current;
  if (etags.rows && cache::CacheStore::is_under(etags.folder, file.path())) {
    const cache::CacheStore::StoredEtags::Row* row = etags.rows->find(file.path());
    if (row && row->etag == etag) return Need::Current;
  } else {
    std::optional<std::string> stored;
    DRIVE_TRY_ASSIGN(stored, cache.cached_etag(file.path()));
    if (stored && *stored == *etag) return Need::Current;
  }
  return Need::Stale;
}

// The needs of files [from, to) into needs[from, to); the errors of those
// that failed, by file.
std::vector<std::pair<std::size_t, Error>> decide_needs(cache::CacheStore& cache,
                                                        const cache::CacheStore::ContentSnapshot& present,
                                                        const TreeEtags& etags,
                                                        const std::deque<ScannedFile>& files,
                                                        std::vector<Need>& needs, std::size_t from, std::size_t to) {
  std::vector<std::pair<std::size_t, Error>> errors;
  for (std::size_t i = from; i < to; ++i) {
    Result<Need> need = fetch_need(cache, present, etags, files[i]);
    if (need) {
      needs[i] = *need;
    } else {
      needs[i] = Need::Failed;
      errors.emplace_back(i, std::move(need.error()));
    }
  }
  return errors;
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
  //
  // The work is passed along three threads, each listing in turn:
  // - one lists the tree: it asks for each folder in turn (one request at a
  //   time, in scan order, each after a check for a stop and after the
  //   progress of the folder before, as a single thread would);
  // - one reads each listed folder's stored children from the cache;
  // - this one compares each listing with them and writes it.
  // The requests wait for no read or write, and the reads for no request. At
  // most kListingsAhead listings wait at each step.
  //
  // A listing goes once it is written: the paths seen are views of copies
  // the listing side keeps, and the files found (made on this side, in scan
  // order) of those paths and of the other texts this side keeps.
  std::vector<std::string> stack{std::string(folder_path)};
  TextBlocks seen_texts;
  std::vector<std::string_view> seen_paths{folder_path};
  TextIndex seen;
  std::uint64_t folders_listed = 0;
  std::uint64_t files_found = 0;
  TextBlocks file_texts;
  std::deque<ScannedFile> files;  // in blocks: nothing is copied as it grows
  std::string joined;
  // The listed entries not yet written: a transaction, and a flush to
  // disk, per few thousand entries instead of per folder page. Whatever
  // ends the scan, what was listed is written.
  std::vector<api::DriveNode> unwritten;
  // Writes this scan made to the cache (batches written, children pruned),
  // each counted once it has ended.
  std::atomic<std::uint64_t> writes{0};
  const auto write_listed = [&]() -> Result<void> {
    if (unwritten.empty()) return {};
    auto written = cache_->upsert_node_records(unwritten);
    ++writes;
    unwritten.clear();
    return written;
  };
  // A listing, with the entries first seen in it that are files (their
  // places in it and their kept paths), and the folder's stored children.
  // A read of them counts only if this scan wrote nothing since it was
  // made; otherwise they are read again.
  struct Listed {
    std::string folder;
    FolderListing listing;
    std::vector<std::pair<std::uint32_t, std::string_view>> new_files;
    std::optional<Result<cache::CacheStore::StoredChildren>> children;
    std::uint64_t writes_before_read = 0;
  };
  // A listing's failure ends the hand-over.
  BoundedQueue<Result<Listed>> listed_queue(kListingsAhead, kListingsWake);
  BoundedQueue<Result<Listed>> read_queue(kListingsAhead, kListingsWake);
  // What the downloads will compare with is read while the tree is listed,
  // on a thread of its own: the content files present, in one walk, then
  // the stored etags of the whole tree. The walk reads no more names than
  // it would cost to look each found file up (kNamesPerLookUp each): its
  // budget grows as files are found.
  cache::CacheStore::NameBudget names_budget;
  AskThread walker;
  std::future<cache::CacheStore::ContentSnapshot> snapshot =
      walker.ask([this, &names_budget] { return cache_->content_snapshot(names_budget); });
  std::future<Result<cache::CacheStore::StoredEtags>> stored_etags =
      walker.ask([this, folder = std::string(folder_path)] { return cache_->cached_etags_under(folder); });
  struct FixBudgetOnExit {
    cache::CacheStore::NameBudget& budget;
    ~FixBudgetOnExit() { budget.fix(0); }  // a walk still waiting stops
  } fix_budget_on_exit{names_budget};
  const auto list_tree = [&] {
    const auto seen_path = [&seen_paths](std::uint32_t n) { return seen_paths[n]; };
    seen.insert(folder_path, 0, seen_path);
    while (!stack.empty()) {
      if (auto go_on = interrupted(stop); !go_on) {
        listed_queue.push(std::unexpected(std::move(go_on.error())));
        return;
      }
      Result<FolderListing> listed = list_folder_pages(stack.back(), false);
      if (!listed) {
        listed_queue.push(std::unexpected(std::move(listed.error())));
        return;
      }
      std::string folder = std::move(stack.back());
      stack.pop_back();
      ++folders_listed;
      status_->set_progress(fmt::format("Scanning {} \u2014 {} folders, {} files found", display,
                                        folders_listed, files_found),
                            0, 0);
      std::vector<std::pair<std::uint32_t, std::string_view>> new_files;
      for (std::uint32_t place = 0; place < listed->entries.size(); ++place) {
        const api::DriveNode& entry = listed->entries[place];
        // The index reads no text of the number it adds: the kept path
        // takes that number's place before the next look-up.
        if (seen.insert(entry.path, static_cast<std::uint32_t>(seen_paths.size()), seen_path)) continue;
        seen_paths.push_back(seen_texts.keep(entry.path));
        if (entry.is_file()) {
          new_files.emplace_back(place, seen_paths.back());
        } else {
          stack.push_back(entry.path);
        }
      }
      files_found += new_files.size();
      names_budget.raise_to(files_found * kNamesPerLookUp);
      if (!listed_queue.push(Listed{std::move(folder), std::move(*listed), std::move(new_files), std::nullopt})) return;
    }
  };
  const auto read_stored = [&] {
    while (std::optional<Result<Listed>> item = listed_queue.pop()) {
      if (*item) {
        Listed& listed = **item;
        listed.writes_before_read = writes.load();
        listed.children = cache_->list_child_texts(listed.folder);
      }
      if (!read_queue.push(std::move(*item))) return;
    }
  };
  // Closes a hand-over when it goes. Each side closes the hand-overs it
  // takes from and gives to when it ends in any way: a side that gives
  // never waits for room for good, and one that takes never waits for good.
  struct CloseHandOver {
    BoundedQueue<Result<Listed>>& handed;
    ~CloseHandOver() { handed.close(); }
  };
  // Declared after all they use, so that they end first.
  AskThread store_reader;
  AskThread lister;
  std::future<void> reading_done = store_reader.ask([&] {
    const CloseHandOver close_taken{listed_queue};
    const CloseHandOver close_given{read_queue};
    read_stored();
  });
  std::future<void> listing_done = lister.ask([&] {
    const CloseHandOver close_given{listed_queue};
    list_tree();
  });
  const CloseHandOver close_taken{read_queue};

  bool pruned_any = false;
  while (std::optional<Result<Listed>> item = read_queue.pop()) {
    if (!*item) {
      (void)write_listed();  // the scan's own failure is the one to report
      return std::unexpected(std::move(item->error()));
    }
    Listed& listed = **item;
    for (const auto& [place, path] : listed.new_files) {
      files.push_back(ScannedFile::kept_from(listed.listing.entries[place], path, file_texts, joined));
    }
    Result<cache::CacheStore::StoredChildren> stored = std::move(*listed.children);
    if (writes.load() != listed.writes_before_read) stored = cache_->list_child_texts(listed.folder);
    Result<std::size_t> pruned = settle_listing(listed.listing, std::move(stored), unwritten);
    if (!pruned) {
      (void)write_listed();
      return std::unexpected(std::move(pruned.error()));
    }
    if (*pruned > 0) {
      ++writes;
      pruned_any = true;
    }
    if (unwritten.size() >= kListedRows) DRIVE_TRY(write_listed());
  }
  reading_done.get();
  listing_done.get();

  DRIVE_TRY(write_listed());
  const std::uint64_t total = files.size();
  names_budget.fix(total * kNamesPerLookUp);
  Result<cache::CacheStore::StoredEtags> etag_rows = stored_etags.get();
  cache::CacheStore::ContentSnapshot present = snapshot.get();
  // A child pruned during the scan took its etag row and content file with
  // it, which the early reads may still hold: they are read again.
  if (pruned_any) {
    etag_rows = cache_->cached_etags_under(folder_path);
    present = cache_->content_snapshot(total * kNamesPerLookUp);
  }
  TreeEtags etags{std::string(folder_path), std::nullopt};
  if (etag_rows) etags.rows = std::move(*etag_rows);
  // Each file's need, decided in parts at once: on this thread and on the
  // scan's, idle now. A decision reads the snapshot, the etags and, for a
  // file they do not answer for, the store.
  std::vector<Need> needs(total);
  std::map<std::size_t, Error> need_errors;
  {
    AskThread* const helpers[] = {&lister, &store_reader, &walker};
    constexpr std::size_t kParts = std::size(helpers) + 1;
    const std::size_t part = (total + kParts - 1) / kParts;
    std::vector<std::future<std::vector<std::pair<std::size_t, Error>>>> decided;
    // The parts write into `needs`: each is waited for however this ends.
    struct WaitForParts {
      std::vector<std::future<std::vector<std::pair<std::size_t, Error>>>>& parts;
      ~WaitForParts() {
        for (auto& part : parts) {
          if (part.valid()) part.wait();
        }
      }
    } wait_for_parts{decided};
    for (std::size_t k = 1; k < kParts && k * part < total; ++k) {
      decided.push_back(helpers[k - 1]->ask([&, from = k * part, to = std::min<std::size_t>(total, (k + 1) * part)] {
        return decide_needs(*cache_, present, etags, files, needs, from, to);
      }));
    }
    for (auto& [i, error] : decide_needs(*cache_, present, etags, files, needs, 0, std::min<std::size_t>(total, part))) {
      need_errors.emplace(i, std::move(error));
    }
    for (auto& part_errors : decided) {
      for (auto& [i, error] : part_errors.get()) need_errors.emplace(i, std::move(error));
    }
  }
  // Failures by the file's place in the scan: a group's failures are known
  // only when it is recorded, after later files may have failed.
  std::vector<std::pair<std::uint64_t, std::string>> failures;
  const auto failed = [&](std::uint64_t i, const Error& error) {
    log->error("failed to cache {}: {}", files[i].path(), error.message());
    failures.emplace_back(i, fmt::format("{}: {}", files[i].path(), error.message()));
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
  // Each file stored is logged at DEBUG, the run's count once at INFO.
  std::uint64_t cached = 0;
  const auto collect = [&] {
    if (!recording.valid()) return;
    std::vector<Result<std::filesystem::path>> recorded = recording.get();
    for (std::size_t k = 0; k < recorded.size(); ++k) {
      if (recorded[k]) {
        log->debug("cached {}", files[recording_files[k]].path());
        ++cached;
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
    if (cached > 0) log->info("cached {} file(s) of {}", cached, display);
  };

  for (std::uint64_t i = 0; i < total; ++i) {
    if (auto go_on = interrupted(stop); !go_on) {
      record_all();  // what is downloaded is kept
      return go_on;
    }
    const ScannedFile& file = files[i];
    status_->set_progress(fmt::format("{} \u2014 {}", display, file.name()), i, total);
    auto staged = [&]() -> Result<std::optional<cache::CacheStore::StagedContent>> {
      switch (needs[i]) {
        case Need::Current:
          return std::nullopt;
        case Need::Failed:
          return std::unexpected(std::move(need_errors.at(i)));
        case Need::Stale:
          log->info("etag mismatch for {}, re-downloading", file.path());
          break;
        case Need::Missing:
          break;
      }
      // Downloaded straight into its staged file beside the content file,
      // which is deleted with its holder if anything fails.
      const api::DriveNode node = file.download_node();
      std::string endpoint;
      DRIVE_TRY_ASSIGN(endpoint, api::content_endpoint(node));
      auto content = cache_->stage_empty(node.path, node.etag);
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
    group_bytes += static_cast<std::uint64_t>(std::max<std::int64_t>(file.size().value_or(0), 0));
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
