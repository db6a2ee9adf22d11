#pragma once
// Streams a local file as the answer to a GET: 200 with the whole file, 206
// with one byte range, or 416, as the request's "Range" value asks.

#include <filesystem>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "error.hpp"
#include "webdav/response.hpp"

namespace drive_core::webdav {

// Bytes read from the file per trip to the blocking pool, each written whole
// before the next read.
inline constexpr std::size_t kFileBlockBytes = 1024 * 1024;

// The file must exist until this returns. Errors: the file's (opening,
// length, positioning, reading: nothing or part written) or a write's. A
// file that became shorter ends the body early without an error.
asio::awaitable<Result<void>> send_file(Connection& connection, asio::thread_pool& pool,
                                        const std::filesystem::path& file, std::optional<std::string_view> etag,
                                        std::optional<std::string_view> range);

}  // namespace drive_core::webdav
