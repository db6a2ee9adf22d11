// Keeping the cached drive tree in step with the service: one folder's
// listing, and the change feed.
#include <chrono>
#include <future>
#include <optional>
#include <vector>

#include "api/canonical_node.hpp"
#include "log.hpp"
#include "sync/ask_ahead.hpp"
#include "sync/change_pages.hpp"
#include "sync/engine.hpp"
#include "sync/folder_pages.hpp"
#include "text.hpp"

namespace drive_core::sync {
namespace {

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

}  // namespace

Result<DriveEngine::FolderListing> DriveEngine::list_folder_pages(std::string_view folder_path) const {
  FolderPages pages(folder_path);
  for (;;) {
    api::TreeResponse reply;
    DRIVE_TRY_ASSIGN(reply, api_->tree_page(folder_path, pages.next_page()));
    pages.keep_children(reply.nodes);
    DRIVE_TRY(cache_->upsert_node_records(reply.nodes));
    DRIVE_TRY_DECLARE(const bool last, pages.add(std::move(reply.nodes), reply.has_more));
    if (last) return std::move(pages.listing());
  }
}

Result<void> DriveEngine::prune_children(std::span<const std::string_view> child_paths) {
  if (child_paths.empty()) return {};
  for (std::string_view child_path : child_paths) {
    logger(log_target::kSync)->info("pruning stale cached node {}", child_path);
  }
  return cache_->delete_subtrees(child_paths);
}

Result<std::vector<api::DriveNode>> DriveEngine::refresh_folder(std::string_view folder_path) {
  FolderListing listing;
  DRIVE_TRY_ASSIGN(listing, list_folder_pages(folder_path));
  std::vector<std::string> cached;
  DRIVE_TRY_ASSIGN(cached, cache_->list_child_paths(folder_path));
  std::vector<std::string_view> unlisted;
  for (const std::string& child_path : cached) {
    if (!listing.place_of(child_path)) unlisted.push_back(child_path);
  }
  DRIVE_TRY(prune_children(unlisted));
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
  DRIVE_TRY(prune_children(unlisted));
  online_.store(true);
  return unlisted.size();
}

Result<void> DriveEngine::sync_changes() {
  status_->set_syncing("Checking for changes");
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
