/*
 * Builds the engine and serves its small reads: the status with cache damage laid over it, the
 * one-time damage notice, and the pin, listing, node and usage reads handed to the cache store's
 * parts. It also makes temporary downloads for a node and sets the pause between sync-loop passes.
 * Errors pass up unchanged through DRIVE_TRY.
 */
#include "sync/engine.hpp"

#include <thread>

#include <fmt/format.h>

#include "api/client.hpp"
#include "cache/child_listing.hpp"
#include "cache/content_folder.hpp"
#include "cache/node_lookups.hpp"
#include "cache/node_table.hpp"
#include "cache/pin_table.hpp"
#include "cache/store.hpp"
#include "sync/damage_status.hpp"
#include "sync/pinned_state.hpp"

namespace drive_core::sync {

std::shared_ptr<DriveEngine> DriveEngine::create(std::shared_ptr<api::ApiClient> api,
                                                 std::shared_ptr<cache::CacheStore> cache, EngineOptions options) {
  // The constructor is private, so std::make_shared cannot reach it; the pointer is built from a
  // plain new.
  return std::shared_ptr<DriveEngine>(new DriveEngine(std::move(api), std::move(cache), std::move(options)));
}

// `options.clock` is read for status_ before options_ takes the moved options. This works because
// status_ is declared before options_, and members start in declaration order.
DriveEngine::DriveEngine(std::shared_ptr<api::ApiClient> api, std::shared_ptr<cache::CacheStore> cache,
                         EngineOptions options)
    : api_(std::move(api)),
      cache_(std::move(cache)),
      status_(std::make_shared<SyncStatus>(options.clock)),
      options_(std::move(options)),
      pinned_(std::make_unique<PinnedState>()) {
  // Downloads a killed process left behind; the live ones of this or another
  // session are in use and stay.
  remove_orphan_downloads(options_.temp_dir);
}

DriveEngine::~DriveEngine() = default;

const std::filesystem::path& DriveEngine::content_dir() const { return cache_->folder().content_dir(); }

SyncStatusSnapshot DriveEngine::status_snapshot() const {
  // The damage report is read on every call, so the "error" phase lasts exactly as long as the
  // store reports damage.
  return with_cache_damage(status_->snapshot(), cache_->damage(), cache_->cache_dir());
}

std::optional<Notice> DriveEngine::take_cache_notice() {
  const std::optional<cache::DamageReport> news = cache_->take_unannounced_damage();
  // No new damage yet: nothing to show.
  if (!news) return std::nullopt;
  std::optional<CacheNotice> notice = cache_notice(*news, cache_->cache_dir());
  // Damage news whose report gives no notice, with no flag set, shows nothing.
  if (!notice) return std::nullopt;
  return Notice{.title = std::move(notice->title), .body = std::move(notice->body)};
}

void DriveEngine::note_error(const Error& error) {
  // Only AuthExpired sets the flag; nothing here clears it, so an expired session stays expired.
  if (error.has(ErrorKind::AuthExpired)) session_expired_.store(true);
}

Result<std::vector<std::string>> DriveEngine::pinned_paths() const { return cache_->pins().list_pins(); }

Result<std::vector<api::DriveNode>> DriveEngine::list_cached_folder(std::string_view path) const {
  return cache_->listing().list_child_nodes(path);
}

Result<std::string> DriveEngine::cache_usage_text() const {
  // Kept by the store as it changes: the shell asks on its main thread.
  DRIVE_TRY_DECLARE(auto size, cache_->folder().content_usage());
  return sync::cache_usage_text(size);
}

Result<void> DriveEngine::store_node(const api::DriveNode& node) const {
  DRIVE_TRY_DECLARE(std::string json, node.to_json());
  return cache_->nodes().upsert_node(node.path, json);
}

Result<std::optional<api::DriveNode>> DriveEngine::cached_node(std::string_view path) const {
  return cache_->lookups().get_node_record(path);
}

Result<LocalCopy> DriveEngine::download_to_temp(const api::DriveNode& file) const {
  auto download = create_temp_download(options_.temp_dir);
  // A failure to create the temporary file is returned as it is, before any request is sent.
  if (!download) return download;
  DRIVE_TRY_DECLARE(std::string endpoint, api::content_endpoint(file));
  // The entry's size bounds the download. The endpoint comes from the node, and the URL from the
  // client.
  DRIVE_TRY(api_->download_to_file(api_->drive_url(endpoint), download->path(), file.size));
  return download;
}

// A clean pass always waits 30 s. Otherwise the failure streak, capped at 5, doubles a 5 s base:
// streak 0 gives 5 s, 3 gives 40 s, and 4 gives 80 s. Streak 5 or more gives 160 s, cut to 120 s.
std::chrono::seconds sync_pause(bool clean, std::uint32_t streak) {
  if (clean) return std::chrono::seconds(30);
  std::uint32_t shift = streak < 5 ? streak : 5;
  std::uint32_t pause = 5u << shift;
  return std::chrono::seconds(pause < 120 ? pause : 120);
}

}  // namespace drive_core::sync
