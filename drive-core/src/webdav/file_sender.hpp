#pragma once
// Streams a local file as the answer to a GET: 200 with the whole file, 206
// with one byte range, or 416, as the request's "Range" value asks.

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "error.hpp"
#include "fs_util.hpp"
#include "webdav/range.hpp"
#include "webdav/response.hpp"

namespace drive_core::webdav {

// Bytes read from the file per trip to the blocking pool, each written whole
// before the next read.
inline constexpr std::size_t kFileBlockBytes = 1024 * 1024;

// A file opened for an answer, the answer planned and its first block read:
// all of its blocking file work for a small file.
struct PreparedFile {
  // The open file, closed when the last holder (the answer, a read on the
  // pool) lets go.
  std::shared_ptr<const fs_util::Fd> file;
  FileAnswerPlan plan;
  std::shared_ptr<char[]> buffer;  // min(count, kFileBlockBytes) bytes
  std::size_t buffer_size = 0;
  std::size_t first = 0;  // bytes of the first block read
};

// Blocking: run it on the blocking pool. Errors: the file's.
Result<PreparedFile> prepare_file(const std::filesystem::path& file, std::optional<std::string_view> etag,
                                  std::optional<std::string_view> range);

// prepare_file for a worker thread, which must not wait for the disk: a
// small answer whose bytes are in memory already (the page cache) is read
// here. None, with nothing kept open, when the file is not a regular file,
// the answer is longer than `limit` bytes or a read would wait; prepare_file
// on the pool gives the answer then. Errors: as prepare_file.
std::optional<Result<PreparedFile>> prepare_file_now(const std::filesystem::path& file,
                                                     std::optional<std::string_view> etag,
                                                     std::optional<std::string_view> range, std::size_t limit);

// prepare_file_now of a file already open (with O_NONBLOCK). Takes the
// descriptor over: the prepared answer holds it, or it is closed.
std::optional<Result<PreparedFile>> prepare_opened_now(fs_util::Fd opened, std::optional<std::string_view> etag,
                                                       std::optional<std::string_view> range, std::size_t limit);

// Writes the prepared answer, reading the rest of the file block by block
// on the pool. Errors: a read's or a write's (nothing or part written). A
// file that became shorter ends the body early without an error.
asio::awaitable<Result<void>> stream_file(Connection& connection, asio::thread_pool& pool, PreparedFile prepared);

// prepare_file for a file already open; takes over the descriptor, which
// it closes in every case.
Result<PreparedFile> prepare_descriptor(int fd, std::optional<std::string_view> etag,
                                        std::optional<std::string_view> range);

}  // namespace drive_core::webdav
