// One WebDAV request: target mapping, lock pruning, junk routing and the
// methods, each turned into one drive operation and one answer.
#include "webdav/handler.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "fs_util.hpp"
#include "log.hpp"
#include "text.hpp"
#include "webdav/file_sender.hpp"
#include "webdav/local_only_handler.hpp"
#include "webdav/local_only_names.hpp"
#include "webdav/local_only_requests.hpp"
#include "webdav/local_only_store.hpp"
#include "webdav/multistatus.hpp"
#include "webdav/paths.hpp"
#include "webdav/proppatch_scan.hpp"
#include "webdav/request_head.hpp"
#include "webdav/run_blocking.hpp"

namespace drive_core::webdav {
namespace {

constexpr std::string_view kCapabilities =
    "DAV: 1, 2\r\n"
    "MS-Author-Via: DAV\r\n"
    "Allow: GET, HEAD, PUT, DELETE, MKCOL, PROPFIND, MOVE, LOCK, UNLOCK, OPTIONS\r\n"
    "Public: GET, HEAD, PUT, DELETE, MKCOL, PROPFIND, MOVE, LOCK, UNLOCK, OPTIONS";
constexpr std::string_view kUnavailable = "Drive contents are temporarily unavailable.";
constexpr std::string_view kMultistatusHeader = "Content-Type: application/xml; charset=utf-8";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// The words of the request line: method ("GET" when none) and target ("/"
// when none).
std::pair<std::string, std::string> method_and_target(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size() && words.size() < 2) {
    while (i < line.size() && is_space(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return {words.size() > 0 ? std::string(words[0]) : "GET", words.size() > 1 ? std::string(words[1]) : "/"};
}

std::string etag_line(const std::optional<std::string>& etag) {
  return etag ? fmt::format("ETag: \"{}\"", *etag) : std::string();
}

// Everything one request needs, so each method is a short function.
struct Call {
  Connection& connection;
  RawRequest& request;
  ServerContext& context;
  std::string target;  // as in the request line
  RequestPath path;
  LockHeaders lock_headers;

  std::optional<std::string> header(std::string_view name) const { return header_value(request.head, name); }
  DriveBackend& drive() const { return *context.backend; }
  asio::thread_pool& pool() const { return *context.blocking_pool; }
  const std::string& prefix() const { return context.mount_prefix; }

  asio::awaitable<Result<void>> empty(std::uint16_t status, std::string_view reason) {
    co_return co_await write_response(connection, status, reason, "", "");
  }
  asio::awaitable<Result<void>> multistatus(std::string_view document) {
    co_return co_await write_response(connection, 207, "Multi-Status", kMultistatusHeader, document);
  }
};

// PUT, MKCOL, DELETE and MOVE: refused offline and under a foreign lock.
// Returns the refusal's write, or none when the change may go on.
asio::awaitable<std::optional<Result<void>>> write_guard(Call& call) {
  if (!call.drive().is_online()) co_return co_await send_offline_read_only(call.connection);
  if (!call.context.locks->may_write(call.path.path, call.lock_headers)) co_return co_await call.empty(423, "Locked");
  co_return std::nullopt;
}

// The content with its etag, and the file opened with its first block
// read: a small GET's whole blocking work in one trip to the pool.
struct Fetched {
  Result<FileContent> content;
  Result<PreparedFile> file = std::unexpected(Error("not read"));
};

// Answers up to this long whose bytes are in memory are read on the worker.
constexpr std::size_t kWorkerReadBytes = 64 * 1024;

// The content found without waiting, its file prepared on the worker when
// that does not wait either, else on the pool: one look-up either way.
// Arguments by reference: see run_blocking.hpp on g++ 12 and temporaries.
asio::awaitable<void> prepare_cached(Call& call, Fetched& fetched, const std::optional<std::string>& range) {
  auto now = prepare_file_now(fetched.content->copy.path(), fetched.content->etag, range, kWorkerReadBytes);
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

asio::awaitable<Result<void>> do_get(Call& call) {
  const std::string path = call.path.path;
  if (path.empty()) co_return co_await call.empty(200, "OK");
  auto backend = call.context.backend;
  const std::optional<std::string> range = call.header("Range");
  std::optional<Fetched> fetched;
  if (std::optional<Result<FileContent>> cached = backend->try_read_file(path)) {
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
    co_return co_await call.empty(404, "Not Found");
  }
  if (!fetched->file) co_return std::unexpected(std::move(fetched->file.error()));
  co_return co_await stream_file(call.connection, call.pool(), std::move(*fetched->file));
}  // the copy goes here: a temporary download is deleted

// stat_optional: from the cache at once when it can answer, else on the pool.
asio::awaitable<Result<std::optional<api::DriveNode>>> stat_optional(Call& call, const std::string& path) {
  auto backend = call.context.backend;
  if (auto cached = backend->try_stat_optional(path)) co_return std::move(*cached);
  auto stat = [backend, path] { return backend->stat_optional(path); };
  co_return co_await run_blocking(call.pool(), stat);
}

asio::awaitable<Result<void>> do_head(Call& call) {
  const std::string path = call.path.path;
  if (path.empty()) co_return co_await call.empty(200, "OK");
  auto backend = call.context.backend;
  std::optional<api::DriveNode> found;
  if (auto cached = backend->try_stat_optional(path)) {
    // Offline: a failed look-up and an unknown path are both not found.
    if (*cached) found = std::move(**cached);
  } else {
    auto stat = [backend, path] { return backend->stat_path(path); };
    Result<api::DriveNode> node = co_await run_blocking(call.pool(), stat);
    if (node) found = std::move(*node);
  }
  if (!found) co_return co_await call.empty(404, "Not Found");
  const api::DriveNode& node = *found;
  std::string headers = fmt::format("Content-Length: {}", node.size.value_or(0) < 0 ? 0 : node.size.value_or(0));
  if (node.etag) headers += "\r\n" + etag_line(node.etag);
  co_return co_await write_response(call.connection, 200, "OK", headers, "", /*own_length=*/true);
}

asio::awaitable<Result<void>> do_put(Call& call) {
  std::optional<Result<void>> refused = co_await write_guard(call);
  if (refused) co_return std::move(*refused);
  const RequestPath where = call.path;
  auto backend = call.context.backend;
  auto stat = [backend, path = where.path] { return backend->stat_path(path); };
  Result<api::DriveNode> found =
      co_await run_blocking(call.pool(), stat);
  std::optional<api::DriveNode> node;
  if (found) node = std::move(*found);

  if (auto wanted = call.header("If-Match")) {
    std::string_view value = *wanted;
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    bool ok = value == "*" ? node.has_value() : (node && node->etag && *node->etag == value);
    if (!ok) co_return co_await call.empty(412, "Precondition Failed");
  }
  const SpoolFile* body = call.request.body.file();
  if (body == nullptr) co_return co_await call.empty(400, "Bad Request");

  std::optional<std::string> replace_path = node ? std::optional(where.path) : std::nullopt;
  std::optional<std::string> if_match = node ? node->etag : std::nullopt;
  auto upload = [backend, where, file = body->path(), replace_path, if_match] {
        return backend->upload_file(where.parent, file, where.name, replace_path, if_match);
      };
  Result<api::DriveNode> uploaded = co_await run_blocking(call.pool(), upload);
  if (!uploaded) {
    const std::string& message = uploaded.error().message();
    logger(log_target::kWebdavServer)->error("upload failed for {}: {}", where.path, message);
    if (uploaded.error().has(ErrorKind::Stale)) {
      co_return co_await send_text(call.connection, 412, "Precondition Failed", message);
    }
    co_return co_await send_text(call.connection, 409, "Conflict", message);
  }
  const std::string headers = etag_line(uploaded->etag);
  if (node) co_return co_await write_response(call.connection, 204, "No Content", headers, "");
  co_return co_await write_response(call.connection, 201, "Created", headers, "");
}

asio::awaitable<Result<void>> do_mkcol(Call& call) {
  std::optional<Result<void>> refused = co_await write_guard(call);
  if (refused) co_return std::move(*refused);
  const RequestPath where = call.path;
  auto backend = call.context.backend;
  auto mkdir = [backend, where] { return backend->create_folder(where.parent, where.name); };
  Result<api::DriveNode> made = co_await run_blocking(call.pool(), mkdir);
  if (!made) {
    logger(log_target::kWebdavServer)->error("mkdir failed for {}: {}", where.path, made.error().message());
    co_return co_await send_text(call.connection, 409, "Conflict", made.error().message());
  }
  co_return co_await call.empty(201, "Created");
}

asio::awaitable<Result<void>> do_delete(Call& call) {
  std::optional<Result<void>> refused = co_await write_guard(call);
  if (refused) co_return std::move(*refused);
  const std::string path = call.path.path;
  auto backend = call.context.backend;
  auto remove = [backend, path] { return backend->delete_path(path); };
  Result<void> deleted = co_await run_blocking(call.pool(), remove);
  if (!deleted) {
    logger(log_target::kWebdavServer)->error("delete failed for {}: {}", path, deleted.error().message());
    co_return co_await send_text(call.connection, 409, "Conflict", deleted.error().message());
  }
  co_return co_await call.empty(204, "No Content");
}

asio::awaitable<Result<void>> do_move(Call& call) {
  std::optional<Result<void>> refused = co_await write_guard(call);
  if (refused) co_return std::move(*refused);
  std::optional<std::string> destination_header = call.header("Destination");
  if (!destination_header) co_return std::unexpected(Error("MOVE missing Destination header"));
  std::optional<RequestPath> destination = resolve_request_path(*destination_header, call.prefix());
  if (!destination) co_return co_await call.empty(403, "Forbidden");
  if (destination->path.empty()) co_return co_await call.empty(400, "Bad Request");
  if (is_local_only_name(destination->name)) co_return co_await call.empty(403, "Forbidden");

  auto backend = call.context.backend;
  const std::string from = call.path.path;
  const std::string to = destination->path;
  std::optional<std::string> overwrite = call.header("Overwrite");
  if (overwrite == "F" || overwrite == "f") {
    auto stat_destination = [backend, to] { return backend->stat_path(to); };
    Result<api::DriveNode> existing = co_await run_blocking(call.pool(), stat_destination);
    if (existing) co_return co_await call.empty(412, "Precondition Failed");
  }
  auto move = [backend, from, to] { return backend->move_path(from, to); };
  Result<api::DriveNode> moved = co_await run_blocking(call.pool(), move);
  if (!moved) {
    logger(log_target::kWebdavServer)->error("move failed from {} to {}: {}", from, to, moved.error().message());
    co_return co_await send_text(call.connection, 409, "Conflict", moved.error().message());
  }
  co_return co_await call.empty(201, "Created");
}

asio::awaitable<Result<void>> do_lock(Call& call) {
  LockResult result = call.context.locks->lock(call.path.path, call.lock_headers);
  if (result.kind == LockResult::Kind::Locked) co_return co_await call.empty(423, "Locked");
  co_return co_await write_response(call.connection, 200, "OK", lock_response_headers(result.token),
                                    lock_discovery_body(call.target, result.token));
}

asio::awaitable<Result<void>> do_unlock(Call& call) {
  StatusLine status = unlock_status(call.context.locks->unlock(call.path.path, call.header("Lock-Token")));
  co_return co_await call.empty(static_cast<std::uint16_t>(status.code), status.reason);
}

asio::awaitable<Result<void>> do_propfind(Call& call) {
  auto log = [] { return logger(log_target::kWebdavServer); };  // fetched only to log
  auto backend = call.context.backend;
  const std::string path = call.path.path;
  if (!path.empty()) {
    Result<std::optional<api::DriveNode>> found = co_await stat_optional(call, path);
    if (!found) {
      log()->warn("PROPFIND stat failed for {}: {}", path, found.error().message());
      co_return co_await send_text(call.connection, 503, "Service Unavailable", kUnavailable);
    }
    if (!found->has_value()) co_return co_await call.empty(404, "Not Found");
    const api::DriveNode& node = **found;
    if (!node.is_folder()) {
      EntryProps props = node_props(node);
      props.path = path;  // the href follows the request
      co_return co_await call.multistatus(resource_multistatus(propfind_entry(props, call.prefix())));
    }
  }
  const std::string depth = call.header("Depth").value_or("1");
  if (trim_white_space(depth) == "0") co_return co_await call.multistatus(folder_multistatus(path, {}, call.prefix()));

  // The listing and the local-only files in one trip to the pool.
  struct Listing {
    Result<std::vector<api::DriveNode>> children;
    std::vector<LocalOnlyEntry> local;
  };
  auto list = [backend, path] {
    Listing listing{backend->list_folder(path), {}};
    if (listing.children) listing.local = list_local_only(backend->local_only_root(), path);
    return listing;
  };
  Listing listing = co_await run_blocking(call.pool(), list);
  if (!listing.children) {
    // Gone between the stat and the listing.
    if (listing.children.error().has(ErrorKind::NotFound)) co_return co_await call.empty(404, "Not Found");
    log()->warn("PROPFIND failed for {}: {}", path, listing.children.error().message());
    co_return co_await send_text(call.connection, 503, "Service Unavailable", kUnavailable);
  }
  std::vector<api::DriveNode> children = without_local_only_names(std::move(*listing.children));
  co_return co_await call.multistatus(
      folder_multistatus(path, children, call.prefix(), local_only_entries(path, listing.local, call.prefix())));
}

// A large body was spooled: it is scanned from its file in blocks, so only
// what it names is held, never the body.
Result<ProppatchNames> scan_spooled_proppatch(const std::filesystem::path& file) {
  fs_util::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(Error::from_errno(errno));
  ProppatchScanner scanner;
  auto buffer = std::make_unique_for_overwrite<char[]>(kReadBytes);
  for (;;) {
    std::size_t n;
    DRIVE_TRY_ASSIGN(n, fs_util::read_some(fd.get(), buffer.get(), kReadBytes));
    if (n == 0) break;
    scanner.feed(std::string_view(buffer.get(), n));
  }
  return scanner.finish();
}

asio::awaitable<Result<void>> do_proppatch(Call& call) {
  if (const SpoolFile* spool = call.request.body.file()) {
    auto scan = [file = spool->path()] { return scan_spooled_proppatch(file); };
    Result<ProppatchNames> names = co_await run_blocking(call.pool(), scan);
    if (!names) co_return std::unexpected(std::move(names.error()));
    co_return co_await call.multistatus(proppatch_multistatus(call.path.path, *names, call.prefix()));
  }
  const std::string* bytes = call.request.body.bytes();
  co_return co_await call.multistatus(
      proppatch_multistatus(call.path.path, bytes != nullptr ? std::string_view(*bytes) : std::string_view(), call.prefix()));
}

}  // namespace

asio::awaitable<Result<void>> handle_request(Connection& connection, RawRequest& request, ServerContext& context) {
  const std::string_view head = request.head;
  if (head.empty()) co_return std::unexpected(Error("empty request"));
  const std::string_view request_line = head.substr(0, head.find("\r\n"));
  auto [method, target] = method_and_target(request_line);
  if (tracing()) write_trace(request_trace_line(head));

  if (method == "OPTIONS") co_return co_await write_response(connection, 200, "OK", kCapabilities, "");

  std::optional<RequestPath> path = resolve_request_path(target, context.mount_prefix);
  if (!path) {
    if (method == "PROPFIND" && is_mount_ancestor(target, context.mount_prefix)) {
      co_return co_await write_response(connection, 207, "Multi-Status", kMultistatusHeader,
                                        server_root_multistatus(target));
    }
    co_return co_await write_response(connection, 404, "Not Found", "", "");
  }

  Call call{connection, request, context, target, std::move(*path),
            LockHeaders{header_value(head, "If"), header_value(head, "Lock-Token")}};
  context.locks->prune_expired();

  if (is_local_only_name(call.path.name) && method != "LOCK" && method != "UNLOCK") {
    co_return co_await handle_local_only(connection, method, call.path.path, request, context);
  }
  if (method == "GET") co_return co_await do_get(call);
  if (method == "HEAD") co_return co_await do_head(call);
  if (method == "PUT") co_return co_await do_put(call);
  if (method == "MKCOL") co_return co_await do_mkcol(call);
  if (method == "DELETE") co_return co_await do_delete(call);
  if (method == "MOVE") co_return co_await do_move(call);
  if (method == "LOCK") co_return co_await do_lock(call);
  if (method == "UNLOCK") co_return co_await do_unlock(call);
  if (method == "PROPFIND") co_return co_await do_propfind(call);
  if (method == "PROPPATCH") co_return co_await do_proppatch(call);
  co_return co_await write_response(connection, 405, "Method Not Allowed", "", "");
}

}  // namespace drive_core::webdav
