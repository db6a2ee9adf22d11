#pragma once
// Downloading a release package to an owned temporary file, with a call per
// received piece. Blocking; call from a thread that may block.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "api/http_client.hpp"
#include "error.hpp"
#include "fs_util.hpp"

namespace corvane::update {

// Called after each received piece is on disk: its length in bytes and the
// length the reply announced (none when its Content-Length is missing or not
// a number).
using PieceFn = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;

// True for the name of a package download: "corvane-drive-update-" and 32
// lower-case hex digits.
bool is_download_name(std::string_view name);

// GETs `url` (redirects followed, to https only) into a new temporary file
// "corvane-drive-update-{uuid}" in `temp_dir`, read and write, calling
// `on_piece` per piece. First it sweeps the downloads a killed process left
// in `temp_dir` (fs_util::remove_orphans spares one another process is
// still using).
// The transfer fails when no byte moves for the client's stall time-out.
// The file never holds more than `max_bytes`
// (api::DownloadBound::for_package(): a reply that announces more is
// refused before a byte is written, one that sends more ends there).
// Errors: the client's (kinds Http, Timeout), "the package download answered
// HTTP {}" for a status outside 2xx, kind TooLarge "the package is larger
// than {} bytes", kind Io for the file. On failure the file is already gone;
// on success the holder deletes it when it goes.
drive_core::Result<drive_core::fs_util::OwnedTempFile> download_package(const drive_core::http::Client& client,
                                                                        std::string_view url,
                                                                        const std::filesystem::path& temp_dir,
                                                                        std::uint64_t max_bytes,
                                                                        const PieceFn& on_piece);

}  // namespace corvane::update
