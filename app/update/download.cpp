/*
 * Downloads a release package into a fresh owned temporary file: old downloads are swept, a
 * uniquely named file is created, and the HTTP client streams the reply into a PackageSink that
 * writes each piece, enforces the size bound and reports progress. After the transfer, the status
 * and the sink's too-large flag decide between returning the file and an error; on an error the
 * file holder goes with it.
 */
#include "update/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "api/download_bound.hpp"
#include "crypto.hpp"
#include "fs_util.hpp"

namespace corvane::update {
namespace {

using drive_core::Error;
using drive_core::fail;
using drive_core::Result;
using drive_core::fs_util::OwnedTempFile;

// Writes each piece of a 2xx reply to the file and reports it, never more
// than the bound in all.
class PackageSink : public drive_core::http::ReplySink {
 public:
  PackageSink(int fd, std::uint64_t max_bytes, const PieceFn& on_piece)
      : fd_(fd), bound_(drive_core::api::DownloadBound::for_package(max_bytes)), on_piece_(on_piece) {}

  // A head without a length is handled as one of unknown length, so the bound can act only on the
  // bytes as they arrive.
  bool on_head(int status) override { return on_reply_head(status, std::nullopt); }
  bool on_reply_head(int status, std::optional<std::uint64_t> content_length) override {
    // Recorded before the status check; each progress call passes it on as the total.
    total_ = content_length;
    if (status < 200 || status >= 300) return false;
    announced_too_large_ = bound_.refuses(content_length);
    return !announced_too_large_;
  }

  std::expected<void, Error> on_body(std::string_view piece) override {
    // Checked before writing, so a piece that would take the file past the bound is not written at
    // all and the transfer ends with the bound's error.
    if (bound_.passed_by(written_, piece.size())) return std::unexpected(bound_.error());
    auto wrote = drive_core::fs_util::write_all(fd_, piece);
    if (!wrote) return std::unexpected(std::move(wrote.error()).context("write the downloaded package"));
    written_ += piece.size();
    if (on_piece_) on_piece_(piece.size(), total_);
    return {};
  }

  bool announced_too_large() const { return announced_too_large_; }
  Error too_large_error() const { return bound_.error(); }

 private:
  int fd_;
  drive_core::api::DownloadBound bound_;
  // Held by reference: the sink is local to download_package, whose caller keeps `on_piece` alive
  // for the whole call.
  const PieceFn& on_piece_;
  std::optional<std::uint64_t> total_;
  std::uint64_t written_ = 0;
  bool announced_too_large_ = false;
};

}  // namespace

bool is_download_name(std::string_view name) {
  constexpr std::string_view kPrefix = "corvane-drive-update-";
  if (!name.starts_with(kPrefix) || name.size() != kPrefix.size() + 32) return false;
  return std::all_of(name.begin() + kPrefix.size(), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<OwnedTempFile> download_package(const drive_core::http::Client& client, std::string_view url,
                                       const std::filesystem::path& temp_dir, std::uint64_t max_bytes,
                                       const PieceFn& on_piece) {
  // The sweep runs before the new file exists, so it cannot remove this call's own download.
  drive_core::fs_util::remove_orphans(temp_dir, is_download_name);
  const std::filesystem::path path = temp_dir / ("corvane-drive-update-" + drive_core::uuid_v4_simple());
  DRIVE_TRY_DECLARE(auto file, drive_core::with_context(OwnedTempFile::create(path, /*readable=*/true),
                                                        "create the download file " + path.string()));

  drive_core::http::Request request;
  request.url = std::string(url);
  request.limit = drive_core::http::TimeLimit::Stall;
  request.follow_redirects = true;
  PackageSink sink(file.fd(), max_bytes, on_piece);
  DRIVE_TRY_DECLARE(auto status, client.send(request, sink));
  if (status < 200 || status >= 300) return fail("the package download answered HTTP {}", status);
  // A reply refused at its head for an announced length over the bound can still carry a 2xx
  // status, so the sink's flag turns it into the bound's error instead of answering an empty file.
  if (sink.announced_too_large()) return fail(sink.too_large_error());
  return file;
}

}  // namespace corvane::update
