#pragma once
// The session of one signed-in account: the cloud API client, the company's
// offline cache, three flags (online, session expired, stop requested) and
// the progress record.
//
// Shared by std::shared_ptr: the shell, the sync loop and the WebDAV server
// hold copies of the pointer and so see one cache, one set of flags and one
// status. The engine has no lock of its own; every method may run on any
// thread at once and blocks its caller (SQLite and HTTP run inline). The
// flags are plain atomics; no other data is ordered by them.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "api/node_listing.hpp"
#include "api/records.hpp"
#include "error.hpp"
#include "sync/engine_options.hpp"
#include "sync/local_copy.hpp"
#include "sync/status.hpp"

namespace drive_core::api {
class ApiClient;
}
namespace drive_core::cache {
class CacheStore;
}

namespace drive_core::sync {

class PinCopy;
struct CopySession;
struct PinnedState;

inline constexpr std::string_view kReadOnlyOffline = "offline copy is read-only; reconnect before changing files";

// How the offline copy of a pinned folder ended when it did not fail.
enum class PinnedCopy {
  Made,      // every file of the tree is stored
  Unpinned,  // the pin was removed before or during the copy, which stopped
             // (also with a damaged cache set aside meanwhile: the new one
             // starts without pins)
};

// A desktop notification to show once.
struct Notice {
  std::string title;
  std::string body;
  bool operator==(const Notice&) const = default;
};

class DriveEngine {
 public:
  // Online, not expired, not stopped, empty status. Sends nothing. Removes
  // the temporary downloads a killed process left in the temp folder.
  static std::shared_ptr<DriveEngine> create(std::shared_ptr<api::ApiClient> api,
                                             std::shared_ptr<cache::CacheStore> cache, EngineOptions options = {});
  ~DriveEngine();
  DriveEngine(const DriveEngine&) = delete;
  DriveEngine& operator=(const DriveEngine&) = delete;

  cache::CacheStore& cache() const { return *cache_; }
  SyncStatus& status() const { return *status_; }
  // The offline cache's content folder, under which the WebDAV server keeps
  // the files that stay on this computer.
  const std::filesystem::path& content_dir() const;

  // Flags.
  bool is_online() const { return online_.load(); }
  bool is_session_expired() const { return session_expired_.load(); }
  // Sets session_expired when the error is, or wraps, AuthExpired.
  void note_error(const Error& error);
  // The sync loop ends before its next pass. Never cleared.
  void request_stop() { stop_requested_.store(true); }
  // Takes the whole session offline until a refresh or change sync succeeds.
  void mark_offline() { online_.store(false); }

  // Small reads for the shell's status record. The status as the sync set
  // it, except while the cache is known to be damaged, or lost its pins
  // with a damaged cache set aside, until the next pin: then phase "error"
  // with a line that says so (sync/damage_status.hpp).
  SyncStatusSnapshot status_snapshot() const;
  // What has not been told yet of damage to the cache, as a notification to
  // show once (the status keeps saying it meanwhile); none otherwise.
  std::optional<Notice> take_cache_notice();
  Result<std::vector<std::string>> pinned_paths() const;
  // Cached direct children, folders first, then by name; undecodable rows left out.
  Result<std::vector<api::DriveNode>> list_cached_folder(std::string_view path) const;
  Result<std::string> cache_usage_text() const;

  // Reads one folder's whole listing from the service (all pages), writes
  // every entry that is one of the folder's children into the cache and
  // prunes cached children no longer listed; once more into the new cache
  // when the cache it met was damaged and set aside meanwhile.
  // Sets online on success; on failure changes no flag and no status.
  Result<std::vector<api::DriveNode>> refresh_folder(std::string_view folder_path);
  // Follows the change feed from the stored cursor (at most 100 pages),
  // showing "Checking for changes" while it runs, offline too.
  // Success: online, status synced. Failure: note_error, offline, status
  // "error" with the error's message.
  Result<void> sync_changes();

  // Pinned folders (sync/pinned_folders.cpp).
  //
  // Records the pin and makes the folder's offline copy, after the one the
  // sync loop may be making of the same pin (copy_pinned_folder), with the
  // status a pin shows: "Downloading {}" while it runs; the failure's text
  // when the pin or the copy fails (the pin stays recorded after a failed
  // copy); synced when the copy is made; idle when an unpin ended it. Once
  // recorded, the pins lost with a damaged cache are no longer shown.
  Result<PinnedCopy> pin_folder(std::string_view folder_path);
  // Removes the pin and its stored contents that no other pin covers; the
  // pin's offline copy under way stops at its next file and removes again
  // what it stored meanwhile.
  Result<void> unpin_folder(std::string_view path);
  // The offline copy of a folder's tree (sync/offline_copy.hpp), made on
  // the calling thread, pinned or not.
  Result<void> cache_folder(std::string_view folder_path);
  // cache_folder() for a pinned folder, one copy per pin at a time: waits
  // for the pin's copy under way (the sync loop's) to end, then makes its
  // own. Unpinned when the pin is gone by then, or is removed while the
  // copy runs (it then stops at its next file, and what it stored that no
  // other pin covers is removed).
  Result<PinnedCopy> copy_pinned_folder(std::string_view folder_path);
  // Passes of change feed and offline copies with pauses, until stop is
  // requested (flag or token) or the session expires. Blocks its thread.
  void run_sync_loop(std::stop_token stop = {});

  // The operations of the mapped drive (the WebDAV server's backend).
  //
  // Online they ask the service and write what it answers into the cache;
  // offline (after a failed refresh or change sync) reads answer from the
  // cache and changes are refused. Errors, by kind, anywhere in the chain:
  // AuthExpired (the service answered 401; the shell signs out), NotFound
  // (the service answered 404), NotCached (offline, and the cache holds no
  // entry or content for the path), Stale (the service refused an upload
  // because the file changed since `if_match` was read), Http or Timeout
  // (the transport), Io and Sqlite (the local files and the cache),
  // DamagedDatabase (the cache's database is damaged: see status_snapshot()),
  // Json (a reply that did not decode); the service's other refusals are
  // Other with its message. None of these operations changes the online flag except
  // list_folder.

  // Online: the service's entry, stored in the cache. Offline: the cached
  // entry, else NotCached.
  Result<api::DriveNode> stat_path(std::string_view path);
  // As stat_path; a path the service or (offline) the cache does not know
  // is none.
  Result<std::optional<api::DriveNode>> stat_optional(std::string_view path);
  // Online: the service's listing; a failed refresh takes the drive offline
  // and answers the cached children (or the error when there are none),
  // except a 404 (NotFound), which leaves the drive online and is the answer.
  // Offline: the cached children.
  Result<std::vector<api::DriveNode>> list_folder(std::string_view folder_path);
  // list_folder as a listing of views: offline straight from the cache's
  // stored texts, online the records list_folder gives.
  Result<api::NodeListing> list_folder_listing(std::string_view folder_path);
  // The file's content as a LocalCopy that the caller owns: the cache's own
  // file (temporary() false: the caller must not delete it, and it stays
  // until the cache replaces or removes it) or a fresh temporary download
  // that the copy deletes when it goes (in a pinned folder the download is
  // stored in the cache first and the cache's file is answered).
  // Online, one stat of the path on the service chooses the version
  // (sync/read_choice.hpp): stored content whose etag is the service's
  // (one request), else the service's content, downloaded with that stat's
  // entry (two requests); the stored content too when the service gives no
  // answer. A path the service says is gone fails with its NotFound.
  // Offline: stored content, else NotCached. A folder: "path is a
  // directory" (Other).
  Result<LocalCopy> read_file(std::string_view path);
  // read_file, with the etag of the version the copy holds: the etag stored
  // with cached content, or that of the node the download used. Never looked
  // up again afterwards, so a change in between cannot pair a newer etag
  // with older content.
  Result<FileContent> read_file_content(std::string_view path);
  // stat_optional and read_file_content answered from the offline cache
  // alone, without waiting, for callers that must not block (the WebDAV
  // server's workers). None when the answer needs the service or the pins
  // (any stat or read while online; content that is not stored), the store
  // is busy, or a legacy content file would have to be moved first: call
  // the blocking form then.
  // try_read_cached opens the content file (read-only, non-blocking, so a
  // special file cannot stall the caller) in place of looking it up: the
  // copy holds it open (LocalCopy::take_opened).
  std::optional<Result<std::optional<api::DriveNode>>> try_stat_cached(std::string_view path);
  std::optional<Result<FileContent>> try_read_cached(std::string_view path);
  // The changes: refused offline with kReadOnlyOffline (kind Other) before
  // anything is sent; online the service decides, and what it answers is
  // stored in the cache. What a change through the drive put there is what
  // a read gives back, online and offline.
  // upload_file reads `local_file` (the caller keeps owning it) and sends
  // it under `name` (else the file's own name); with replace_path and
  // if_match the service refuses a stale version (Stale). Once the service
  // has it, the uploaded path's stored content (where it has some, or lies
  // under a pin) becomes the bytes sent, with the returned etag, durably;
  // when that fails the stored content is dropped and the upload stands.
  Result<api::DriveNode> upload_file(std::string_view folder_path, const std::filesystem::path& local_file,
                                     std::optional<std::string> name, std::optional<std::string> replace_path,
                                     std::optional<std::string> if_match);
  Result<api::DriveNode> create_folder(std::string_view parent_path, std::string_view name);
  // Removes the entry and, in the cache, everything below it.
  Result<void> delete_path(std::string_view path);
  // Moves `from_path` onto `to_path` (replacing what is there). In the
  // cache both subtrees go and the moved entry is stored; a file moved into
  // a pinned folder takes its stored content along, anywhere else the
  // destination keeps none (CacheStore::record_move()).
  Result<api::DriveNode> move_path(std::string_view from_path, std::string_view to_path);

 private:
  DriveEngine(std::shared_ptr<api::ApiClient> api, std::shared_ptr<cache::CacheStore> cache, EngineOptions options);

  // Writes a node returned by the service under its own path.
  Result<void> store_node(const api::DriveNode& node) const;
  Result<std::optional<api::DriveNode>> cached_node(std::string_view path) const;
  // Downloads a file's content into a new temporary file owned by the
  // returned copy, never more bytes than the entry's size (TooLarge); on
  // failure no temporary file is left.
  Result<LocalCopy> download_to_temp(const api::DriveNode& file) const;
  // The service's content of the file `node` (the read's stat), stored
  // under `path` with the node's etag when a pin covers it.
  Result<FileContent> download_content(std::string_view path, const api::DriveNode& node);
  // After an upload the service accepted: its bytes, in `local_file`, become
  // the stored content of the uploaded path where content is kept (stored
  // already, or pinned), with the service's etag; when that fails the
  // path's stored content is dropped instead.
  Result<void> keep_uploaded(const api::DriveNode& node, const std::filesystem::path& local_file);
  // What an offline copy of this session works with.
  CopySession copy_session();
  // The copy of a pin that `copy` holds, stopped by `stop` or an unpin.
  Result<PinnedCopy> copy_held(const PinCopy& copy, std::string_view folder_path, const std::stop_token& stop);
  // Whether the folder is still pinned (true when the pins cannot be read:
  // the caller has just found it pinned).
  bool still_pinned(std::string_view folder_path) const;
  // The status once a pin's copy has ended: synced when it was made, idle
  // when an unpin ended it, else "{failure_prefix}{message}".
  void show_copy_end(const Result<PinnedCopy>& copied, std::string_view failure_prefix);
  // One pass of the sync loop; true when it was clean.
  bool run_sync_pass(const std::stop_token& stop);

  std::shared_ptr<api::ApiClient> api_;
  std::shared_ptr<cache::CacheStore> cache_;
  std::atomic<bool> online_{true};
  std::atomic<bool> session_expired_{false};
  std::atomic<bool> stop_requested_{false};
  std::shared_ptr<SyncStatus> status_;
  EngineOptions options_;
  // The pins' copies under way and the listing memo (sync/pinned_state.hpp),
  // held apart so that this header needs neither.
  std::unique_ptr<PinnedState> pinned_;
};

// The pause after a pass: 30 s after a clean one, else
// min(120, 5 << min(streak, 5)) seconds for the failure streak.
std::chrono::seconds sync_pause(bool clean, std::uint32_t streak);

}  // namespace drive_core::sync
