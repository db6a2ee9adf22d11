// Keeping the cached drive tree in step with the service: one folder's
// listing, and the change feed.
#include <chrono>
#include <future>
#include <optional>
#include <vector>

#include "api/client.hpp"
#include "cache/child_listing.hpp"
#include "cache/node_table.hpp"
#include "cache/store.hpp"
#include "log.hpp"
#include "scope_exit.hpp"
#include "sync/change_pages.hpp"
#include "sync/engine.hpp"
#include "sync/folder_pages.hpp"
#include "sync/into_new_cache.hpp"
#include "sync/stale_children.hpp"
#include "sync/worker_thread.hpp"

namespace drive_core::sync {
namespace {

// The pages of a folder's listing, each written into the cache as it comes
// (sync/folder_pages.hpp: entries that are not the folder's children are
// left out, with one WARN that counts them).
Result<FolderListing> list_folder_pages(api::ApiClient& api, cache::CacheStore& cache, std::string_view folder_path) {
  FolderPages pages(folder_path);
  for (;;) {
    DRIVE_TRY_DECLARE(api::TreeResponse reply, api.tree_page(folder_path, pages.next_page()));
    pages.keep_children(reply.nodes);
    DRIVE_TRY(cache.nodes().upsert_node_records(reply.nodes));
    DRIVE_TRY_DECLARE(const bool last, pages.add(std::move(reply.nodes), reply.has_more));
    if (last) return std::move(pages.listing());
  }
}

}  // namespace

Result<std::vector<api::DriveNode>> DriveEngine::refresh_folder(std::string_view folder_path) {
  auto refreshed = into_new_cache(*cache_, [&]() -> Result<std::vector<api::DriveNode>> {
    DRIVE_TRY_DECLARE(FolderListing listing, list_folder_pages(*api_, *cache_, folder_path));
    DRIVE_TRY_DECLARE(std::vector<std::string> cached, cache_->listing().list_child_paths(folder_path));
    std::vector<std::string_view> unlisted;
    for (const std::string& child_path : cached) {
      if (!listing.place_of(child_path)) unlisted.push_back(child_path);
    }
    DRIVE_TRY(prune_stale_children(*cache_, unlisted));
    return std::move(listing.entries);
  });
  if (refreshed) online_.store(true);
  return refreshed;
}

Result<void> DriveEngine::sync_changes() {
  status_->set_syncing("Checking for changes");
  auto follow = [this]() -> Result<void> {
    DRIVE_TRY_DECLARE(std::optional<std::string> sent, cache_->nodes().get_cursor());
    ChangeFeedPages pages([this](const std::optional<std::string>& cursor) { return api_->changes_page(cursor); },
                          std::move(sent));
    // The next pages are asked for while the arrived ones are written: a
    // request needs only the page before it, and a commit waits mostly for
    // the disk, so the pages that arrive meanwhile go into the next commit.
    // Declared after `pages`, so that it ends before them.
    WorkerThread pager(options_.start_thread);
    std::future<void> asking = pager.run([&pages] {
      const ScopeExit ended{[&pages] { pages.asking_ended(); }};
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
