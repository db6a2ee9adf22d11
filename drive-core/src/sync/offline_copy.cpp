// The offline copy of one pinned folder: scan, needs, downloads, recording.
#include "sync/offline_copy.hpp"

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "api/canonical_node.hpp"
#include "cache/child_listing.hpp"
#include "cache/content_folder.hpp"
#include "cache/content_records.hpp"
#include "cache/node_table.hpp"
#include "log.hpp"
#include "scope_exit.hpp"
#include "sync/file_needs.hpp"
#include "sync/group_recorder.hpp"
#include "sync/scanned_file.hpp"
#include "sync/stale_children.hpp"
#include "sync/tree_needs.hpp"
#include "sync/tree_scan.hpp"
#include "sync/vouched_folders.hpp"
#include "text_blocks.hpp"

namespace drive_core::sync {
namespace {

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

// Appends to `unwritten` the listed entries whose rows would change: every
// entry but those whose stored text (stored[i] for entries[i]; none when
// nothing is stored under its path or nothing was read) is the entry's own.
// An unchanged row is one that writing the entry would leave as it is.
Result<void> queue_changed_entries(const std::vector<api::DriveNode>& entries,
                                   const std::vector<std::optional<std::string_view>>& stored,
                                   std::vector<api::DriveNode>& unwritten) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const api::DriveNode& entry = entries[i];
    if (i < stored.size() && stored[i]) {
      if (api::is_canonical_text_of(entry, *stored[i])) continue;
      DRIVE_TRY_DECLARE(std::string text, entry.to_json());
      if (text == *stored[i]) continue;
    }
    unwritten.push_back(entry);
  }
  return {};
}

}  // namespace

// What the scan of a pinned tree leaves for the downloads: every listing,
// as the memo keeps it, in scan order (their files' names, for the
// progress), and the files whose need is decided here (made on the copy's
// thread, in scan order, of texts kept here) with their places among all
// files; whether any child was pruned; and what the listing memo keeps of
// every folder's listing.
struct OfflineCopy::ScannedTree {
  std::vector<std::shared_ptr<const KnownListing>> in_order;
  std::uint64_t files = 0;
  TextBlocks file_texts;
  std::deque<ScannedFile> kept;  // in blocks: nothing is copied as it grows
  std::vector<std::uint64_t> kept_places;
  bool pruned_any = false;
  std::unordered_map<std::string, MemoListing> listings;
  // The listings whose files are decided here, each with its kept files
  // (first, count): its files are current once all of those are.
  struct KeptFiles {
    MemoListing* listing;  // a value of `listings`, which never moves
    std::size_t first, count;
  };
  std::vector<KeptFiles> kept_listings;
  VouchedFolders vouched;
  bool vouched_reached = false;  // a removal reached a vouched folder
  // The writes this scan made to the cache (batches written, children
  // pruned), each counted once it has ended.
  std::atomic<std::uint64_t> writes{0};
  // Of those, the batches of listed entries: each writes only the rows of
  // the listed paths, children of the folder just settled, where a removal
  // (which matches paths without regard to ASCII case) may reach others.
  std::atomic<std::uint64_t> batches{0};
};

Result<void> OfflineCopy::interrupted(const std::stop_token& stop) const {
  if (session_.session_expired.load()) return std::unexpected(Error::auth_expired());
  if (session_.stop_requested.load() || stop.stop_requested()) {
    return std::unexpected(Error(ErrorKind::Cancelled, "offline copy stopped"));
  }
  if (session_.cache->generation() != cache_in_use_) {
    return std::unexpected(Error(ErrorKind::Cancelled, "offline copy stopped: its cache was damaged and set aside"));
  }
  return {};
}

ScanHooks OfflineCopy::scan_hooks(std::string_view pin, const std::stop_token& stop, const std::string& display,
                                  cache::NameBudget& names_budget, const ScannedTree& tree, const Vouch& vouch) {
  ScanHooks hooks;
  hooks.ask_page = [this](std::string_view folder, std::int64_t page, const std::function<void()>& meanwhile) {
    return session_.api.tree_page_reply(folder, page, meanwhile);
  };
  hooks.was_leaf = [this, pin](std::string_view folder) { return session_.memo.was_leaf(pin, folder); };
  hooks.known = [this, pin](std::string_view folder) { return session_.memo.known(pin, folder); };
  hooks.interrupted = [this, &stop] { return interrupted(stop); };
  hooks.progress = [this, &display](std::uint64_t folders, std::uint64_t files) {
    session_.status.set_progress(fmt::format("Scanning {} \u2014 {} folders, {} files found", display, folders, files),
                                 0, 0);
  };
  // The content walk reads no more names than it would cost to look each
  // found file up (kNamesPerLookUp each): its budget grows as files are found.
  hooks.found = [&names_budget](std::uint64_t files) { names_budget.raise_to(files * kNamesPerLookUp); };
  hooks.settled_already = [this, pin, &tree](std::string_view folder, std::string_view digest) {
    std::optional<ListingMemo::Found> found = session_.memo.find(pin, folder);
    if (!found) return false;
    const std::uint64_t own = tree.batches.load();
    return listing_settled_already(RecordedListing{found->digest, found->node_writes}, digest,
                                   session_.cache->nodes().node_writes(), own);
  };
  hooks.read_children = [this](std::string_view folder) { return session_.cache->listing().list_child_texts(folder); };
  hooks.files_current = [this, pin, &vouch](std::string_view folder, std::string_view digest) {
    return files_current_already(pin, folder, digest, vouch);
  };
  hooks.read_etags = [this](std::string_view folder) {
    return session_.cache->records().cached_etags_of_children(folder);
  };
  return hooks;
}

Result<void> OfflineCopy::settle_listing(const FolderListing& listing, Result<cache::StoredChildren> stored,
                                         std::vector<api::DriveNode>& unwritten, ScannedTree& tree) {
  // The entries go to the caller's writes before anything is pruned, as
  // written pages would have; those stored as they are listed need none.
  if (!stored) {
    DRIVE_TRY(queue_changed_entries(listing.entries, {}, unwritten));
    return std::unexpected(std::move(stored.error()));
  }
  // One look-up per stored child tells both: the text of a listed entry
  // (the first child of its path, as a map of them would keep), or a child
  // to prune, in the stored order.
  std::vector<std::optional<std::string_view>> stored_texts(listing.entries.size());
  std::vector<std::string_view> unlisted;
  for (const cache::StoredChild& child : stored->children) {
    const std::optional<std::size_t> listed = listing.place_of(child.path);
    if (!listed) {
      unlisted.push_back(child.path);
    } else if (!stored_texts[*listed]) {
      stored_texts[*listed] = child.text;
    }
  }
  DRIVE_TRY(queue_changed_entries(listing.entries, stored_texts, unwritten));
  for (std::string_view path : unlisted) {
    tree.vouched_reached = tree.vouched_reached || tree.vouched.reached_by_removal_of(path);
  }
  // Counted however the removal ends: a failed one may have removed some.
  const ScopeExit counted{[&tree, &unlisted] {
    tree.writes += unlisted.size();  // one removal each
    tree.pruned_any = tree.pruned_any || !unlisted.empty();
  }};
  DRIVE_TRY(prune_stale_children(*session_.cache, unlisted));
  session_.online.store(true);
  return {};
}

bool OfflineCopy::files_current_already(std::string_view pin, std::string_view folder, std::string_view digest,
                                        const Vouch& vouch) const {
  // Also no write to the stored contents' rows since the pass began (a
  // removal of this pass's own, another writer's recording).
  if (!vouch.unchanged || session_.cache->records().content_writes() != vouch.seen.content_writes) return false;
  std::optional<ListingMemo::Found> found = session_.memo.find(pin, folder);
  return found && found->files_current && found->digest == digest;
}

namespace {

// What the memo keeps of a listing read in this pass.
std::shared_ptr<const KnownListing> known_listing(const ListedFolder& listed) {
  auto known = std::make_shared<KnownListing>();
  known->pages = listed.pages;
  known->digest = listed.digest;
  known->leaf = listed.leaf;
  known->skipped = listed.skipped;
  for (const api::DriveNode& entry : listed.listing.entries) {
    if (entry.is_file()) {
      known->names.add(entry.name);
    } else {
      known->folders.push_back(entry.path);
    }
  }
  return known;
}

}  // namespace

void OfflineCopy::take_files(ListedFolder& listed, bool current, ScannedTree& tree) {
  // A listing taken as known whose files are current needs nothing more;
  // any other is read by now.
  std::shared_ptr<const KnownListing> known = listed.known ? std::move(listed.known) : known_listing(listed);
  const std::size_t first = tree.kept.size();
  if (!current) {
    // The etags stored with its files, when they were read with it: by
    // place in the listing (no row: none stored).
    std::vector<std::optional<ScannedFile::StoredEtag>> stored;
    if (listed.etags && *listed.etags) {
      stored.assign(listed.listing.entries.size(), ScannedFile::StoredEtag());
      const cache::ChildEtags& rows = **listed.etags;
      for (std::size_t i = 0; i < rows.size(); ++i) {
        const cache::ChildEtags::Row row = rows[i];
        if (const std::optional<std::size_t> place = listed.listing.place_of(row.path)) stored[*place] = row.etag;
      }
    }
    std::string joined;
    for (std::uint32_t place : listed.files) {
      const api::DriveNode& entry = listed.listing.entries[place];
      tree.kept_places.push_back(tree.files + (tree.kept.size() - first));
      tree.kept.push_back(ScannedFile::kept_from(entry, tree.file_texts.keep(entry.path), tree.file_texts, joined,
                                                 stored.empty() ? std::nullopt : stored[place]));
    }
  }
  tree.files += known->names.size();
  tree.in_order.push_back(known);
  auto [kept, added] = tree.listings.emplace(std::move(listed.folder), MemoListing{std::move(known), current});
  if (!added) return;  // each folder is listed once
  if (current) {
    tree.vouched.add(kept->first);
  } else {
    tree.kept_listings.push_back({&kept->second, first, tree.kept.size() - first});
  }
}

Result<void> OfflineCopy::take_listing(ListedFolder& listed, std::string_view pin, const Vouch& vouch,
                                       ScannedTree& tree, std::vector<api::DriveNode>& unwritten) {
  // A folder found settled before this side wrote since counts as settled
  // no longer: the write may have been a removal that reached it.
  if (!listed.children && tree.writes.load() != listed.writes_before_read) {
    listed.writes_before_read = tree.writes.load();
    listed.children = session_.cache->listing().list_child_texts(listed.folder);
  }
  if (listed.children) {
    DRIVE_TRY(read_unread_pages(listed));  // its entries are compared
    Result<cache::StoredChildren> stored = std::move(*listed.children);
    if (tree.writes.load() != listed.writes_before_read) {
      stored = session_.cache->listing().list_child_texts(listed.folder);
    }
    DRIVE_TRY(settle_listing(listed.listing, std::move(stored), unwritten, tree));
  } else {
    session_.online.store(true);  // stored as listed: nothing to write or prune
  }
  // After any removal of its own: a removal writes the stored contents.
  const bool current = files_current_already(pin, listed.folder, listed.digest, vouch);
  if (!current) DRIVE_TRY(read_unread_pages(listed));  // its files are decided
  take_files(listed, current, tree);
  return {};
}

Result<void> OfflineCopy::settle_scan(TreeScan& scan, ScannedTree& tree, TreeNeeds& needs, std::string_view pin,
                                      const Vouch& vouch) {
  // The listed entries not yet written: a transaction, and a flush to
  // disk, per few thousand entries instead of per folder page. Whatever
  // ends the scan, what was listed is written.
  std::vector<api::DriveNode> unwritten;
  const auto write_listed = [&]() -> Result<void> {
    if (unwritten.empty()) return {};
    auto written = session_.cache->nodes().upsert_node_records(unwritten);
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
    if (auto taken = take_listing(**item, pin, vouch, tree, unwritten); !taken) {
      (void)write_listed();
      return taken;
    }
    if (unwritten.size() >= kListedRows) DRIVE_TRY(write_listed());
    needs.decide_found(tree.kept);
  }
  return write_listed();
}

Result<void> OfflineCopy::run(std::string_view folder_path, const std::stop_token& stop) {
  bool again = false;
  Result<void> passed = pass(folder_path, stop, /*may_vouch=*/true, again);
  // A removal took contents the pass had taken as current unread: the next
  // pass, which cannot vouch for anything (the removal wrote), fetches them.
  if (!again || (!passed && (passed.error().has(ErrorKind::Cancelled) || passed.error().has(ErrorKind::AuthExpired)))) {
    return passed;
  }
  return pass(folder_path, stop, /*may_vouch=*/false, again);
}

Result<void> OfflineCopy::pass(std::string_view folder_path, const std::stop_token& stop, bool may_vouch, bool& again) {
  const std::string display = folder_path.empty() ? std::string("drive") : std::string(folder_path);
  cache::CacheStore& cache = *session_.cache;
  cache_in_use_ = cache.generation();
  // What the stored contents are now, taken before anything reads them.
  Vouch vouch{ContentSeen{cache_in_use_, cache.records().content_writes(), cache.folder().stamp()}, false};
  vouch.unchanged = may_vouch && content_unchanged(session_.memo.content_seen(folder_path), vouch.seen);
  // What the files will be compared with is read while the tree is listed,
  // on the walker, and the files are decided as they are found; a pass
  // that may take listings as current reads it only if many files are left.
  cache::NameBudget names_budget;
  TreeNeeds needs(cache, folder_path, walker_, names_budget, /*snapshot_now=*/!vouch.unchanged);
  const ScopeExit fix_budget_on_exit{[&names_budget] { names_budget.fix(0); }};  // a walk still waiting stops

  ScannedTree tree;
  const std::uint64_t node_writes_before = cache.nodes().node_writes();
  TreeScan scan(folder_path, scan_hooks(folder_path, stop, display, names_budget, tree, vouch), tree.writes, lister_,
                reader_);
  Result<void> scanned = settle_scan(scan, tree, needs, folder_path, vouch);
  scan.wait_idle();
  if (!scanned) {
    session_.memo.forget(folder_path);
    return scanned;
  }
  const std::uint64_t node_writes_after = cache.nodes().node_writes();

  const std::uint64_t kept = tree.kept.size();
  names_budget.fix(kept * kNamesPerLookUp);
  // A child pruned during the scan took its etag row and content file with
  // it, which the early reads may still hold: they are read again.
  if (tree.pruned_any) needs.read_again(tree.kept, kept * kNamesPerLookUp);
  WorkerThread* const helpers[] = {&lister_, &reader_, &walker_};
  DecidedNeeds decided = needs.finish(tree.kept, helpers);
  for (const ScannedTree::KeptFiles& files : tree.kept_listings) {
    const auto first = decided.needs.begin() + static_cast<std::ptrdiff_t>(files.first);
    files.listing->files_current =
        std::all_of(first, first + static_cast<std::ptrdiff_t>(files.count), [](Need n) { return n == Need::Current; });
  }
  // Every listing is stored as it stands: the memo may say so next time,
  // unless a removal or another writer changed node rows meanwhile.
  if (node_writes_after - node_writes_before == tree.batches.load()) {
    session_.memo.replace(folder_path, std::move(tree.listings), node_writes_after, vouch.seen);
  } else {
    session_.memo.forget(folder_path);
  }
  again = tree.vouched_reached;
  return download_needed(tree, decided, display, stop);
}

Result<std::optional<cache::StagedContent>> OfflineCopy::fetch_needed(const ScannedFile& file, Need need,
                                                                      DecidedNeeds& decided, std::uint64_t k) {
  switch (need) {
    case Need::Current: return std::nullopt;
    case Need::Failed: return std::unexpected(std::move(decided.errors.at(k)));
    case Need::Stale: logger(log_target::kSync)->info("etag mismatch for {}, re-downloading", file.path()); break;
    case Need::Missing: break;
  }
  // Downloaded straight into its staged file beside the content file,
  // which is deleted with its holder if anything fails.
  const api::DriveNode node = file.download_node();
  DRIVE_TRY_DECLARE(std::string endpoint, api::content_endpoint(node));
  DRIVE_TRY_DECLARE(auto content, session_.cache->records().stage_empty(node.path, node.etag));
  DRIVE_TRY(session_.api.download_to_fd(session_.api.drive_url(endpoint), content.file.fd(), node.size));
  content.file.start_write_out();
  return std::optional(std::move(content));
}

Result<void> OfflineCopy::download_needed(const ScannedTree& tree, DecidedNeeds& decided, const std::string& display,
                                          const std::stop_token& stop) {
  auto log = logger(log_target::kSync);
  const std::uint64_t total = tree.files;
  // Failures by the file's place in the scan: a group's failures are known
  // only when it is recorded, after later files may have failed. Files are
  // numbered here by their place among the kept ones.
  std::vector<std::pair<std::uint64_t, std::string>> failures;
  const auto failed = [&](std::uint64_t k, const Error& error) {
    log->error("failed to cache {}: {}", tree.kept[k].path(), error.message());
    failures.emplace_back(tree.kept_places[k], fmt::format("{}: {}", tree.kept[k].path(), error.message()));
  };
  GroupRecorder recorder(session_.cache, walker_, [&](std::uint64_t k, const Result<std::filesystem::path>& outcome) {
    if (!outcome) return failed(k, outcome.error());
    log->info("cached {}", tree.kept[k].path());
  });
  // "{display} — {name}" for every file, current ones too: the text is
  // made in one buffer and copied into the status's own, so a pass over a
  // large current tree allocates nothing per file.
  std::string progress = display + " \u2014 ";
  const std::size_t name_at = progress.size();
  std::size_t k = 0;                  // the next kept file
  std::size_t listing = 0, name = 0;  // the file's listing, and its place there
  for (std::uint64_t i = 0; i < total; ++i, ++name) {
    if (auto go_on = interrupted(stop); !go_on) {
      recorder.record_all();  // what is downloaded is kept
      return go_on;
    }
    while (name == tree.in_order[listing]->names.size()) {
      ++listing;
      name = 0;
    }
    progress.resize(name_at);
    progress += tree.in_order[listing]->names[name];
    session_.status.set_progress(progress, i, total);
    // A file not kept was taken as current unread.
    if (k == tree.kept.size() || tree.kept_places[k] != i) continue;
    const std::size_t file = k++;
    if (decided.needs[file] == Need::Current) continue;
    auto staged = fetch_needed(tree.kept[file], decided.needs[file], decided, file);
    if (!staged) {
      failed(file, staged.error());
      continue;
    }
    if (!*staged) continue;
    recorder.add(std::move(**staged), file,
                 static_cast<std::uint64_t>(std::max<std::int64_t>(tree.kept[file].size().value_or(0), 0)));
  }
  recorder.record_all();
  session_.status.set_progress(fmt::format("{} \u2014 done", display), total, total);
  return failures_summary(std::move(failures));
}

}  // namespace drive_core::sync
