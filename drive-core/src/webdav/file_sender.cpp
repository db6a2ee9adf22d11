#include "webdav/file_sender.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "webdav/range.hpp"
#include "webdav/run_blocking.hpp"

namespace drive_core::webdav {
namespace {

// An open file descriptor, closed on destruction.
class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Reads up to `size` bytes at `offset`; 0 at the end of the file.
Result<std::size_t> read_at(int fd, char* buffer, std::size_t size, std::uint64_t offset) {
  for (;;) {
    ssize_t n = ::pread(fd, buffer, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(Error::from_errno(errno));
  }
}

// The file opened, the answer planned and the first block read, in one trip
// to the blocking pool: for a small file that is the whole of its file work.
struct Start {
  std::shared_ptr<FileHandle> file;
  FileAnswerPlan plan;
  std::shared_ptr<char[]> buffer;  // min(count, kFileBlockBytes) bytes
  std::size_t buffer_size = 0;
  std::size_t first = 0;  // bytes of the first block read
};

Result<Start> start_file(const std::filesystem::path& path, std::optional<std::string> range,
                         std::optional<std::string> etag) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::from_errno(errno));
  Start start;
  start.file = std::make_shared<FileHandle>(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(Error::from_errno(errno));
  start.plan = plan_file_answer(range, static_cast<std::uint64_t>(info.st_size), etag);
  if (!start.plan.streamed() || start.plan.count == 0) return start;
  start.buffer_size = static_cast<std::size_t>(std::min<std::uint64_t>(start.plan.count, kFileBlockBytes));
  start.buffer = std::make_shared_for_overwrite<char[]>(start.buffer_size);
  DRIVE_TRY_ASSIGN(start.first, read_at(fd, start.buffer.get(), start.buffer_size, start.plan.start));
  return start;
}

}  // namespace

asio::awaitable<Result<void>> send_file(Connection& connection, asio::thread_pool& pool,
                                        const std::filesystem::path& file, std::optional<std::string_view> etag,
                                        std::optional<std::string_view> range) {
  auto begin = [file, range = std::optional<std::string>(range), etag = std::optional<std::string>(etag)] {
    return start_file(file, range, etag);
  };
  Result<Start> started = co_await run_blocking(pool, begin);
  if (!started) co_return std::unexpected(std::move(started.error()));
  const FileAnswerPlan& plan = started->plan;
  if (!plan.streamed()) {
    co_return co_await write_response(connection, plan.status, plan.reason, plan.headers, "");
  }

  // A body that fits the first block goes out with the head in one write.
  std::string head = stream_head(plan);
  std::string_view first(started->buffer.get(), started->first);
  std::uint64_t offset = plan.start + started->first;
  std::uint64_t left = plan.count - std::min<std::uint64_t>(plan.count, started->first);
  const bool short_file = started->first < started->buffer_size;  // the file ended early
  Result<void> written;
  if (left == 0 || short_file) {
    head.append(first);
    co_return co_await write_all(connection, head);
  }
  written = co_await write_all(connection, head);
  if (written) written = co_await write_all(connection, first);
  if (!written) co_return written;

  // The rest, one block per trip to the pool, each written whole before the
  // next read. The buffer is shared with the read so a cancelled task never
  // leaves the pool writing into freed memory.
  std::shared_ptr<char[]> buffer = started->buffer;
  const std::size_t size = started->buffer_size;
  auto handle = started->file;
  while (left > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, size));
    auto read = [handle, buffer, want, offset] { return read_at(handle->fd(), buffer.get(), want, offset); };
    Result<std::size_t> got = co_await run_blocking(pool, read);
    if (!got) co_return std::unexpected(std::move(got.error()));
    if (*got == 0) break;  // the file became shorter: end the body early
    written = co_await write_all(connection, std::string_view(buffer.get(), *got));
    if (!written) co_return written;
    offset += *got;
    left -= *got;
  }
  co_return Result<void>{};
}

}  // namespace drive_core::webdav
