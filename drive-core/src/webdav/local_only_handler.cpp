#include "webdav/local_only_handler.hpp"

#include <fmt/format.h>

#include "webdav/file_sender.hpp"
#include "webdav/local_only_requests.hpp"
#include "webdav/local_only_store.hpp"
#include "webdav/method_rules.hpp"
#include "webdav/multistatus.hpp"
#include "webdav/request_head.hpp"
#include "webdav/run_blocking.hpp"

namespace drive_core::webdav {

Answer local_move_answer(const LocalMoveResult& moved) {
  switch (moved.kind) {
    case LocalMoveResult::Kind::Offline: return Answer::offline_read_only();
    case LocalMoveResult::Kind::UploadFailed: return Answer::text(409, "Conflict", moved.error->message());
    default: {
      StatusLine status = moved.status();
      return Answer::empty(static_cast<std::uint16_t>(status.code), status.reason);
    }
  }
}

// Asio allocates and frees a coroutine's frame with its promise's own
// operator new and operator delete, which take the memory from
// std::aligned_alloc and give it back to a per-thread cache or to
// std::free: a matched pair. At -O2, g++ 12 inlines the operator new of this
// function's frame but not its operator delete, then takes the call of a
// class operator delete on memory from aligned_alloc for a mismatch (GCC bug
// 109224, a false positive of coroutine frames with a class operator new).
// Only this function's frame meets it, so only this function goes unwarned.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
asio::awaitable<Result<Answer>> handle_local_only(Method method, std::string_view drive_path, RawRequest& request,
                                                  ServerContext& context) {
  asio::thread_pool& pool = *context.blocking_pool;
  const std::filesystem::path root = context.backend->local_only_root();
  const std::string path(drive_path);
  const std::string_view head = request.head;
  const LockHeaders lock_headers{header_value(head, "If"), header_value(head, "Lock-Token")};

  if (method == Method::Get) {
    // Opened and read in one trip: a file deleted after a separate look-up
    // would otherwise turn a 404 into a failure.
    auto open = [root, path]() -> Result<std::optional<PreparedFile>> {
      DRIVE_TRY_DECLARE(std::optional<int> fd, open_local_only(root, path));
      if (!fd) return std::optional<PreparedFile>{};
      DRIVE_TRY_DECLARE(PreparedFile prepared, prepare_descriptor(*fd, std::nullopt, std::nullopt));
      return std::optional<PreparedFile>(std::move(prepared));
    };
    Result<std::optional<PreparedFile>> opened = co_await run_blocking(pool, open);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    if (!*opened) co_return Answer::empty(404, "Not Found");
    co_return Answer::file(std::move(**opened));
  }
  if (method == Method::Head || method == Method::Propfind) {
    auto stat = [root, path] { return stat_local_only(root, path); };
    std::optional<LocalOnlyFile> file = co_await run_blocking(pool, stat);
    if (!file) co_return Answer::empty(404, "Not Found");
    if (method == Method::Head) {
      co_return Answer(200, "OK", fmt::format("Content-Length: {}", file->size)).with_own_length();
    }
    EntryProps props{.path = path, .is_folder = false, .size = file->size, .modified = file->modified};
    co_return Answer::multistatus(resource_multistatus(propfind_entry(props, context.mount_prefix)));
  }

  if (method == Method::Put || method == Method::Delete || method == Method::Move) {
    // The store is local: offline changes are allowed, only locks refuse; a
    // MOVE, like any other, looks at its source's lock alone.
    std::optional<Answer> refused = write_guard_answer(/*online=*/true, context.locks->may_write(path, lock_headers));
    if (refused) co_return std::move(*refused);
  }
  if (method == Method::Put) {
    std::optional<std::filesystem::path> body;
    if (const SpoolFile* spool = request.body.file()) body = spool->path();
    auto put = [root, path, body] { return put_local_only(root, path, body); };
    Result<bool> created = co_await run_blocking(pool, put);
    if (!created) co_return std::unexpected(std::move(created.error()));
    if (*created) co_return Answer::empty(201, "Created");
    co_return Answer::empty(204, "No Content");
  }
  if (method == Method::Delete) {
    auto remove = [root, path] {
      delete_local_only(root, path);
      return 0;
    };
    co_await run_blocking(pool, remove);
    co_return Answer::empty(204, "No Content");
  }
  if (method == Method::Move) {
    auto backend = context.backend;
    auto move = [backend, root, path, destination = header_value(head, "Destination"), prefix = context.mount_prefix] {
      return move_local_only(*backend, root, path, destination, prefix);
    };
    Result<LocalMoveResult> moved = co_await run_blocking(pool, move);
    if (!moved) co_return std::unexpected(std::move(moved.error()));
    co_return local_move_answer(*moved);
  }
  co_return Answer::empty(403, "Forbidden");
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace drive_core::webdav
