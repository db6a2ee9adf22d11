#include "update/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "crypto.hpp"
#include "fs_util.hpp"

namespace corvane::update {
namespace {

using drive_core::Error;
using drive_core::Result;
using drive_core::fail;

// Writes each piece of a 2xx reply to the file and reports it.
class PackageSink : public drive_core::http::ReplySink {
 public:
  PackageSink(int fd, const PieceFn& on_piece) : fd_(fd), on_piece_(on_piece) {}

  bool on_head(int status) override { return on_reply_head(status, std::nullopt); }
  bool on_reply_head(int status, std::optional<std::uint64_t> content_length) override {
    total_ = content_length;
    return status >= 200 && status < 300;
  }

  std::expected<void, Error> on_body(std::string_view piece) override {
    auto wrote = drive_core::fs_util::write_all(fd_, piece);
    if (!wrote) return std::unexpected(std::move(wrote.error()).context("write the downloaded package"));
    if (on_piece_) on_piece_(piece.size(), total_);
    return {};
  }

 private:
  int fd_;
  const PieceFn& on_piece_;
  std::optional<std::uint64_t> total_;
};

}  // namespace

Result<OwnedTempFile> OwnedTempFile::create(const std::filesystem::path& dir, std::string_view prefix) {
  std::filesystem::path path = dir / (std::string(prefix) + drive_core::uuid_v4_simple());
  drive_core::fs_util::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    return fail(Error::from_errno(errno).context("create the download file " + path.string()));
  }
  return OwnedTempFile(std::move(fd), std::move(path));
}

void OwnedTempFile::remove() noexcept {
  if (!fd_.valid()) return;
  (void)fd_.close();
  ::unlink(path_.c_str());
}

OwnedTempFile::~OwnedTempFile() { remove(); }

OwnedTempFile& OwnedTempFile::operator=(OwnedTempFile&& other) noexcept {
  if (this != &other) {
    remove();
    fd_ = std::move(other.fd_);
    path_ = std::move(other.path_);
  }
  return *this;
}

Result<OwnedTempFile> download_package(const drive_core::http::Client& client, std::string_view url,
                                       const std::filesystem::path& temp_dir, const PieceFn& on_piece) {
  auto file = OwnedTempFile::create(temp_dir, "corvane-drive-update-");
  if (!file) return fail(std::move(file.error()));

  drive_core::http::Request request;
  request.url = std::string(url);
  request.limit = drive_core::http::TimeLimit::Stall;
  request.follow_redirects = true;
  PackageSink sink(file->fd(), on_piece);
  auto status = client.send(request, sink);
  if (!status) return fail(std::move(status.error()));
  if (*status < 200 || *status >= 300) return fail("the package download answered HTTP {}", *status);
  return std::move(*file);
}

}  // namespace corvane::update
