// Keeping the cached drive tree in step with the service: one folder's
// listing, and the change feed.
#include <chrono>
#include <future>
#include <optional>
#include <vector>

#include "api/canonical_node.hpp"
#include "api/child_paths.hpp"
#include "log.hpp"
#include "sync/ask_ahead.hpp"
#include "sync/change_pages.hpp"
#include "sync/engine.hpp"
#include "text.hpp"

namespace drive_core::sync {
namespace {

// Folder pages in a row that may bring no entry not listed before. A listing
// has no page limit and may hold empty pages that announce more, but a
// service that only repeats itself must not keep a refresh going forever.
constexpr int kMaxPagesWithoutNewEntries = 100;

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
      std::string text;
      DRIVE_TRY_ASSIGN(text, entry.to_json());
      if (text == *stored[i]) continue;
    }
    unwritten.push_back(entry);
  }
  return {};
}

// Adds a page's entries to the listing, in page order; a path listed again
// replaces its entry in place. The first page becomes the listing as it
// stands, its entries moved once, not one by one into a growing list.
void add_page(FolderListing& listing, std::vector<api::DriveNode> nodes) {
  std::vector<api::DriveNode>& entries = listing.entries;
  const auto path_of = [&entries](std::uint32_t n) { return std::string_view(entries[n].path); };
  if (entries.empty()) {
    entries = std::move(nodes);
    // The index reads no text of the number it adds: entries[kept] takes
    // the entry before the next look-up.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (std::optional<std::uint32_t> listed = listing.paths.insert(entries[i].path, kept, path_of)) {
        entries[*listed] = std::move(entries[i]);
      } else {
        if (kept != i) entries[kept] = std::move(entries[i]);
        ++kept;
      }
    }
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(kept), entries.end());
    return;
  }
  for (api::DriveNode& node : nodes) {
    const auto place = static_cast<std::uint32_t>(entries.size());
    if (std::optional<std::uint32_t> listed = listing.paths.insert(node.path, place, path_of)) {
      entries[*listed] = std::move(node);
    } else {
      entries.push_back(std::move(node));
    }
  }
}

}  // namespace

Result<DriveEngine::FolderListing> DriveEngine::list_folder_pages(std::string_view folder_path,
                                                                  bool write_each_page) const {
  FolderListing listing;
  int pages_without_new_entries = 0;
  // Entries that are not the folder's children (the folder itself, another
  // folder's entries, paths that climb out of it) are neither listed nor
  // written; the log names none of their paths, which come from outside.
  const std::string prefix = api::child_prefix(folder_path);
  std::size_t skipped = 0;
  const auto warn_skipped = [&skipped] {
    if (skipped == 0) return;
    logger(log_target::kSync)->warn("folder listing skipped {} entries that are not the folder's children", skipped);
  };
  for (std::int64_t page = 1;; ++page) {
    api::TreeResponse reply;
    DRIVE_TRY_ASSIGN(reply, api_->tree_page(folder_path, page));
    skipped += std::erase_if(reply.nodes, [&prefix](const api::DriveNode& node) {
      return !api::is_child_path(prefix, node.path);
    });
    if (write_each_page) DRIVE_TRY(cache_->upsert_node_records(reply.nodes));
    const std::size_t known_before = listing.paths.size();
    add_page(listing, std::move(reply.nodes));
    if (!reply.has_more) {
      warn_skipped();
      return listing;
    }
    pages_without_new_entries = listing.paths.size() == known_before ? pages_without_new_entries + 1 : 0;
    if (pages_without_new_entries == kMaxPagesWithoutNewEntries) {
      warn_skipped();
      return fail("folder listing did not advance");
    }
  }
}

Result<void> DriveEngine::prune_unlisted(const FolderListing& listing, std::string_view child_path) {
  if (listing.place_of(child_path)) return {};
  return prune_child(child_path);
}

Result<void> DriveEngine::prune_child(std::string_view child_path) {
  logger(log_target::kSync)->info("pruning stale cached node {}", child_path);
  return cache_->delete_subtree(child_path);
}

Result<std::vector<api::DriveNode>> DriveEngine::refresh_folder(std::string_view folder_path) {
  FolderListing listing;
  DRIVE_TRY_ASSIGN(listing, list_folder_pages(folder_path, /*write_each_page=*/true));
  std::vector<std::string> cached;
  DRIVE_TRY_ASSIGN(cached, cache_->list_child_paths(folder_path));
  for (const std::string& child_path : cached) DRIVE_TRY(prune_unlisted(listing, child_path));
  online_.store(true);
  return std::move(listing.entries);
}

Result<std::size_t> DriveEngine::settle_listing(const FolderListing& listing,
                                                Result<cache::CacheStore::StoredChildren> stored,
                                                std::vector<api::DriveNode>& unwritten) {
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
  for (const cache::CacheStore::StoredChild& child : stored->children) {
    const std::optional<std::size_t> listed = listing.place_of(child.path);
    if (!listed) {
      unlisted.push_back(child.path);
    } else if (!stored_texts[*listed]) {
      stored_texts[*listed] = child.text;
    }
  }
  DRIVE_TRY(queue_changed_entries(listing.entries, stored_texts, unwritten));
  for (std::string_view child_path : unlisted) DRIVE_TRY(prune_child(child_path));
  online_.store(true);
  return unlisted.size();
}

Result<void> DriveEngine::sync_changes() {
  // Offline, a sync is a retry that finds out whether the service is back:
  // the failure that took the drive offline stays shown until one succeeds
  // (a retry that announced "Checking for changes" over it would make the
  // status flip at every attempt while the drive stays offline).
  if (online_.load()) status_->set_syncing("Checking for changes");
  auto follow = [this]() -> Result<void> {
    std::optional<std::string> sent;
    DRIVE_TRY_ASSIGN(sent, cache_->get_cursor());
    ChangeFeedPages pages([this](const std::optional<std::string>& cursor) { return api_->changes_page(cursor); },
                          std::move(sent));
    // The next pages are asked for while the arrived ones are written: a
    // request needs only the page before it, and a commit waits mostly for
    // the disk, so the pages that arrive meanwhile go into the next commit.
    // Declared after `pages`, so that it ends before them.
    AskThread pager;
    std::future<void> asking = pager.ask([&pages] {
      struct Ended {
        ChangeFeedPages& pages;
        ~Ended() { pages.asking_ended(); }
      } ended{pages};
      while (pages.ask_next()) {
      }
    });
    std::optional<Result<void>> end;
    if (asking.wait_for(std::chrono::seconds(0)) == std::future_status::deferred) {
      // No thread to ask on: ask and write in turn.
      while (!end) {
        pages.ask_next();
        end = pages.write_arrived(*cache_);
      }
      return *end;
    }
    while (!end) end = pages.write_arrived(*cache_);
    // The request under way ends before the run does; its answer is dropped
    // and the stored cursor asks for it again.
    asking.wait();
    return *end;
  };

  auto result = follow();
  if (!result) {
    note_error(result.error());
    online_.store(false);
    status_->set_error(result.error().message());
    return result;
  }
  online_.store(true);
  status_->mark_synced();
  return {};
}

}  // namespace drive_core::sync
