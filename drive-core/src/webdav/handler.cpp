// One WebDAV request: target mapping, lock pruning, local-only routing and
// the methods, each turned into one drive operation and one answer.
#include "webdav/handler.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "fs_util.hpp"
#include "log.hpp"
#include "webdav/file_sender.hpp"
#include "webdav/local_only_handler.hpp"
#include "webdav/local_only_names.hpp"
#include "webdav/local_only_requests.hpp"
#include "webdav/local_only_store.hpp"
#include "webdav/method_rules.hpp"
#include "webdav/multistatus.hpp"
#include "webdav/proppatch_scan.hpp"
#include "webdav/request_head.hpp"
#include "webdav/routing.hpp"
#include "webdav/run_blocking.hpp"

namespace drive_core::webdav {
namespace {

constexpr std::string_view kUnavailable = "Drive contents are temporarily unavailable.";

Answer unavailable() { return Answer::text(503, "Service Unavailable", AnswerText::constant(kUnavailable)); }

// A folder's document made as it is written, about this many bytes per
// trip to the pool: a large folder's answer is never held whole. A piece
// ends with the entry that reaches the size, so its buffer has room for
// one more entry of common length beyond it. Small enough that a piece's
// buffer comes from the heap's free lists, not from a mapping that would
// raise glibc's mapping threshold and leave its size behind in the heap of
// every pool thread.
constexpr std::size_t kListingPieceBytes = 64 * 1024;
constexpr std::size_t kListingPieceRoom = kListingPieceBytes + 8 * 1024;

class FolderBody final : public BodyPieces {
 public:
  template <typename... Args>
  explicit FolderBody(Args&&... args) : document_(std::forward<Args>(args)...) {}
  std::uint64_t size() const override { return document_.size(); }
  bool next(std::string& out) override { return document_.append_next(out, kListingPieceBytes); }

 private:
  FolderDocument document_;
};

// Everything one request needs, so each method is a short function.
struct Call {
  RawRequest& request;
  ServerContext& context;
  std::string_view target;  // as in the request line; a view into the request's head
  RequestPath path;
  LockHeaders lock_headers;

  std::optional<std::string> header(std::string_view name) const { return header_value(request.head, name); }
  DriveBackend& drive() const { return *context.backend; }
  asio::thread_pool& pool() const { return *context.blocking_pool; }
  const std::string& prefix() const { return context.mount_prefix; }

  // PUT, MKCOL, DELETE and MOVE: the refusal, or none when the change may go on.
  std::optional<Answer> write_guard() const {
    const bool online = drive().is_online();
    return write_guard_answer(online, online && context.locks->may_write(path.path, lock_headers));
  }
};

// The content with its etag, and the file opened with its first block
// read: a small GET's whole blocking work in one trip to the pool.
struct Fetched {
  Result<sync::FileContent> content;
  Result<PreparedFile> file = std::unexpected(Error("not read"));
};

// Answers up to this long whose bytes are in memory are read on the worker.
constexpr std::size_t kWorkerReadBytes = 64 * 1024;

// The content found without waiting, its file prepared on the worker when
// that does not wait either, else on the pool: one look-up either way.
// Arguments by reference: see run_blocking.hpp on g++ 12 and temporaries.
asio::awaitable<void> prepare_cached(Call& call, Fetched& fetched, const std::optional<std::string>& range) {
  fs_util::Fd opened = fetched.content->copy.take_opened();
  auto now = opened.valid()
                 ? prepare_opened_now(std::move(opened), fetched.content->etag, range, kWorkerReadBytes)
                 : prepare_file_now(fetched.content->copy.path(), fetched.content->etag, range, kWorkerReadBytes);
  if (now) {
    fetched.file = std::move(*now);
    co_return;
  }
  auto prepare = [file = fetched.content->copy.path(), etag = fetched.content->etag, range] {
    return prepare_file(file, etag, range);
  };
  Result<PreparedFile> prepared = co_await run_blocking(call.pool(), prepare);
  fetched.file = std::move(prepared);
}

asio::awaitable<Result<Answer>> do_get(Call& call) {
  const std::string path = call.path.path;
  if (path.empty()) co_return Answer::empty(200, "OK");
  auto backend = call.context.backend;
  const std::optional<std::string> range = call.header("Range");
  std::optional<Fetched> fetched;
  if (std::optional<Result<sync::FileContent>> cached = backend->try_read_file(path)) {
    fetched.emplace(Fetched{std::move(*cached)});
    if (fetched->content) co_await prepare_cached(call, *fetched, range);
  } else {
    auto fetch = [backend, path, range] {
      Fetched fetched{backend->read_file(path)};
      if (!fetched.content) return fetched;
      // The etag of the version read, not a second look-up: a change in
      // between would pair the newer etag with the older body.
      fetched.file = prepare_file(fetched.content->copy.path(), fetched.content->etag, range);
      return fetched;
    };
    Fetched pooled = co_await run_blocking(call.pool(), fetch);
    fetched.emplace(std::move(pooled));
  }
  if (!fetched->content) {
    logger(log_target::kWebdavServer)->debug("GET {}: {}", path, fetched->content.error().message());
    co_return Answer::empty(404, "Not Found");
  }
  if (!fetched->file) co_return std::unexpected(std::move(fetched->file.error()));
  // The file stays open in the answer, so the copy may go here (a temporary
  // download is deleted) while the answer still streams it.
  co_return Answer::file(std::move(*fetched->file));
}

// stat_optional: from the cache at once when it can answer, else on the pool.
asio::awaitable<Result<std::optional<api::DriveNode>>> stat_optional(Call& call, const std::string& path) {
  auto backend = call.context.backend;
  if (auto cached = backend->try_stat_optional(path)) co_return std::move(*cached);
  auto stat = [backend, path] { return backend->stat_optional(path); };
  co_return co_await run_blocking(call.pool(), stat);
}

asio::awaitable<Result<Answer>> do_head(Call& call) {
  const std::string path = call.path.path;
  if (path.empty()) co_return Answer::empty(200, "OK");
  auto backend = call.context.backend;
  std::optional<api::DriveNode> found;
  if (auto cached = backend->try_stat_optional(path)) {
    // Offline: a failed look-up and an unknown path are both not found.
    if (*cached) found = std::move(**cached);
  } else {
    // Every failure is a 404 here.
    auto stat = [backend, path] { return backend->stat_path(path); };
    Result<api::DriveNode> node = co_await run_blocking(call.pool(), stat);
    if (node) found = std::move(*node);
  }
  if (!found) co_return Answer::empty(404, "Not Found");
  co_return head_answer(*found);
}

asio::awaitable<Result<Answer>> do_put(Call& call) {
  if (std::optional<Answer> refused = call.write_guard()) co_return std::move(*refused);
  const RequestPath where = call.path;
  auto backend = call.context.backend;
  auto stat = [backend, path = where.path] { return backend->stat_path(path); };
  Result<api::DriveNode> found = co_await run_blocking(call.pool(), stat);
  std::optional<api::DriveNode> node;
  if (found) node = std::move(*found);

  if (!if_match_allows(call.header("If-Match"), node)) co_return Answer::empty(412, "Precondition Failed");
  const SpoolFile* body = call.request.body.file();
  if (body == nullptr) co_return Answer::empty(400, "Bad Request");

  std::optional<std::string> replace_path = node ? std::optional(where.path) : std::nullopt;
  std::optional<std::string> if_match = node ? node->etag : std::nullopt;
  auto upload = [backend, where, file = body->path(), replace_path, if_match] {
    return backend->upload_file(where.parent, file, where.name, replace_path, if_match);
  };
  Result<api::DriveNode> uploaded = co_await run_blocking(call.pool(), upload);
  if (!uploaded) {
    logger(log_target::kWebdavServer)->error("upload failed for {}: {}", where.path, uploaded.error().message());
    co_return upload_failed_answer(uploaded.error());
  }
  if (node) co_return Answer(204, "No Content", etag_line(uploaded->etag));
  co_return Answer(201, "Created", etag_line(uploaded->etag));
}

asio::awaitable<Result<Answer>> do_mkcol(Call& call) {
  if (std::optional<Answer> refused = call.write_guard()) co_return std::move(*refused);
  const RequestPath where = call.path;
  auto backend = call.context.backend;
  auto mkdir = [backend, where] { return backend->create_folder(where.parent, where.name); };
  Result<api::DriveNode> made = co_await run_blocking(call.pool(), mkdir);
  if (!made) {
    logger(log_target::kWebdavServer)->error("mkdir failed for {}: {}", where.path, made.error().message());
    co_return Answer::text(409, "Conflict", made.error().message());
  }
  co_return Answer::empty(201, "Created");
}

asio::awaitable<Result<Answer>> do_delete(Call& call) {
  if (std::optional<Answer> refused = call.write_guard()) co_return std::move(*refused);
  const std::string path = call.path.path;
  auto backend = call.context.backend;
  auto remove = [backend, path] { return backend->delete_path(path); };
  Result<void> deleted = co_await run_blocking(call.pool(), remove);
  if (!deleted) {
    logger(log_target::kWebdavServer)->error("delete failed for {}: {}", path, deleted.error().message());
    co_return Answer::text(409, "Conflict", deleted.error().message());
  }
  co_return Answer::empty(204, "No Content");
}

asio::awaitable<Result<Answer>> do_move(Call& call) {
  if (std::optional<Answer> refused = call.write_guard()) co_return std::move(*refused);
  Result<MovePlan> plan = plan_move(call.header("Destination"), call.header("Overwrite"), call.prefix());
  if (!plan) co_return std::unexpected(std::move(plan.error()));
  if (plan->refused) co_return std::move(*plan->refused);
  // Only the source's lock counts. Locks stay with their path, and a locked
  // document is saved by renaming it aside with its token and then moving a
  // temporary file onto its name without one: a lock on the destination
  // must not refuse that second move.

  auto backend = call.context.backend;
  const std::string from = call.path.path;
  const std::string to = plan->destination.path;
  if (plan->keep_existing) {
    auto stat_destination = [backend, to] { return backend->stat_path(to); };
    Result<api::DriveNode> existing = co_await run_blocking(call.pool(), stat_destination);
    if (std::optional<Answer> refused = overwrite_answer(*plan, existing.has_value())) co_return std::move(*refused);
  }
  auto move = [backend, from, to] { return backend->move_path(from, to); };
  Result<api::DriveNode> moved = co_await run_blocking(call.pool(), move);
  if (!moved) {
    logger(log_target::kWebdavServer)->error("move failed from {} to {}: {}", from, to, moved.error().message());
    co_return Answer::text(409, "Conflict", moved.error().message());
  }
  co_return Answer::empty(201, "Created");
}

Answer do_lock(Call& call) {
  LockResult result = call.context.locks->lock(call.path.path, call.lock_headers);
  if (result.kind == LockResult::Kind::Full) {
    logger(log_target::kWebdavServer)->debug("LOCK refused for {}: the lock table is full", call.path.path);
  }
  if (result.kind == LockResult::Kind::Locked || result.kind == LockResult::Kind::Full) {
    const StatusLine status = result.status();
    return Answer::empty(static_cast<std::uint16_t>(status.code), status.reason);
  }
  return Answer(200, "OK", lock_response_headers(result.token), lock_discovery_body(call.target, result.token));
}

Answer do_unlock(Call& call) {
  StatusLine status = unlock_status(call.context.locks->unlock(call.path.path, call.header("Lock-Token")));
  return Answer::empty(static_cast<std::uint16_t>(status.code), status.reason);
}

asio::awaitable<Result<Answer>> do_propfind(Call& call) {
  auto log = [] { return logger(log_target::kWebdavServer); };  // fetched only to log
  auto backend = call.context.backend;
  const std::string path = call.path.path;
  if (!path.empty()) {
    Result<std::optional<api::DriveNode>> found = co_await stat_optional(call, path);
    if (!found) {
      log()->warn("PROPFIND stat failed for {}: {}", path, found.error().message());
      co_return unavailable();
    }
    if (!found->has_value()) co_return Answer::empty(404, "Not Found");
    const api::DriveNode& node = **found;
    if (!node.is_folder()) {
      EntryProps props = node_props(node);
      props.path = path;  // the href follows the request
      co_return Answer::multistatus(resource_multistatus(propfind_entry(props, call.prefix())));
    }
  }
  if (!lists_children(call.header("Depth"))) co_return Answer::multistatus(folder_multistatus(path, {}, call.prefix()));

  // The listing, the local-only files and the document in one trip to the
  // pool: a large folder's answer is rendered off the worker.
  // The first piece is made there too: most folders' documents are one.
  auto list = [backend, path, prefix = call.prefix()]() -> Result<PiecedBody> {
    DRIVE_TRY_DECLARE(api::NodeListing children, backend->list_folder_listing(path));
    children.drop_if([](const api::NodeView& child) { return is_local_only_name(child.name); });
    std::string local = local_only_entries(path, list_local_only(backend->local_only_root(), path), prefix);
    PiecedBody body;
    body.source = std::make_shared<FolderBody>(path, std::move(children), prefix, std::move(local));
    body.first.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(body.source->size(), kListingPieceRoom)));
    body.more = body.source->next(body.first);
    return body;
  };
  Result<PiecedBody> document = co_await run_blocking(call.pool(), list);
  if (!document) {
    // Gone between the stat and the listing.
    if (document.error().has(ErrorKind::NotFound)) co_return Answer::empty(404, "Not Found");
    log()->warn("PROPFIND failed for {}: {}", path, document.error().message());
    co_return unavailable();
  }
  co_return Answer::multistatus(std::move(*document));
}

// A large body was spooled: it is scanned from its file in blocks, so only
// what it names is held, never the body.
Result<ProppatchNames> scan_spooled_proppatch(const std::filesystem::path& file) {
  fs_util::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(Error::from_errno(errno));
  ProppatchScanner scanner;
  auto buffer = std::make_unique_for_overwrite<char[]>(kReadBytes);
  for (;;) {
    DRIVE_TRY_DECLARE(std::size_t n, fs_util::read_some(fd.get(), buffer.get(), kReadBytes));
    if (n == 0) break;
    scanner.feed(std::string_view(buffer.get(), n));
  }
  return scanner.finish();
}

asio::awaitable<Result<Answer>> do_proppatch(Call& call) {
  if (const SpoolFile* spool = call.request.body.file()) {
    auto scan = [file = spool->path()] { return scan_spooled_proppatch(file); };
    Result<ProppatchNames> names = co_await run_blocking(call.pool(), scan);
    if (!names) co_return std::unexpected(std::move(names.error()));
    co_return Answer::multistatus(proppatch_multistatus(call.path.path, *names, call.prefix()));
  }
  const std::string* bytes = call.request.body.bytes();
  co_return Answer::multistatus(proppatch_multistatus(
      call.path.path, bytes != nullptr ? std::string_view(*bytes) : std::string_view(), call.prefix()));
}

}  // namespace

asio::awaitable<Result<Answer>> handle_request(RawRequest& request, ServerContext& context) {
  const std::string_view head = request.head;
  if (head.empty()) co_return std::unexpected(Error("empty request"));
  const RequestLine line = parse_request_line(head);
  const Method method = method_named(line.method);
  Route route = route_request(method, line.target, context.mount_prefix, context.folders_above_mount);
  if (route.kind == Route::Kind::Answered) co_return std::move(*route.answer);

  context.locks->prune_expired();
  if (route.kind == Route::Kind::LocalOnly) {
    co_return co_await handle_local_only(method, route.path.path, request, context);
  }
  Call call{request, context, line.target, std::move(route.path),
            LockHeaders{header_value(head, "If"), header_value(head, "Lock-Token")}};
  switch (method) {
    case Method::Get: co_return co_await do_get(call);
    case Method::Head: co_return co_await do_head(call);
    case Method::Put: co_return co_await do_put(call);
    case Method::Mkcol: co_return co_await do_mkcol(call);
    case Method::Delete: co_return co_await do_delete(call);
    case Method::Move: co_return co_await do_move(call);
    case Method::Lock: co_return do_lock(call);
    case Method::Unlock: co_return do_unlock(call);
    case Method::Propfind: co_return co_await do_propfind(call);
    case Method::Proppatch: co_return co_await do_proppatch(call);
    case Method::Options:
    case Method::Other: break;  // answered by the route
  }
  co_return Answer::empty(405, "Method Not Allowed");
}

}  // namespace drive_core::webdav
