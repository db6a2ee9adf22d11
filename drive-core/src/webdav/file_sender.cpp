/*
 * Opens a local file for a GET answer, plans the answer from the Range value, the file's size and
 * the etag, and reads the first block ahead. prepare_file and prepare_descriptor do this blocking
 * work on the pool. prepare_file_now and prepare_opened_now do the same on a worker, but return
 * none when the file is not regular, the answer exceeds `limit`, or a read would wait. stream_file
 * writes the head together with the first block, then reads the remaining blocks on the pool one
 * at a time, writing each whole before the next read.
 */
#include "webdav/file_sender.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "fs_util.hpp"
#include "webdav/range.hpp"
#include "webdav/run_blocking.hpp"

namespace drive_core::webdav {

Result<PreparedFile> prepare_file(const std::filesystem::path& path, std::optional<std::string_view> etag,
                                  std::optional<std::string_view> range) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::from_errno(errno));
  return prepare_descriptor(fd, etag, range);
}

Result<PreparedFile> prepare_descriptor(int fd, std::optional<std::string_view> etag,
                                        std::optional<std::string_view> range) {
  PreparedFile prepared;
  // The descriptor is wrapped first, so every early return below closes it.
  prepared.file = std::make_shared<const fs_util::Fd>(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(Error::from_errno(errno));
  prepared.plan = plan_file_answer(range, static_cast<std::uint64_t>(info.st_size), etag);
  // A plan without a streamed body (a 416, for one) or an empty range needs no buffer and no read.
  if (!prepared.plan.streamed() || prepared.plan.count == 0) return prepared;
  // Example: a 300-byte range gets a 300-byte buffer; a whole 5 MiB file gets one of 1 MiB, reused
  // for every block.
  prepared.buffer_size = static_cast<std::size_t>(std::min<std::uint64_t>(prepared.plan.count, kFileBlockBytes));
  prepared.buffer = std::make_shared_for_overwrite<char[]>(prepared.buffer_size);
  // A short read leaves first below buffer_size, which stream_file takes as a file that became
  // shorter.
  DRIVE_TRY_ASSIGN(prepared.first,
                   fs_util::read_some_at(fd, prepared.buffer.get(), prepared.buffer_size, prepared.plan.start));
  return prepared;
}

std::optional<Result<PreparedFile>> prepare_file_now(const std::filesystem::path& path,
                                                     std::optional<std::string_view> etag,
                                                     std::optional<std::string_view> range, std::size_t limit) {
  // O_NONBLOCK: a special file in the content folder must not stall a worker.
  fs_util::Fd opened(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  // A failed open is an error, not none, so it is not tried again on the pool.
  if (!opened.valid()) return std::unexpected(Error::from_errno(errno));
  return prepare_opened_now(std::move(opened), etag, range, limit);
}

std::optional<Result<PreparedFile>> prepare_opened_now(fs_util::Fd opened, std::optional<std::string_view> etag,
                                                       std::optional<std::string_view> range, std::size_t limit) {
  const int fd = opened.get();
  PreparedFile prepared;
  prepared.file = std::make_shared<const fs_util::Fd>(std::move(opened));
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(Error::from_errno(errno));
  // Not a regular file: none, and the descriptor closes as `prepared` goes.
  if (!S_ISREG(info.st_mode)) return std::nullopt;
  prepared.plan = plan_file_answer(range, static_cast<std::uint64_t>(info.st_size), etag);
  if (!prepared.plan.streamed() || prepared.plan.count == 0) return prepared;
  // The limit is checked against the planned count, not the file size, so a small range of a large
  // file can still be read here.
  if (prepared.plan.count > limit) return std::nullopt;
  // The buffer holds the whole answer, so one full read makes first equal to count and no pool
  // trip follows.
  prepared.buffer_size = static_cast<std::size_t>(prepared.plan.count);
  prepared.buffer = std::make_shared_for_overwrite<char[]>(prepared.buffer_size);
  struct iovec block {
    prepared.buffer.get(), prepared.buffer_size
  };
  for (;;) {
    // With RWF_NOWAIT the read fails with EAGAIN instead of waiting for data that is not in the
    // page cache.
    ssize_t n = ::preadv2(fd, &block, 1, static_cast<off_t>(prepared.plan.start), RWF_NOWAIT);
    // Short: part of it is not in memory, or the file became shorter; the
    // pool's read tells the two apart.
    if (n >= 0 && static_cast<std::size_t>(n) < prepared.buffer_size) return std::nullopt;
    if (n >= 0) {
      prepared.first = prepared.buffer_size;
      return prepared;
    }
    if (errno == EINTR) continue;
    // EOPNOTSUPP and EINVAL: no non-waiting read here, so the pool does the blocking read instead.
    if (errno == EAGAIN || errno == EOPNOTSUPP || errno == EINVAL) return std::nullopt;
    return std::unexpected(Error::from_errno(errno));
  }
}

asio::awaitable<Result<void>> stream_file(Connection& connection, asio::thread_pool& pool, PreparedFile prepared) {
  const FileAnswerPlan& plan = prepared.plan;
  if (!plan.streamed()) {
    co_return co_await write_response(connection, plan.status, plan.reason, plan.headers, "");
  }

  // The head and the first block go out together.
  const std::string head = stream_head(plan);
  std::string_view first(prepared.buffer.get(), prepared.first);
  // Example: start 100, count 3 MiB, first 1 MiB gives offset 100 + 1 MiB and 2 MiB left.
  std::uint64_t offset = plan.start + prepared.first;
  std::uint64_t left = plan.count - std::min<std::uint64_t>(plan.count, prepared.first);
  const bool ended_early = prepared.first < prepared.buffer_size;  // the file became shorter
  Result<void> written = co_await write_all(connection, head, first);
  // A short first block ends the body right after it, without error.
  if (!written || left == 0 || ended_early) co_return written;

  // The rest, one block per trip to the pool, each written whole before the
  // next read. The buffer is shared with the read so a cancelled task never
  // leaves the pool writing into freed memory.
  std::shared_ptr<char[]> buffer = prepared.buffer;
  std::shared_ptr<const fs_util::Fd> file = prepared.file;
  const std::size_t size = prepared.buffer_size;
  while (left > 0) {
    // The last block asks only for what is left, which may be less than the buffer.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, size));
    auto read = [file, buffer, want, offset] { return fs_util::read_some_at(file->get(), buffer.get(), want, offset); };
    Result<std::size_t> got = co_await run_blocking(pool, read);
    if (!got) co_return std::unexpected(std::move(got.error()));
    // Breaking here returns success with the body shorter than planned.
    if (*got == 0) break;  // the file became shorter: end the body early
    written = co_await write_all(connection, std::string_view(buffer.get(), *got));
    if (!written) co_return written;
    offset += *got;
    left -= *got;
  }
  co_return Result<void>{};
}

}  // namespace drive_core::webdav
