// Keeping the cached drive tree in step with the service: one folder's
// listing, and the change feed.
#include <future>
#include <unordered_map>

#include "log.hpp"
#include "sync/ask_ahead.hpp"
#include "sync/engine.hpp"
#include "text.hpp"

namespace drive_core::sync {
namespace {

// Largest number of change-feed pages one run follows.
constexpr int kMaxChangePages = 100;
// Folder pages in a row that may bring no entry not listed before. A listing
// has no page limit and may hold empty pages that announce more, but a
// service that only repeats itself must not keep a refresh going forever.
constexpr int kMaxPagesWithoutNewEntries = 100;

// Appends to `unwritten` the listed entries whose rows would change: every
// entry but those whose stored child of the same path holds the entry's own
// text (all of them when nothing was read). An unchanged row is one that
// writing the entry would leave as it is.
Result<void> queue_changed_entries(const std::vector<api::DriveNode>& listed,
                                   const std::vector<cache::CacheStore::StoredChild>* stored,
                                   std::vector<api::DriveNode>& unwritten) {
  std::unordered_map<std::string_view, std::string_view> stored_texts;
  if (stored) {
    stored_texts.reserve(stored->size());
    for (const cache::CacheStore::StoredChild& child : *stored) stored_texts.emplace(child.path, child.text);
  }
  for (const api::DriveNode& entry : listed) {
    auto found = stored_texts.find(entry.path);
    if (found != stored_texts.end()) {
      std::string text;
      DRIVE_TRY_ASSIGN(text, entry.to_json());
      if (text == found->second) continue;
    }
    unwritten.push_back(entry);
  }
  return {};
}

}  // namespace

Result<DriveEngine::FolderListing> DriveEngine::list_folder_pages(std::string_view folder_path,
                                                                  bool write_each_page) const {
  FolderListing listing;
  int pages_without_new_entries = 0;
  for (std::int64_t page = 1;; ++page) {
    api::TreeResponse reply;
    DRIVE_TRY_ASSIGN(reply, api_->tree_page(folder_path, page));
    if (write_each_page) DRIVE_TRY(cache_->upsert_node_records(reply.nodes));
    const std::size_t known_before = listing.paths.size();
    for (api::DriveNode& node : reply.nodes) {
      auto [at, added] = listing.paths.try_emplace(node.path, listing.entries.size());
      if (added) {
        listing.entries.push_back(std::move(node));
      } else {
        listing.entries[at->second] = std::move(node);
      }
    }
    if (!reply.has_more) return listing;
    pages_without_new_entries = listing.paths.size() == known_before ? pages_without_new_entries + 1 : 0;
    if (pages_without_new_entries == kMaxPagesWithoutNewEntries) return fail("folder listing did not advance");
  }
}

Result<void> DriveEngine::prune_unlisted(const FolderListing& listing, std::string_view child_path) {
  if (listing.paths.contains(child_path)) return {};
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

Result<void> DriveEngine::settle_listing(std::string_view folder_path, const FolderListing& listing,
                                         std::vector<api::DriveNode>& unwritten) {
  // The entries go to the caller's writes before anything is pruned, as
  // written pages would have; those stored as they are listed need none.
  auto stored = cache_->list_child_texts(folder_path);
  DRIVE_TRY(queue_changed_entries(listing.entries, stored ? &*stored : nullptr, unwritten));
  if (!stored) return std::unexpected(std::move(stored.error()));
  for (const cache::CacheStore::StoredChild& child : *stored) DRIVE_TRY(prune_unlisted(listing, child.path));
  online_.store(true);
  return {};
}

Result<void> DriveEngine::sync_changes() {
  status_->set_syncing("Checking for changes");
  auto follow = [this]() -> Result<void> {
    // Declared first, so that it outlives every page asked of it.
    AskThread pager;
    std::optional<std::string> sent;
    DRIVE_TRY_ASSIGN(sent, cache_->get_cursor());
    Result<api::ChangesResponse> fetched = api_->changes_page(sent);
    for (int page = 0;; ++page) {
      if (!fetched) return std::unexpected(std::move(fetched.error()));
      api::ChangesResponse reply = std::move(*fetched);
      // A page that repeats its cursor with more to come is written, then
      // refused; any other page is written with its cursor in one commit.
      const bool stalled = reply.cursor && sent && *reply.cursor == *sent && reply.has_more;
      std::optional<std::string_view> next;
      if (reply.cursor && !stalled) next = *reply.cursor;
      // Without a new cursor the next page is asked for without one; the
      // stored cursor stays as it was.
      std::optional<std::string> following = reply.cursor;
      // The next page is asked for while this one is written: its request
      // needs only this page's cursor, and the write waits mostly for the
      // disk. A failed write returns once that request has ended; its
      // answer is dropped and the stored cursor asks for it again.
      std::future<Result<api::ChangesResponse>> ahead;
      if (reply.has_more && !stalled && page + 1 < kMaxChangePages) {
        ahead = pager.ask([this, cursor = following] { return api_->changes_page(cursor); });
      }
      DRIVE_TRY(cache_->apply_change_page(reply.nodes, next));
      if (stalled) return fail("changes cursor did not advance");
      if (!reply.has_more) return {};
      if (!ahead.valid()) return fail("changes feed exceeded 100 pages");
      sent = std::move(following);
      fetched = ahead.get();
    }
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
