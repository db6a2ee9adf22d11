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

struct Opened {
  std::shared_ptr<FileHandle> file;
  std::uint64_t length = 0;
};

Result<Opened> open_for_reading(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::from_errno(errno));
  auto handle = std::make_shared<FileHandle>(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(Error::from_errno(errno));
  return Opened{handle, static_cast<std::uint64_t>(info.st_size)};
}

// Reads up to `size` bytes at `offset`; 0 at the end of the file.
Result<std::size_t> read_at(int fd, char* buffer, std::size_t size, std::uint64_t offset) {
  for (;;) {
    ssize_t n = ::pread(fd, buffer, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(Error::from_errno(errno));
  }
}

}  // namespace

asio::awaitable<Result<void>> send_file(Connection& connection, asio::thread_pool& pool,
                                        const std::filesystem::path& file, std::optional<std::string_view> etag,
                                        std::optional<std::string_view> range) {
  auto open = [file] { return open_for_reading(file); };
  Result<Opened> opened = co_await run_blocking(pool, open);
  if (!opened) co_return std::unexpected(std::move(opened.error()));

  FileAnswerPlan plan = plan_file_answer(range, opened->length, etag);
  if (!plan.streamed()) {
    co_return co_await write_response(connection, plan.status, plan.reason, plan.headers, "");
  }
  Result<void> written = co_await write_all(connection, stream_head(plan));
  if (!written) co_return written;

  // The buffer lives on the heap so a cancelled task never leaves the pool
  // writing into a dead frame: the read holds its own reference.
  auto buffer = std::make_shared<std::vector<char>>(kFileBlockBytes);
  std::uint64_t offset = plan.start;
  std::uint64_t left = plan.count;
  while (left > 0) {
    std::size_t want = left < buffer->size() ? static_cast<std::size_t>(left) : buffer->size();
    auto read = [file = opened->file, buffer, want, offset] { return read_at(file->fd(), buffer->data(), want, offset); };
    Result<std::size_t> got = co_await run_blocking(pool, read);
    if (!got) co_return std::unexpected(std::move(got.error()));
    if (*got == 0) break;  // the file became shorter: end the body early
    written = co_await write_all(connection, std::string_view(buffer->data(), *got));
    if (!written) co_return written;
    offset += *got;
    left -= *got;
  }
  co_return Result<void>{};
}

}  // namespace drive_core::webdav
